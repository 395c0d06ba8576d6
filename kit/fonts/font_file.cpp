/*
 * Decides whether a face in a font file may be handed to stb_truetype, and reads the face's name
 * once it has been. init_face drives the checks: face_offset finds the face and validates its
 * table directory, face_structure_problem looks inside the tables, and only then does the parser
 * run. The checks work on the file's bytes with explicit sizes and do their offset sums in 64
 * bits, so that large 32-bit fields cannot wrap past a bound. face_count is a lighter query that
 * leaves the face itself unchecked, so its answer is an upper limit for an index and not a promise
 * that the face is usable.
 */
#include "kit/fonts/font_file.h"

#include <array>
#include <cstring>

#include "kit/fonts/font_structure_check.h"

namespace halvard::fonts {

namespace {

uint32_t be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t be32(const uint8_t* p) {
    // Without the widening, p[0] would be shifted as a signed int, and a first byte of 0x80 or
    // more would run into the sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Compares four bytes without a length check, so the caller must know that they exist.
bool has_tag(const uint8_t* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

// The tags stb_truetype accepts as a single font.
bool single_font_tag(const uint8_t* p) {
    static constexpr uint8_t truetype[4] = {0, 1, 0, 0};
    static constexpr uint8_t type1[4] = {'1', 0, 0, 0};
    return std::memcmp(p, truetype, 4) == 0 || std::memcmp(p, type1, 4) == 0 || has_tag(p, "OTTO") ||
           has_tag(p, "true") || has_tag(p, "typ1");
}

bool collection_header(std::span<const uint8_t> file) {
    // The 12 bytes cover the tag, the version and the face count, so after a true answer callers
    // may read the count at byte 8.
    if (file.size() < 12 || !has_tag(file.data(), "ttcf")) return false;
    const uint32_t version = be32(file.data() + 4);
    return version == 0x00010000 || version == 0x00020000;
}

struct TableRecord {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool present = false;
};

// What the parser reads of the fixed-size tables, so a short table cannot
// send it past the file's end.
struct Needed {
    const char* tag;
    uint64_t minimum;
};
// The order matters: directory_valid picks cmap, head and name out of its results by the positions
// 0, 1 and 5.
constexpr std::array<Needed, 6> needed_tables = {{
    {"cmap", 4}, {"head", 54}, {"hhea", 36}, {"hmtx", 0}, {"maxp", 6}, {"name", 6},
}};

// Checks the 12-byte header, then the whole record array, then each record, so that no read
// happens before its bytes are known to exist. With 12 tables, 12 + 16 * 12 = 204 bytes must
// follow `start`.
bool directory_valid(std::span<const uint8_t> file, uint64_t start) {
    const uint64_t size = file.size();
    if (start + 12 > size) return false;
    const uint8_t* base = file.data();
    const uint64_t tables = be16(base + start + 4);
    if (start + 12 + 16 * tables > size) return false;

    std::array<TableRecord, needed_tables.size()> found{};
    TableRecord loca, glyf, cff;
    for (uint64_t i = 0; i < tables; ++i) {
        const uint8_t* record = base + start + 12 + 16 * i;
        const uint64_t offset = be32(record + 8);
        const uint64_t length = be32(record + 12);
        // Applies to every record, including tables nobody here needs. Both fields are 32-bit
        // values held in 64 bits, so the sum cannot wrap.
        if (offset + length > size) return false;
        const TableRecord table{offset, length, true};
        // The first record with a tag wins, as in stb_truetype's own table search. Taking a later
        // duplicate would validate a different table from the one that gets parsed.
        for (size_t n = 0; n < needed_tables.size(); ++n)
            if (has_tag(record, needed_tables[n].tag) && !found[n].present) found[n] = table;
        if (has_tag(record, "loca") && !loca.present) loca = table;
        if (has_tag(record, "glyf") && !glyf.present) glyf = table;
        if (has_tag(record, "CFF ") && !cff.present) cff = table;
    }
    for (size_t n = 0; n < needed_tables.size(); ++n)
        if (!found[n].present || found[n].length < needed_tables[n].minimum) return false;
    // Outlines come either from loca and glyf together or from a CFF table.
    if (!(loca.present && glyf.present) && !cff.present) return false;

    // A zero or absurd em size would turn every scale into infinity.
    const uint32_t units_per_em = be16(base + found[1].offset + 18);
    if (units_per_em < 16 || units_per_em > 16384) return false;
    // The encoding records of cmap and the name records lie inside their tables.
    const TableRecord& cmap = found[0];
    // The cmap header is 4 bytes and each encoding record 8, so a count of 3 needs a table of at
    // least 28 bytes.
    if (4 + 8 * uint64_t{be16(base + cmap.offset + 2)} > cmap.length) return false;
    const TableRecord& name = found[5];
    // The name header is 6 bytes and each record 12, so 25 names need at least 306 bytes.
    if (6 + 12 * uint64_t{be16(base + name.offset + 2)} > name.length) return false;
    return true;
}

}  // namespace

int32_t face_count(std::span<const uint8_t> file) {
    if (file.size() >= 4 && single_font_tag(file.data())) return 1;
    if (collection_header(file)) {
        // A count of 0x80000000 or more turns negative in the cast and falls through to 1.
        const int32_t count = static_cast<int32_t>(be32(file.data() + 8));
        if (count > 0) return count;
    }
    // An unrecognised file also answers 1, so load_face lets index 0 through and init_face does
    // the refusing.
    return 1;
}

int64_t face_offset(std::span<const uint8_t> file, int32_t index) {
    if (index < 0 || file.size() < 12) return -1;
    const uint64_t size = file.size();
    uint64_t start = 0;
    if (single_font_tag(file.data())) {
        if (index != 0) return -1;
    } else if (collection_header(file)) {
        const int32_t count = static_cast<int32_t>(be32(file.data() + 8));
        if (count <= 0 || index >= count) return -1;
        // The offset array must fit before it is read: 4 faces need 12 + 16 = 28 bytes. The loop
        // below then checks the offsets of all faces, so one bad entry rejects the whole
        // collection.
        if (12 + 4 * uint64_t(count) > size) return -1;
        for (int32_t i = 0; i < count; ++i)
            if (be32(file.data() + 12 + 4 * uint64_t(i)) >= size) return -1;
        start = be32(file.data() + 12 + 4 * uint64_t(index));
    } else {
        return -1;
    }
    if (!directory_valid(file, start)) return -1;
    // The parser's own lookup must agree with the offset just checked.
    const int found = stbtt_GetFontOffsetForIndex(file.data(), index);
    if (found < 0 || static_cast<uint64_t>(found) != start) return -1;
    return static_cast<int64_t>(start);
}

// On success `font` keeps pointing into `file`, so the bytes must outlive it.
bool init_face(stbtt_fontinfo& font, std::span<const uint8_t> file, int32_t index, const CheckStop& stop) {
    const int64_t offset = face_offset(file, index);
    if (offset < 0) return false;
    if (!face_structure_problem(file, static_cast<uint64_t>(offset), stop).empty()) return false;
    return stbtt_InitFont(&font, file.data(), static_cast<int>(offset)) != 0;
}

std::string utf16be_to_utf8(const uint8_t* bytes, size_t length) {
    std::string out;
    // An odd last byte is ignored.
    const size_t units = length / 2;
    for (size_t i = 0; i < units; ++i) {
        uint32_t code = be16(bytes + 2 * i);
        if ((code >> 8) >= 0xD8 && (code >> 8) <= 0xDB && i + 1 < units) {
            const uint32_t low = be16(bytes + 2 * (i + 1));
            // The units D842 DFB7 give 0x10000 + (0x42 << 10) + 0x3B7 = U+20BB7. A lead surrogate
            // in the last unit has no partner and is encoded alone as three bytes.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            // A second unit below DC00 makes the unsigned subtraction wrap. The mask brings the
            // result back to the 21 bits that four UTF-8 bytes can carry.
            code &= 0x1FFFFF;
            ++i;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            // U+3042 takes this branch and becomes E3 81 82.
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | ((code >> 18) & 0x07));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

std::string face_name(const stbtt_fontinfo& font, std::span<const uint8_t> file) {
    struct Triple {
        int platform, encoding, language;
    };
    static constexpr Triple windows[] = {{3, 1, 1033}, {3, 1, 1041}, {3, 1, 2052}, {3, 1, 1028}, {3, 1, 1042}};
    const uint8_t* begin = file.data();
    const uint8_t* end = file.data() + file.size();
    auto inside = [&](const char* text, int length) {
        const auto* p = reinterpret_cast<const uint8_t*>(text);
        // The string's position and length come from the font file. `p <= end` is tested before
        // the subtraction, and a negative length turns into a huge size that fails the comparison.
        return p >= begin && p <= end && static_cast<size_t>(length) <= static_cast<size_t>(end - p);
    };
    for (const Triple& t : windows) {
        int length = 0;
        const char* text = stbtt_GetFontNameString(&font, &length, t.platform, t.encoding, t.language, 4);
        if (text == nullptr) continue;
        // The first record found settles the matter: if its string is unusable the name is empty,
        // and load_face falls back to the file name.
        if (!inside(text, length) || length < 2) return {};
        return utf16be_to_utf8(reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(length));
    }
    int length = 0;
    const char* text = stbtt_GetFontNameString(&font, &length, 1, 0, 0, 4);
    if (text != nullptr && inside(text, length)) return std::string(text, static_cast<size_t>(length));
    return {};
}

}  // namespace halvard::fonts
