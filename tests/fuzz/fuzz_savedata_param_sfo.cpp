// deps: halvard_savedata
// Arbitrary bytes as a save's PARAM.SFO: parsing never reads outside them, and a
// parsed map of a modest size writes back to bytes that parse to the same map,
// with every entry's data where data_offset says.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kit/savedata/param_sfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> file(data, data + size);
    const auto parsed = halvard::savedata::ParamSfo::parse(file);
    if (!parsed)
        return 0;
    uint64_t keys = 0;
    uint64_t written = 20;
    for (const auto& [key, entry] : parsed->entries()) {
        if (entry.data.size() > entry.max_length)
            std::abort();
        keys += key.size() + 1;
        written += 16 + key.size() + 1 + ((uint64_t{entry.max_length} + 3) & ~uint64_t{3});
    }
    // Key offsets are 16 bits wide; maps beyond that or 1 MiB are never written by a caller.
    if (written >= (1u << 20) || keys >= 0x10000)
        return 0;
    const std::vector<uint8_t> bytes = parsed->serialize();
    const auto again = halvard::savedata::ParamSfo::parse(bytes);
    if (!again || again->entries().size() != parsed->entries().size())
        std::abort();
    for (const auto& [key, entry] : parsed->entries()) {
        const auto it = again->entries().find(key);
        if (it == again->entries().end() || it->second.format != entry.format ||
            it->second.max_length != entry.max_length || it->second.data != entry.data)
            std::abort();
        const auto offset = parsed->data_offset(key);
        if (!offset || *offset + entry.data.size() > bytes.size())
            std::abort();
        for (size_t i = 0; i < entry.data.size(); ++i) {
            if (bytes[*offset + i] != entry.data[i])
                std::abort();
        }
    }
    if (again->serialize() != bytes)
        std::abort();
    return 0;
}
