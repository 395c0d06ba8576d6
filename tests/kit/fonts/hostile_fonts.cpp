/*
 * Builds broken font files in memory by reading a valid font and overwriting a few bytes of it.
 * The small helpers walk the sfnt table directory, loca, cmap and the CFF top DICT, and hand back
 * pointers into the font's own bytes, so an edit writes straight through them. Each edit is a
 * lambda that make() runs on a freshly read copy, which keeps one case's damage out of the next.
 * Edits leave the vector's size alone, since resizing would leave those pointers dangling. An edit
 * that needs a glyph's index or position looks it up before spoiling the table that lookup goes
 * through.
 */
#include "hostile_fonts.h"

#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include <stb/stb_truetype.h>

#include "font_test_files.h"

namespace font_test {

namespace {

using Font = std::vector<uint8_t>;

// Finds a table's 16-byte directory record; the records start after the 12-byte file header.
// Within a record the offset is at byte 8 and the length at byte 12, so callers can falsify
// either. A missing tag throws, so a wrong base font fails loudly.
uint8_t* record(Font& f, const char* tag) {
    const uint32_t tables = be16(f.data() + 4);
    for (uint32_t i = 0; i < tables; ++i)
        if (std::memcmp(f.data() + 12 + 16 * i, tag, 4) == 0) return f.data() + 12 + 16 * i;
    throw std::runtime_error(std::string("no table ") + tag);
}
uint8_t* table(Font& f, const char* tag) { return f.data() + be32(record(f, tag) + 8); }
uint32_t glyph_count(Font& f) { return be16(table(f, "maxp") + 4); }
// Any value but 1 counts as the short format here, so an edit that changes this field also changes
// how loca() and set_loca() read the table.
bool long_loca(Font& f) { return be16(table(f, "head") + 50) == 1; }

// Byte offset of glyph `g` within glyf. The short format stores half the offset: a stored 50 means
// byte 100. `g` may equal the glyph count, because loca has one more entry, which marks the end of
// the last glyph.
uint32_t loca(Font& f, uint32_t g) {
    uint8_t* l = table(f, "loca");
    return long_loca(f) ? be32(l + 4 * g) : 2 * be16(l + 2 * g);
}
// `at` must be even for a short loca, since halving drops the lowest bit, and at most 131070 to
// fit 16 bits.
void set_loca(Font& f, uint32_t g, uint32_t at) {
    uint8_t* l = table(f, "loca");
    if (long_loca(f))
        put32(l + 4 * g, at);
    else
        put16(l + 2 * g, at / 2);
}
uint8_t* glyph(Font& f, uint32_t g) { return table(f, "glyf") + loca(f, g); }

// The subtable stb_truetype reads: the last Unicode encoding record's.
uint8_t* chosen_cmap_record(Font& f) {
    // A later match replaces an earlier one, so the last wins. Platform 0 matches with any
    // encoding, platform 3 with encoding 1 or 10. With no match the result is null, and callers
    // use it unchecked, so the base font must have a Unicode record.
    uint8_t* cmap = table(f, "cmap");
    uint8_t* chosen = nullptr;
    for (uint32_t i = 0; i < be16(cmap + 2); ++i) {
        uint8_t* r = cmap + 4 + 8 * i;
        if (be16(r) == 0 || (be16(r) == 3 && (be16(r + 2) == 1 || be16(r + 2) == 10))) chosen = r;
    }
    return chosen;
}
uint8_t* chosen_cmap(Font& f) { return table(f, "cmap") + be32(chosen_cmap_record(f) + 4); }

// Asks stb_truetype itself, so the index is the one it would find. It needs a readable font: call
// it before the edit damages the cmap or a table that stbtt_InitFont reads.
uint32_t glyph_of(const Font& f, int code) {
    stbtt_fontinfo info{};
    if (!stbtt_InitFont(&info, f.data(), 0)) throw std::runtime_error("base font unreadable");
    return static_cast<uint32_t>(stbtt_FindGlyphIndex(&info, code));
}

// Lists in ascending order the glyphs whose contour count, the first 16 bits of the header, is
// negative, which marks a composite. Two equal loca entries mean an empty glyph with no header to
// read, so those are passed over first.
std::vector<uint32_t> composites(Font& f) {
    std::vector<uint32_t> out;
    for (uint32_t g = 0; g < glyph_count(f); ++g)
        if (loca(f, g) != loca(f, g + 1) && static_cast<int16_t>(be16(glyph(f, g))) < 0) out.push_back(g);
    return out;
}

// Puts a glyph of the given bytes (an even count) where glyph `g` was, no longer than it.
void write_glyph(Font& f, uint32_t g, const std::vector<uint8_t>& bytes) {
    // The even count keeps the new end offset exact when loca stores halves. The space is what
    // loca gives the glyph now, so glyf never has to grow or move.
    if (bytes.size() % 2 != 0 || loca(f, g) + bytes.size() > loca(f, g + 1)) throw std::runtime_error("no room");
    std::memcpy(glyph(f, g), bytes.data(), bytes.size());
    set_loca(f, g, loca(f, g));
    // Ends the glyph right after the new bytes, so a reader that trusts loca finds no old data
    // behind them. The entry is also the start of glyph `g + 1`, which now begins there too.
    set_loca(f, g + 1, loca(f, g) + static_cast<uint32_t>(bytes.size()));
}

// A one-contour glyph header with a sane box, then `rest`.
std::vector<uint8_t> simple_glyph(uint32_t last_point, std::vector<uint8_t> rest) {
    // Contour count 1, then the box from 0,0 to 100,100: ten bytes. The contour's last point index
    // follows, so the glyph claims last_point + 1 points. `rest` starts with the two-byte
    // instruction length, then flags and coordinates. A zero byte evens the size for
    // write_glyph().
    std::vector<uint8_t> out = {0, 1, 0, 0, 0, 0, 0, 100, 0, 100};
    out.push_back(static_cast<uint8_t>(last_point >> 8));
    out.push_back(static_cast<uint8_t>(last_point));
    out.insert(out.end(), rest.begin(), rest.end());
    if (out.size() % 2 != 0) out.push_back(0);
    return out;
}

// The operand bytes of `key` in the top DICT of the CFF font.
struct Operand {
    uint8_t* at;
    size_t length;
};
std::vector<Operand> top_dict_operands(Font& f, int key) {
    uint8_t* cff = table(f, "CFF ");
    // Returns the position just past a CFF INDEX: a 16-bit count, an offset size, count + 1
    // offsets, then the data. Offsets count from the byte before the data, hence + 2 and not + 3.
    // With count 1, size 1 and last offset 9 there are 8 data bytes, and the end is at + 2 + 2 + 9
    // = at + 13. An empty INDEX is its count alone.
    auto skip_index = [&](size_t at) {
        const uint32_t count = be16(cff + at);
        if (count == 0) return at + 2;
        const uint32_t size = cff[at + 2];
        uint32_t last = 0;
        for (uint32_t k = 0; k < size; ++k) last = (last << 8) | cff[at + 3 + count * size + k];
        return at + 2 + (count + 1) * size + last;
    };
    // Byte 2 of the CFF header is the header's size, where the name INDEX begins; the top DICT
    // INDEX follows it.
    const size_t names = cff[2];
    const size_t top = skip_index(names);
    const uint32_t size = cff[top + 2];
    auto offset = [&](uint32_t i) {
        uint32_t v = 0;
        for (uint32_t k = 0; k < size; ++k) v = (v << 8) | cff[top + 3 + i * size + k];
        return v;
    };
    // The 2 * size skips two offsets, so this expects a top DICT INDEX of exactly one entry.
    uint8_t* dict = cff + top + 2 + 2 * size + offset(0);
    uint8_t* end = cff + top + 2 + 2 * size + offset(1);
    std::vector<Operand> operands;
    for (uint8_t* p = dict; p < end;) {
        if (*p == 30) {  // a real number: nibbles up to the one that is 0xF
            uint8_t* start = p++;
            while (p < end && (*p & 0xF) != 0xF && (*p >> 4) != 0xF) ++p;
            // The loop stops on the byte that holds the 0xF nibble, and ++p takes that byte into
            // the operand as well.
            operands.push_back({start, static_cast<size_t>(++p - start)});
            continue;
        }
        if (*p >= 28) {
            // The first byte gives the length: 28 leads a 16-bit number, 29 a 32-bit one, 247 and
            // up a two-byte one, and the rest stand alone.
            const size_t length = *p == 28 ? 3 : *p == 29 ? 5 : *p >= 247 ? 2 : 1;
            operands.push_back({p, length});
            p += length;
            continue;
        }
        int op = *p++;
        // Byte 12 is an escape to a second operator byte. The added 0x100 keeps such keys apart
        // from one-byte ones: 12 37 becomes 0x125.
        if (op == 12) op = 0x100 | *p++;
        if (op == key) return operands;
        // Operands come before their operator, so those gathered so far belonged to a different
        // key.
        operands.clear();
    }
    throw std::runtime_error("no such DICT key");
}
// The largest number the operand's encoding holds: past the end of a tiny table.
void make_largest(Operand o) {
    // Keeps the operand's length so that nothing after it moves. One byte gives 246 - 139 = 107,
    // two give 3 * 256 + 255 + 108 = 1131, and longer ones keep their lead byte and become 32767
    // or 2147483647.
    if (o.length == 1) o.at[0] = 246;
    if (o.length == 2) o.at[0] = 250, o.at[1] = 255;
    if (o.length >= 3) std::memset(o.at + 1, 0xFF, o.length - 1), o.at[1] = 0x7F;
}

// Decodes non-negative integers: the two-byte formula suits lead bytes 247 to 250, and a length
// other than 1, 2 or 3 is read as the 32-bit form.
uint32_t operand_value(Operand o) {
    if (o.length == 1) return o.at[0] - 139u;
    if (o.length == 2) return (o.at[0] - 247u) * 256 + o.at[1] + 108;
    if (o.length == 3) return be16(o.at + 1);
    return be32(o.at + 1);
}

HostileFont make(const std::string& name, const std::string& base, const std::string& problem,
                 const std::function<void(Font&)>& edit) {
    Font f = read_file(base);
    edit(f);
    return {name, base, std::move(f), problem};
}

}  // namespace

std::string tiny_cff_path(const std::string& name) {
    return (std::filesystem::path(FONT_TEST_DATA) / name).string();
}

HostileFont cmap_subtable_past_the_end() {
    return make("cmap_subtable_past_the_end", dejavu_sans, "cmap subtable lies past the end",
                [](Font& f) { put32(chosen_cmap_record(f) + 4, 0x7FFFFFF0); });
}

std::vector<uint8_t> byte_cmap_font() {
    Font f = read_file(dejavu_sans);
    const uint32_t a = glyph_of(f, 'A');
    uint8_t* s = chosen_cmap(f);
    // 262 bytes are a 6-byte header and 256 one-byte glyph indices. Zeroing them also sets the
    // format to 0 and maps every code to glyph 0. The index of 'A' was looked up beforehand, while
    // the old subtable still stood, and must fit one byte.
    std::memset(s, 0, 262);
    put16(s + 2, 262);
    s[6 + 'A'] = static_cast<uint8_t>(a);
    return f;
}

std::vector<HostileFont> hostile_fonts() {
    const std::string& tt = dejavu_sans;
    const std::string cff = tiny_cff_path();
    // A format 4 subtable of one segment from 'A' to 'Z' written over the chosen one.
    auto format4 = [](Font& f, uint32_t search_range, uint32_t range_shift, uint32_t delta, uint32_t range_offset) {
        uint8_t* s = chosen_cmap(f);
        // In order: format, length, language, twice the segment count, search range, entry
        // selector, range shift, end code, padding, start code, delta and range offset. With range
        // offset 0 the glyph is code + delta modulo 65536, so a delta of 0xFF00 sends 'A' to
        // 65345. make() runs the edits at once, so the lambdas below may capture this one by
        // reference.
        const uint32_t words[] = {4, 32, 0, 2, search_range, 0, range_shift, 'Z', 0, 'A', delta, range_offset};
        for (size_t i = 0; i < std::size(words); ++i) put16(s + 2 * i, words[i]);
    };
    return {
        cmap_subtable_past_the_end(),
        make("cmap_format_2", tt, "format 2 is not one", [](Font& f) { put16(chosen_cmap(f), 2); }),
        make("cmap_format_0_past_table", tt, "format 0 array runs past", [](Font& f) {
            put16(chosen_cmap(f), 0);
            // The length claims 65535 bytes, which is 65529 entries after the 6-byte header.
            put16(chosen_cmap(f) + 2, 0xFFFF);
        }),
        make("cmap_format_6_past_table", tt, "format 6 array runs past", [](Font& f) {
            // First code 0x20 and 65535 entries of two bytes each: 131070 bytes of glyph indices.
            const uint32_t words[] = {6, 0, 0, 0x20, 0xFFFF};
            for (size_t i = 0; i < std::size(words); ++i) put16(chosen_cmap(f) + 2 * i, words[i]);
        }),
        make("cmap_format_4_search_past_segments", tt, "search runs past its segments",
             [&](Font& f) { format4(f, 2, 0x4000, 0, 0); }),
        make("cmap_format_4_glyph_array_past_table", tt, "glyph array runs past",
             [&](Font& f) { format4(f, 2, 0, 0, 0xFFFE); }),
        make("cmap_format_4_glyph_past_count", tt, "glyph the font lacks",
             [&](Font& f) { format4(f, 2, 0, 0xFF00, 0); }),
        make("cmap_format_12_groups_past_table", tt, "groups run past", [](Font& f) {
            uint8_t* s = chosen_cmap(f);
            put16(s, 12);
            // The group count sits at byte 12; this many 12-byte groups would take about 3.2
            // billion bytes.
            put32(s + 12, 0x10000000);
        }),
        make("cmap_format_12_glyph_past_count", tt, "glyph the font lacks", [](Font& f) {
            uint8_t* s = chosen_cmap(f);
            put16(s, 12);
            put32(s + 12, 1);
            put32(s + 16, 'A');
            put32(s + 20, 'Z');
            // 'A' to 'C' get the font's last three glyphs; 'D' is the first to get an index equal
            // to the glyph count, which no glyph has.
            put32(s + 24, glyph_count(f) - 3);
        }),
        make("no_glyphs", tt, "no glyphs", [](Font& f) { put16(table(f, "maxp") + 4, 0); }),
        make("no_line_height", tt, "no line height", [](Font& f) {
            // Ascent and descent both become 0, and stbtt_ScaleForPixelHeight divides by their
            // difference.
            put16(table(f, "hhea") + 4, 0);
            put16(table(f, "hhea") + 6, 0);
        }),
        make("no_horizontal_metrics", tt, "no horizontal metrics", [](Font& f) { put16(table(f, "hhea") + 34, 0); }),
        make("hmtx_short", tt, "hmtx is shorter", [](Font& f) { put32(record(f, "hmtx") + 12, 8); }),
        make("index_to_loc_format_2", tt, "indexToLocFormat", [](Font& f) { put16(table(f, "head") + 50, 2); }),
        make("loca_backwards", tt, "loca goes backwards", [](Font& f) {
            const uint32_t g = glyph_of(f, 'A');
            set_loca(f, g + 1, loca(f, g) - 2);
        }),
        make("loca_past_glyf", tt, "loca points past glyf", [](Font& f) {
            const uint32_t last = glyph_count(f);
            // The extra last entry should be at most glyf's length; 2 is the smallest step a short
            // loca can store.
            set_loca(f, last, be32(record(f, "glyf") + 12) + 2);
        }),
        make("glyph_header_past_data", tt, "glyph header past its data", [](Font& f) {
            const uint32_t g = glyph_of(f, 'A');
            // Leaves the glyph 4 bytes, while its header alone takes 10.
            set_loca(f, g + 1, loca(f, g) + 4);
        }),
        make("glyph_box_inverted", tt, "bad box", [](Font& f) { put16(glyph(f, glyph_of(f, 'A')) + 2, 0x7000); }),
        make("empty_glyph_box_inverted", tt, "bad box",
             // No contours, but its box still sizes the bitmap Dear ImGui clears.
             [](Font& f) { write_glyph(f, glyph_of(f, 'A'), {0, 0, 0, 100, 0, 0, 0, 0, 0, 0}); }),
        make("instructions_past_data", tt, "instructions past the data",
             [](Font& f) { write_glyph(f, glyph_of(f, 'A'), simple_glyph(0, {0xFF, 0xFF})); }),
        make("flags_past_data", tt, "flags past the data",
             [](Font& f) { write_glyph(f, glyph_of(f, 'A'), simple_glyph(0xFFF0, {0, 0, 1, 1})); }),
        make("coordinates_past_data", tt, "coordinates past the data",
             // Ten on-curve points with two-byte coordinates: 40 bytes that are not there.
             [](Font& f) { write_glyph(f, glyph_of(f, 'A'), simple_glyph(9, {0, 0, 0x09, 9, 0, 0})); }),
        make("last_contour_starts_off_the_curve", tt, "starts off the curve",
             // One off-curve point: stb_truetype would read the point after it.
             [](Font& f) { write_glyph(f, glyph_of(f, 'A'), simple_glyph(0, {0, 0, 0x36, 5, 5, 0})); }),
        make("component_names_a_missing_glyph", tt, "names a missing glyph",
             [](Font& f) { put16(glyph(f, composites(f)[0]) + 12, 0xFFFF); }),
        make("component_is_its_own_glyph", tt, "contains itself", [](Font& f) {
            const uint32_t g = composites(f)[0];
            // The first component follows the 10-byte header: flags at byte 10, glyph index at
            // byte 12.
            put16(glyph(f, g) + 12, g);
        }),
        make("component_matches_points", tt, "matches points",
             [](Font& f) { glyph(f, composites(f)[0])[11] &= static_cast<uint8_t>(~2u); }),
        make("component_placed_beyond_16_bits", tt, "beyond 16-bit coordinates", [](Font& f) {
            // One component, "A" moved 32512 units right: its points land past what
            // stb_truetype keeps them in. The glyph's old bytes after it are never read.
            const uint32_t a = glyph_of(f, 'A'), g = composites(f)[0];
            // Flags 0x000B say word arguments, arguments that are offsets, and a scale, with no
            // further component. 0x7F00 is the 32512, and 0x4000 is a scale of 1.0. A point of "A"
            // with x above 255 then passes 32767.
            const uint8_t bytes[] = {0xFF, 0xFF, 0, 0, 0, 0, 0, 100, 0, 100, 0x00, 0x0B, static_cast<uint8_t>(a >> 8),
                                     static_cast<uint8_t>(a), 0x7F, 0x00, 0, 0, 0x40, 0x00};
            if (loca(f, g + 1) - loca(f, g) < sizeof bytes) throw std::runtime_error("no room");
            std::memcpy(glyph(f, g), bytes, sizeof bytes);
        }),
        make("composites_seventeen_deep", tt, "nest too deep", [](Font& f) {
            const std::vector<uint32_t> chain = composites(f);
            // Each composite's first component becomes the next composite: 17 links through 18
            // glyphs. The list was taken beforehand, and a base font with fewer composites gives a
            // shorter chain.
            for (size_t i = 0; i + 1 < chain.size() && i < 17; ++i) put16(glyph(f, chain[i]) + 12, chain[i + 1]);
        }),
        make("cff_name_index_offset_size_5", cff, "name INDEX", [](Font& f) { table(f, "CFF ")[6] = 5; }),
        make("cff_charstrings_past_table", cff, "charstrings INDEX past",
             [](Font& f) { make_largest(top_dict_operands(f, 17).at(0)); }),
        make("cff_private_past_table", cff, "private DICT or subroutines past",
             [](Font& f) { make_largest(top_dict_operands(f, 18).at(1)); }),
        make("cff_fdselect_leaves_a_glyph_out", tiny_cff_path("tiny_cff_cid.otf"), "charstring unsafe",
             // Glyph 3, "H", calls a local subroutine: stb_truetype would take font DICT -1.
             [](Font& f) {
                 uint8_t* select = table(f, "CFF ") + operand_value(top_dict_operands(f, 0x125).at(0));
                 // In an FDSelect of format 3 with one range, bytes 6 and 7 hold the first glyph
                 // after the range, so 3 covers glyphs 0 to 2.
                 put16(select + 6, 3);
             }),
        make("cff_endless_subroutines", tiny_cff_path("tiny_cff_deep_subrs.otf"), "charstring unsafe", [](Font&) {}),
        make("cff_point_40_ems_out", tiny_cff_path("tiny_cff_far_point.otf"), "charstring unsafe", [](Font&) {}),
    };
}

}  // namespace font_test
