/*
 * Reads the text values of a PARAM.SFO table into a map. The file's own offsets and lengths are
 * tested against its size before use: an entry that points outside is skipped, and a bad header
 * yields an empty map.
 */
#include "kit/install/param_sfo_texts.h"

#include <algorithm>

namespace halvard::install {
namespace {

constexpr uint32_t magic = 0x46535000;  // the bytes 00 'P' 'S' 'F'
constexpr uint16_t utf8_text = 0x0204;

uint32_t le32(std::span<const uint8_t> b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

uint16_t le16(std::span<const uint8_t> b, size_t at) {
    return uint16_t(b[at] | b[at + 1] << 8);
}

}  // namespace

std::map<std::string, std::string> param_sfo_texts(std::span<const uint8_t> file) {
    std::map<std::string, std::string> texts;
    const uint64_t file_size = file.size();
    if (file_size < 20 || le32(file, 0) != magic) return texts;

    const uint32_t key_table = le32(file, 8);
    const uint32_t data_table = le32(file, 12);
    const uint32_t count = le32(file, 16);
    for (uint64_t i = 0; i < count; ++i) {
        // Entry i ends at byte 16 * i + 36, so the second needs 52 bytes; later entries lie
        // further still, hence the break.
        if (16 * i + 36 > file_size) break;
        const size_t entry = size_t(20 + 16 * i);
        const uint32_t key_at = key_table + le16(file, entry);  // wraps in 32 bits
        if (key_at >= file_size) continue;
        const uint16_t format = le16(file, entry + 2);
        const uint32_t length = le32(file, entry + 4);
        const uint64_t value_at = uint64_t(data_table) + le32(file, entry + 12);
        if (value_at + length > file_size) continue;
        if (format != utf8_text) continue;

        const auto key_begin = file.begin() + key_at;
        // A key lacking its zero byte runs to the end of the file.
        const auto key_end = std::find(key_begin, file.end(), uint8_t(0));
        const auto value_begin = file.begin() + value_at;
        const auto value_end = std::find(value_begin, value_begin + length, uint8_t(0));
        // Of two entries with the same key, the later one wins.
        texts[std::string(key_begin, key_end)] = std::string(value_begin, value_end);
    }
    return texts;
}

}  // namespace halvard::install
