// The checks every font file passes before stb_truetype parses it, the face
// count, the full name and the read-only mapping.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "font_test_files.h"
#include "kit/fonts/font_file.h"
#include "kit/fonts/mapped_file.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace halvard::fonts;
using font_test::put32;

// Builds a collection header of tag, version and face count, with zeros after it. The size must be
// at least 12, since the three writes are not checked against it.
std::vector<uint8_t> ttcf(uint32_t version, uint32_t count, size_t size = 12) {
    std::vector<uint8_t> bytes(size, 0);
    std::memcpy(bytes.data(), "ttcf", 4);
    put32(bytes.data() + 4, version);
    put32(bytes.data() + 8, count);
    return bytes;
}

// face_count reports what the header claims and falls back to 1 for anything that is not a usable
// collection. Whether a face exists is for face_offset to decide, and it refuses these inputs
// because none holds a table directory.
TEST(FontFile, CountsFacesOnlyFromBytesTheFileHolds) {
    struct Case {
        const char* label;
        std::vector<uint8_t> bytes;
        int32_t count;
    };
    // The count is read as a signed number: 0x80000000 is negative and gives 1, while 0x7FFFFFFF
    // is passed on unchanged. Callers therefore cannot take the count as a sensible loop limit.
    const std::vector<Case> cases = {
        {"empty", {}, 1},
        {"three bytes of a collection tag", {'t', 't', 'c'}, 1},
        {"collection cut before its count", {'t', 't', 'c', 'f', 0, 1, 0, 0}, 1},
        {"version 1, two faces", ttcf(0x00010000, 2), 2},
        {"version 2, five faces", ttcf(0x00020000, 5), 5},
        {"version 3 counts one face", ttcf(0x00030000, 4), 1},
        {"zero faces", ttcf(0x00010000, 0), 1},
        {"negative count", ttcf(0x00010000, 0x80000000u), 1},
        {"huge count", ttcf(0x00010000, 0x7FFFFFFF), 0x7FFFFFFF},
        {"plain TrueType", {0, 1, 0, 0}, 1},
        {"OpenType CFF", {'O', 'T', 'T', 'O'}, 1},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> copy = c.bytes;  // exactly its size, so a sanitizer sees any overread
        EXPECT_EQ(face_count(copy), c.count) << c.label;
        EXPECT_EQ(face_offset(copy, 0), -1) << c.label;
    }
}

TEST(FontFile, AcceptsTheInstalledFacesWhole) {
    const std::vector<uint8_t> sans = font_test::read_file(font_test::dejavu_sans);
    // A single font starts at byte 0, so 0 is a valid offset and -1 is the refusal. In a
    // collection the header comes first, which puts the faces above 0.
    EXPECT_EQ(face_offset(sans, 0), 0);
    EXPECT_EQ(face_offset(sans, 1), -1);
    stbtt_fontinfo font{};
    ASSERT_TRUE(init_face(font, sans, 0));
    EXPECT_EQ(face_name(font, sans), "DejaVu Sans");

    const std::vector<uint8_t> hei = font_test::read_file(font_test::microhei);
    EXPECT_EQ(face_count(hei), 2);
    for (int32_t index : {0, 1}) {
        ASSERT_GT(face_offset(hei, index), 0) << index;
        ASSERT_TRUE(init_face(font, hei, index));
        EXPECT_FALSE(face_name(font, hei).empty());
        // stb_truetype returns glyph 0 for a character the face lacks, so a non-zero index shows
        // that both faces hold this kana.
        EXPECT_NE(stbtt_FindGlyphIndex(&font, 0x3042), 0);
    }
    EXPECT_EQ(face_offset(hei, 2), -1);
    EXPECT_EQ(face_offset(hei, -1), -1);
}

// Every cut of a real font is refused or, when accepted, parsed and drawn
// without a read outside the cut (the sanitizer build watches).
// A font whose tables reach its last byte must refuse every cut.
void expect_cuts_safe(const std::string& path, std::vector<size_t> lengths, bool tables_reach_the_end) {
    const std::vector<uint8_t> whole = font_test::read_file(path);
    // Covers each length around the header and the first directory records, where one byte decides
    // whether a field can be read.
    for (size_t n = 0; n <= 64; ++n) lengths.push_back(n);
    // Steps that grow by about a quarter, 64, 87, 115 and so on, test many places in the tables
    // without trying each length.
    for (size_t n = 64; n < 40000; n = n * 5 / 4 + 7) lengths.push_back(n);
    for (size_t k = 1; k < 16; ++k) lengths.push_back(whole.size() * k / 16);
    // Losing a single byte is the smallest cut, and it must already be noticed when a table ends
    // at the last byte.
    lengths.push_back(whole.size() - 1);
    for (size_t length : lengths) {
        // A length that is not shorter than the font is no cut, and the iterator below would run
        // past the end for a larger one.
        if (length >= whole.size()) continue;
        const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
        const int32_t faces = face_count(cut);
        // A cut header can still claim many faces, so at most four are tried.
        for (int32_t index = 0; index < std::min(faces, 4); ++index) {
            stbtt_fontinfo font{};
            if (!init_face(font, cut, index)) continue;
            const int glyph = stbtt_FindGlyphIndex(&font, 'A');
            int w = 0, h = 0, x = 0, y = 0;
            // A horizontal scale of 0 makes stb_truetype use the vertical one for both directions.
            unsigned char* bitmap = stbtt_GetGlyphBitmap(&font, 0, 0.02f, glyph, &w, &h, &x, &y);
            stbtt_FreeBitmap(bitmap, nullptr);
            (void)face_name(font, cut);
        }
        // In a collection the tables of the first face may end well before the file does, so some
        // cuts leave that face whole and it may be accepted.
        if (tables_reach_the_end) {
            EXPECT_EQ(face_offset(cut, 0), -1) << path << " cut to " << length << " bytes was accepted";
        }
    }
}

TEST(FontFile, RefusesEveryCutOfTheTestFonts) {
    expect_cuts_safe(font_test::dejavu_sans, {12, 200, 2000, 20000}, true);
    expect_cuts_safe(font_test::microhei, {12, 200, 2000, 20000}, false);
}

TEST(FontFile, RefusesBrokenDirectoriesAndCollections) {
    const std::vector<uint8_t> sans = font_test::read_file(font_test::dejavu_sans);
    // Applies one change to a fresh copy, so a refusal is due to that change alone. The unchanged
    // copy further down gives 0.
    auto with = [&](auto change) {
        std::vector<uint8_t> copy = sans;
        change(copy);
        return face_offset(copy, 0);
    };
    // The directory says more tables than the file holds.
    EXPECT_EQ(with([](std::vector<uint8_t>& f) { font_test::put16(f.data() + 4, 0xFFFF); }), -1);
    // A table whose end lies past the file, and one whose offset + length wraps 32 bits.
    EXPECT_EQ(with([](std::vector<uint8_t>& f) { put32(f.data() + 12 + 8, static_cast<uint32_t>(f.size())); }), -1);
    // The first directory record starts at byte 12, with the table's offset at +8 and its length
    // at +12. 0xFFFFFF00 + 0x200 is 0x100000100, which cut to 32 bits is 0x100 and would look like
    // a place inside the file.
    EXPECT_EQ(with([](std::vector<uint8_t>& f) {
                  put32(f.data() + 12 + 8, 0xFFFFFF00u);
                  put32(f.data() + 12 + 12, 0x200);
              }),
              -1);
    // A table the parser reads is missing (its tag renamed).
    for (const char* tag : {"cmap", "head", "hhea", "hmtx", "maxp", "name", "loca", "glyf"}) {
        EXPECT_EQ(with([&](std::vector<uint8_t>& f) {
                      const uint32_t tables = font_test::be16(f.data() + 4);
                      // The table count is at byte 4 and the records of 16 bytes follow the
                      // 12-byte header. Renaming the tag leaves the offsets valid, so only the
                      // missing table can cause the refusal.
                      for (uint32_t i = 0; i < tables; ++i)
                          if (std::memcmp(f.data() + 12 + 16 * i, tag, 4) == 0) std::memcpy(f.data() + 12 + 16 * i, "zzzz", 4);
                  }),
                  -1)
            << tag;
    }
    // Overlapping tables are allowed as long as each lies inside the file.
    EXPECT_EQ(with([](std::vector<uint8_t>&) {}), 0);

    // A collection whose offsets table or a face offset lies past the file.
    std::vector<uint8_t> big = ttcf(0x00010000, 0x7FFFFFFF, 64);
    EXPECT_EQ(face_count(big), 0x7FFFFFFF);
    // After the 12-byte header, 64 bytes have room for 13 offsets, far fewer than the count
    // claims. Four bytes for each claimed face also exceed 32 bits, so the size must be computed
    // wider.
    EXPECT_EQ(face_offset(big, 0), -1);
    std::vector<uint8_t> pair = font_test::make_collection({sans, sans});
    EXPECT_GT(face_offset(pair, 1), 0);
    // Byte 16 holds the second face's offset, after the 12-byte header and the first offset.
    put32(pair.data() + 16, static_cast<uint32_t>(pair.size()));
    EXPECT_EQ(face_offset(pair, 0), -1) << "one face offset past the end refuses the collection";
}

TEST(FontFile, ConvertsUtf16NamesWithSurrogatePairs) {
    // D83D DE00 is one pair: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, four bytes in UTF-8. The
    // last byte is half a unit and is dropped.
    const uint8_t text[] = {0x00, 'A', 0x30, 0x42, 0xD8, 0x3D, 0xDE, 0x00, 0xD8};
    EXPECT_EQ(utf16be_to_utf8(text, sizeof text), "A\xE3\x81\x82\xF0\x9F\x98\x80");
    // A high surrogate without its partner is encoded by itself as three bytes; it is neither
    // dropped nor replaced.
    const uint8_t lone[] = {0xD8, 0x00};
    EXPECT_EQ(utf16be_to_utf8(lone, sizeof lone), "\xED\xA0\x80");
    // Control characters and '#' come through unchanged, so code that displays or stores a name
    // gets them as they are in the font.
    const uint8_t control[] = {0x00, 0x01, 0x00, '#', 0x00, '#'};
    EXPECT_EQ(utf16be_to_utf8(control, sizeof control), "\x01##");
}

TEST(MappedFile, MapsOnlyNonEmptyRegularFilesAndNeverWaits) {
    test_support::TempFolder folder;
    const auto dir = folder.path();
    font_test::write_file(dir / "empty.ttf", {});
    font_test::write_file(dir / "one.ttf", {1});
    ASSERT_EQ(mkfifo((dir / "pipe.ttf").c_str(), 0600), 0);
    // The two links point at each other, so resolving either one does not end at a file and the
    // open must fail.
    std::filesystem::create_symlink(dir / "loop_a.ttf", dir / "loop_b.ttf");
    std::filesystem::create_symlink(dir / "loop_b.ttf", dir / "loop_a.ttf");
    std::filesystem::create_symlink(dir / "one.ttf", dir / "link.ttf");

    MappedFile file;
    // Opened first so that the object holds a mapping when the failures begin. A failed open must
    // leave no data and size 0, not the earlier file.
    EXPECT_TRUE(file.open(dir / "one.ttf"));
    EXPECT_EQ(file.size(), 1u);
    for (const char* name : {"empty.ttf", "pipe.ttf", "loop_a.ttf", "missing.ttf", "."}) {
        EXPECT_FALSE(file.open(dir / name)) << name;
        EXPECT_EQ(file.data(), nullptr) << name;
        EXPECT_EQ(file.size(), 0u) << name;
    }
    // A link to a regular file is accepted, and the object can be used again after failed opens.
    EXPECT_TRUE(file.open(dir / "link.ttf"));
}

}  // namespace
