#pragma once
// Writes PARAM.SFO files for the tests, in the layout the PSP uses: header,
// index, key table padded to 4 bytes, data slots of each entry's maximum length.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace sfo_test {

struct SfoEntry {
    std::string key;
    std::string value;          // stored as given; texts carry their NUL when the test wants one
    uint16_t format = 0x0204;   // UTF-8 text
    uint32_t max_length = 0;    // 0: the value's length
};

// "ZKXQ40271" -> the value with its terminating NUL, as the PSP stores texts.
inline std::string text(const std::string& value) {
    return value + std::string(1, '\0');
}

inline void put(std::vector<uint8_t>& out, size_t at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = uint8_t(value >> (8 * i));
}

inline std::vector<uint8_t> write_param_sfo(const std::vector<SfoEntry>& entries) {
    const uint32_t key_table = uint32_t(20 + 16 * entries.size());
    std::string keys;
    for (const auto& e : entries) keys += e.key + std::string(1, '\0');
    while (keys.size() % 4) keys.push_back('\0');
    const uint32_t data_table = key_table + uint32_t(keys.size());

    std::vector<uint8_t> out(data_table, 0);
    put(out, 0, 0x46535000, 4);
    put(out, 4, 0x00000101, 4);
    put(out, 8, key_table, 4);
    put(out, 12, data_table, 4);
    put(out, 16, uint32_t(entries.size()), 4);
    uint32_t key_at = 0;
    uint32_t data_at = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        const uint32_t max_length = e.max_length ? e.max_length : uint32_t(e.value.size());
        const size_t index = 20 + 16 * i;
        put(out, index, key_at, 2);
        put(out, index + 2, e.format, 2);
        put(out, index + 4, uint32_t(e.value.size()), 4);
        put(out, index + 8, max_length, 4);
        put(out, index + 12, data_at, 4);
        key_at += uint32_t(e.key.size() + 1);
        std::string slot = e.value;
        slot.resize((std::max<size_t>(max_length, e.value.size()) + 3) / 4 * 4, '\0');
        out.insert(out.end(), slot.begin(), slot.end());
        data_at += uint32_t(slot.size());
    }
    std::copy(keys.begin(), keys.end(), out.begin() + key_table);
    return out;
}

}  // namespace sfo_test
