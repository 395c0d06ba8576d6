/*
 * Builds altered fonts in memory by patching the big-endian fields of real ones. The renaming and
 * unmapping functions take the font by value, look up a table's record, follow its offset and
 * overwrite fields in place, so the size and the table offsets stay as they were. They expect a
 * single font, since the lookup reads the table directory at the start of the bytes; a collection
 * is therefore made last, from fonts already altered. A font without the needed table or entry
 * ends in an exception, not in an unchanged copy.
 */
#include "font_test_files.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace font_test {

uint32_t be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t be32(const uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }
// Keeps only the low 16 bits, which put32 relies on when it passes the whole value for the lower
// half.
void put16(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}
void put32(uint8_t* p, uint32_t value) {
    put16(p, value >> 16);
    put16(p + 2, value);
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A font that is not installed fails here by name instead of going on as an empty vector.
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

namespace {

// The table record of `tag` in the single font, or null.
uint8_t* find_table(std::vector<uint8_t>& font, const char* tag) {
    // The table count is at byte 4 and the 16-byte records start at byte 12. The pointer returned
    // leads into the vector itself, and callers read the table's offset at byte 8 of the record.
    const uint32_t tables = be16(font.data() + 4);
    for (uint32_t i = 0; i < tables; ++i) {
        uint8_t* record = font.data() + 12 + 16 * i;
        if (std::memcmp(record, tag, 4) == 0) return record;
    }
    return nullptr;
}

}  // namespace

std::vector<uint8_t> make_collection(const std::vector<std::vector<uint8_t>>& fonts) {
    std::vector<uint8_t> out(12 + 4 * fonts.size(), 0);
    std::memcpy(out.data(), "ttcf", 4);
    put32(out.data() + 4, 0x00010000);
    put32(out.data() + 8, static_cast<uint32_t>(fonts.size()));
    for (size_t n = 0; n < fonts.size(); ++n) {
        while (out.size() % 4 != 0) out.push_back(0);
        // Taken after the padding, so each font starts on a multiple of 4. With two fonts the
        // header is 12 + 8 = 20 bytes and the first base is 20.
        const auto base = static_cast<uint32_t>(out.size());
        put32(out.data() + 12 + 4 * n, base);
        out.insert(out.end(), fonts[n].begin(), fonts[n].end());
        // Table offsets of a collection count from the start of the whole file.
        const uint32_t tables = be16(out.data() + base + 4);
        for (uint32_t i = 0; i < tables; ++i) {
            uint8_t* record = out.data() + base + 12 + 16 * i;
            // A table at 300 in a font placed at 20 is now at 320.
            put32(record + 8, be32(record + 8) + base);
        }
    }
    return out;
}

std::vector<uint8_t> rename_face(std::vector<uint8_t> font, const std::string& name) {
    const uint8_t* table = find_table(font, "name");
    if (table == nullptr) throw std::runtime_error("no name table");
    uint8_t* names = font.data() + be32(table + 8);
    const uint32_t count = be16(names + 2);
    uint8_t* strings = names + be16(names + 4);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* record = names + 6 + 12 * i;
        // Platform 3, encoding 1, language 1033 and name 4 mark the Windows Unicode, US English
        // full name. The first such record is changed and the rest are left alone.
        if (be16(record) != 3 || be16(record + 2) != 1 || be16(record + 4) != 1033 || be16(record + 6) != 4) continue;
        const uint32_t length = be16(record + 8);
        // The new text is written over the old, two bytes per character, so a 20-byte name has
        // room for at most 10 characters.
        if (2 * name.size() > length) throw std::runtime_error("new name too long");
        uint8_t* text = strings + be16(record + 10);
        for (size_t c = 0; c < name.size(); ++c) put16(text + 2 * c, static_cast<uint8_t>(name[c]));
        // The shorter length hides what remains of the old text.
        put16(record + 8, static_cast<uint32_t>(2 * name.size()));
        return font;
    }
    throw std::runtime_error("no Windows English full name");
}

std::vector<uint8_t> unmap_character(std::vector<uint8_t> font, uint32_t code) {
    const uint8_t* table = find_table(font, "cmap");
    if (table == nullptr) throw std::runtime_error("no cmap table");
    uint8_t* cmap = font.data() + be32(table + 8);
    const uint32_t subtables = be16(cmap + 2);
    bool changed = false;
    for (uint32_t i = 0; i < subtables; ++i) {
        uint8_t* sub = cmap + be32(cmap + 4 + 8 * i + 4);
        const uint32_t format = be16(sub);
        if (format == 4) {
            const uint32_t segments = be16(sub + 6) / 2;
            uint8_t* ends = sub + 14;
            // The start codes follow the end codes and two bytes of padding.
            uint8_t* starts = ends + 2 * segments + 2;
            for (uint32_t s = 0; s < segments; ++s) {
                // The strict comparison leaves one-character ranges alone, as moving their edge
                // would put the start past the end.
                if (be16(starts + 2 * s) == code && be16(ends + 2 * s) > code) {
                    put16(starts + 2 * s, code + 1);
                    changed = true;
                } else if (be16(ends + 2 * s) == code && be16(starts + 2 * s) < code) {
                    put16(ends + 2 * s, code - 1);
                    changed = true;
                }
            }
        } else if (format == 12) {
            const uint32_t groups = be32(sub + 12);
            for (uint32_t g = 0; g < groups; ++g) {
                uint8_t* group = sub + 16 + 12 * g;
                if (be32(group) == code && be32(group + 4) > code) {
                    put32(group, code + 1);
                    // A group's glyphs count up from its first character, so the first glyph must
                    // move along with it: 0x3042 at glyph 500 becomes 0x3043 at glyph 501, and
                    // later characters keep their glyphs.
                    put32(group + 8, be32(group + 8) + 1);
                    changed = true;
                } else if (be32(group + 4) == code && be32(group) < code) {
                    put32(group + 4, code - 1);
                    changed = true;
                }
            }
        }
    }
    if (!changed) throw std::runtime_error("the character is not at the edge of a range");
    return font;
}

}  // namespace font_test
