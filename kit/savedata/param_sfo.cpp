/*
 * Turns the bytes of a PARAM.SFO into a sorted map of typed entries and back. The file is a
 * header, an index with one record for each entry, a table of zero-ended keys and a table of data
 * slots, its numbers little-endian. parse checks each record against the file's size before
 * copying it out, while serialize and data_offset both take their positions from layout_of, so
 * they agree only as long as they step over slots in the same way. Setters replace a whole entry,
 * and the typed getters answer only when the stored format matches.
 */
#include "kit/savedata/param_sfo.h"

#include <algorithm>
#include <cstring>

namespace halvard::savedata {

namespace {

constexpr uint8_t magic[4] = {0x00, 0x50, 0x53, 0x46};
constexpr size_t header_size = 20;
// Key offset and format at 2 bytes each, then length, max_length and data offset at 4 bytes each:
// 2 + 2 + 4 + 4 + 4 = 16.
constexpr size_t index_entry_size = 16;

uint32_t read32(std::span<const uint8_t> bytes, size_t at) {
    return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
           uint32_t{bytes[at + 3]} << 24;
}
uint16_t read16(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}
void write32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
void write16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}
uint64_t round4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

struct Layout {
    uint64_t key_table = 0;
    uint64_t data_table = 0;
    uint64_t total = 0;
};

// A slot takes its rounded max_length, not the length in use. One entry with the key "TITLE" and
// max_length 128 puts the keys at 20 + 16 = 36, the data at 36 + 8 = 44 (6 key bytes rounded up)
// and the total at 172.
Layout layout_of(const std::map<std::string, ParamSfo::Entry>& entries) {
    uint64_t keys = 0;
    uint64_t data = 0;
    for (const auto& [key, entry] : entries) {
        keys += key.size() + 1;
        data += round4(entry.max_length);
    }
    Layout layout;
    layout.key_table = header_size + index_entry_size * entries.size();
    layout.data_table = layout.key_table + round4(keys);
    layout.total = layout.data_table + data;
    return layout;
}

}  // namespace

std::optional<ParamSfo> ParamSfo::parse(std::span<const uint8_t> file) {
    if (file.size() < header_size || std::memcmp(file.data(), magic, 4) != 0)
        return std::nullopt;
    // All index arithmetic in 64 bits: a count or offset near 2^32 must not wrap.
    const uint64_t size = file.size();
    const uint64_t count = read32(file, 16);
    // Once the whole index is known to fit, the reads of its records below need no checks of their
    // own.
    if (header_size + index_entry_size * count > size)
        return std::nullopt;
    const uint64_t key_table = read32(file, 8);
    const uint64_t data_table = read32(file, 12);
    ParamSfo sfo;
    for (uint64_t i = 0; i < count; ++i) {
        const size_t at = static_cast<size_t>(header_size + index_entry_size * i);
        const uint64_t key_at = key_table + read16(file, at);
        const uint16_t format = read16(file, at + 2);
        const uint64_t length = read32(file, at + 4);
        const uint32_t max_length = read32(file, at + 8);
        const uint64_t data_at = data_table + read32(file, at + 12);
        // Refusing a length above max_length keeps the rule on Entry::data, which serialize relies
        // on to keep data inside its slot. Empty data may begin right at the end of the file.
        if (key_at >= size || data_at + length > size || length > max_length)
            return std::nullopt;
        const auto key_begin = file.begin() + static_cast<ptrdiff_t>(key_at);
        // A key with no 0 byte after it ends with the file.
        const auto key_end = std::find(key_begin, file.end(), uint8_t{0});
        Entry entry;
        entry.format = format;
        entry.max_length = max_length;
        entry.data.assign(file.begin() + static_cast<ptrdiff_t>(data_at),
                          file.begin() + static_cast<ptrdiff_t>(data_at + length));
        // A key that occurs twice keeps its last entry.
        sfo.entries_[std::string(key_begin, key_end)] = std::move(entry);
    }
    return sfo;
}

std::vector<uint8_t> ParamSfo::serialize() const {
    const Layout layout = layout_of(entries_);
    // Zero-filled, so the 0 after each key and the unused rest of each slot need no writing.
    std::vector<uint8_t> bytes(static_cast<size_t>(layout.total), 0);
    std::memcpy(bytes.data(), magic, 4);
    // parse does not read this field, so a file that held another number here is written back with
    // this one.
    write32(bytes, 4, 0x00000101);
    write32(bytes, 8, static_cast<uint32_t>(layout.key_table));
    write32(bytes, 12, static_cast<uint32_t>(layout.data_table));
    write32(bytes, 16, static_cast<uint32_t>(entries_.size()));
    uint64_t key_offset = 0;
    uint64_t data_offset = 0;
    size_t i = 0;
    for (const auto& [key, entry] : entries_) {
        const size_t at = header_size + index_entry_size * i++;
        write16(bytes, at, static_cast<uint16_t>(key_offset));
        write16(bytes, at + 2, entry.format);
        write32(bytes, at + 4, static_cast<uint32_t>(entry.data.size()));
        write32(bytes, at + 8, entry.max_length);
        write32(bytes, at + 12, static_cast<uint32_t>(data_offset));
        std::copy(key.begin(), key.end(), bytes.begin() + static_cast<ptrdiff_t>(layout.key_table + key_offset));
        std::copy(entry.data.begin(), entry.data.end(),
                  bytes.begin() + static_cast<ptrdiff_t>(layout.data_table + data_offset));
        key_offset += key.size() + 1;
        data_offset += round4(entry.max_length);
    }
    return bytes;
}

std::optional<size_t> ParamSfo::data_offset(const std::string& key) const {
    uint64_t at = layout_of(entries_).data_table;
    for (const auto& [name, entry] : entries_) {
        if (name == key)
            return static_cast<size_t>(at);
        at += round4(entry.max_length);
    }
    return std::nullopt;
}

void ParamSfo::set_string(const std::string& key, const std::string& text, uint32_t max_length) {
    Entry entry;
    entry.format = format_string;
    entry.max_length = max_length;
    // "ABCDEF" with max_length 4 keeps "ABC" and the 0 byte. A max_length of 0 stores nothing, not
    // even the 0, and must not reach the subtraction, which would wrap.
    const size_t keep = max_length == 0 ? 0 : std::min<size_t>(text.size(), max_length - 1);
    entry.data.assign(text.begin(), text.begin() + static_cast<ptrdiff_t>(keep));
    if (max_length > 0)
        entry.data.push_back(0);
    entries_[key] = std::move(entry);
}

void ParamSfo::set_integer(const std::string& key, uint32_t value) {
    Entry entry;
    entry.format = format_integer;
    entry.max_length = 4;
    entry.data = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                  static_cast<uint8_t>(value >> 24)};
    entries_[key] = std::move(entry);
}

void ParamSfo::set_binary(const std::string& key, std::vector<uint8_t> bytes, uint32_t max_length) {
    if (bytes.size() > max_length)
        bytes.resize(max_length);
    entries_[key] = Entry{format_binary, max_length, std::move(bytes)};
}

std::optional<std::string> ParamSfo::string(const std::string& key) const {
    const auto it = entries_.find(key);
    if (it == entries_.end() || it->second.format != format_string)
        return std::nullopt;
    const std::vector<uint8_t>& data = it->second.data;
    const auto end = std::find(data.begin(), data.end(), uint8_t{0});
    return std::string(data.begin(), end);
}

std::optional<uint32_t> ParamSfo::integer(const std::string& key) const {
    const auto it = entries_.find(key);
    // parse accepts an integer entry of fewer than 4 bytes, so the size is checked before read32.
    if (it == entries_.end() || it->second.format != format_integer || it->second.data.size() < 4)
        return std::nullopt;
    return read32(it->second.data, 0);
}

const std::vector<uint8_t>* ParamSfo::binary(const std::string& key) const {
    const auto it = entries_.find(key);
    if (it == entries_.end() || it->second.format != format_binary)
        return nullptr;
    // Setting other keys leaves this pointer good, since a std::map does not move its elements.
    return &it->second.data;
}

}  // namespace halvard::savedata
