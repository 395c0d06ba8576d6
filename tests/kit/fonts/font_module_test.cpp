// sceLibFont through its bound HLE functions: the fixed records, the glyph
// buffer formats, clipping, guest-memory limits and the reload hook.

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstring>

#include "font_module_fixture.h"
#include "runtime/error.h"

namespace {

using font_test::FontModuleTest;
using font_test::scratch;
using halvard::fonts::GlyphBitmap;
using halvard::fonts::GlyphMetrics;

TEST_F(FontModuleTest, RegistrationLoadsTheFontsAndAnswersWithFixedHandles) {
    EXPECT_EQ(load_line.rfind("Fonts: game text from DejaVu Sans (", 0), 0u) << load_line;
    // A non-zero value is stored first, so the zero read back shows that the call wrote the error
    // word.
    memory().store32(scratch, 0x1234);
    EXPECT_EQ(font_call("sceFontNewLib", {0, scratch}), font_test::library);
    EXPECT_EQ(memory().load32(scratch), 0u);
    EXPECT_EQ(font_call("sceFontGetNumFontList", {font_test::library, 0}), 1u);
    EXPECT_EQ(font_call("sceFontFindOptimumFont", {font_test::library, 0, 0}), 0u);
    EXPECT_EQ(font_call("sceFontOpen", {font_test::library, 0, 0, 0}), font_test::font);
    EXPECT_EQ(font_call("sceFontClose", {font_test::font}), 0u);
    EXPECT_EQ(font_call("sceFontDoneLib", {font_test::library}), 0u);
    EXPECT_EQ(font_call("sceFontOpen", {7, 9, 9, 0}), font_test::font) << "handles are never checked";
}

TEST_F(FontModuleTest, FontInformationIsTheFixedCell) {
    EXPECT_EQ(font_call("sceFontGetFontInfo", {font_test::font, scratch}), 0u);
    // The first ten words are in 1/64 units and the ten floats from +40 repeat them in pixels:
    // 1280 / 64 is 20 and -320 / 64 is -5. Both lists must change together.
    const int32_t fixed[10] = {1280, 1280, 960, -320, 0, 960, 640, 960, 1280, 1280};
    const float floats[10] = {20, 20, 15, -5, 0, 15, 10, 15, 20, 20};
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(static_cast<int32_t>(memory().load32(scratch + 4 * i)), fixed[i]) << i;
        EXPECT_EQ(std::bit_cast<float>(memory().load32(scratch + 40 + 4 * i)), floats[i]) << i;
    }
    EXPECT_EQ(memory().load16(scratch + 80), 20u);
    EXPECT_EQ(memory().load16(scratch + 82), 20u);
    EXPECT_EQ(memory().load32(scratch + 84), 65536u);
    EXPECT_EQ(memory().load32(scratch + 88), 0u);
}

TEST_F(FontModuleTest, CharacterInformationComesFromTheMetrics) {
    // One character from the chosen face, one from the fallback, a space without pixels, and one
    // that neither font has. The last must still get a complete record.
    for (uint32_t code : {uint32_t{'A'}, 0x3042u, uint32_t{' '}, 0xFFFF0u}) {
        testing::internal::CaptureStdout();
        // Captured because the first request for the missing character prints a message.
        const GlyphMetrics m = halvard::fonts::metrics(code);
        testing::internal::GetCapturedStdout();
        // The filler covers the 15 words of the record, so a word the call leaves out shows up as
        // 0xAAAAAAAA.
        for (uint32_t i = 0; i < 60; i += 4) memory().store32(scratch + i, 0xAAAAAAAA);
        EXPECT_EQ(font_call("sceFontGetCharInfo", {font_test::font, code, scratch}), 0u);
        // The first four words are whole pixels; the sizes after them are in 1/64 pixel. The
        // advance is multiplied before it is cut to an integer, so 10.5 gives 672. 960, -320 and
        // 1280 do not depend on the character.
        const int32_t expected[14] = {m.width,      m.height,     m.left,     m.top,      m.width * 64,
                                      m.height * 64, 960,         -320,       m.left * 64, m.top * 64,
                                      0,            m.top * 64,   static_cast<int32_t>(m.advance * 64), 1280};
        for (uint32_t i = 0; i < 14; ++i)
            EXPECT_EQ(static_cast<int32_t>(memory().load32(scratch + 4 * i)), expected[i]) << code << " word " << i;
        EXPECT_EQ(memory().load32(scratch + 56), 0u);
    }
    // A null address writes nothing (and the trace test shows it traces nothing).
    const corvane::GuestMemory::Store before = memory().bytes();
    EXPECT_EQ(font_call("sceFontGetCharInfo", {font_test::font, 'A', 0}), 0u);
    EXPECT_TRUE(before == memory().bytes());
}

// What draw_glyph_image must leave: each covered pixel blended by the larger value.
struct Model {
    uint32_t format;
    int64_t width, height, bpl;
    std::vector<uint8_t> bytes;
    // Stores one pixel, keeping the larger of the old and new value. The caller must have checked
    // that x and y lie inside the image, since nothing is checked here.
    void put(int64_t x, int64_t y, uint8_t v) {
        const size_t line = static_cast<size_t>(y * bpl);
        if (format == 0 || format == 1) {
            uint8_t& b = bytes[line + static_cast<size_t>(x / 2)];
            // Format 0 puts odd columns in the high nibble and format 1 puts even columns there.
            const bool high = (format == 0) == (x % 2 == 1);
            const int shift = high ? 4 : 0;
            // Coverage is cut to its top four bits before it is compared. With byte 0x35, the high
            // nibble and v = 0xA0, the larger of 3 and 10 is kept and the byte becomes 0xA5.
            const uint8_t nibble = std::max<uint8_t>((b >> shift) & 15, v >> 4);
            b = static_cast<uint8_t>((b & ~(15 << shift)) | (nibble << shift));
        } else if (format == 2) {
            bytes[line + x] = std::max(bytes[line + x], v);
        } else if (format == 3) {
            // Only the first of the three bytes is compared, and the result is written to all
            // three. The start pattern has unequal bytes, so this shows in the test.
            const uint8_t m = std::max(bytes[line + 3 * x], v);
            std::memset(&bytes[line + 3 * x], m, 3);
        } else {
            // Any other format counts as 32 bits per pixel: the colour turns white and the fourth
            // byte holds the coverage.
            uint8_t* p = &bytes[line + 4 * x];
            p[0] = p[1] = p[2] = 0xFF;
            p[3] = std::max(p[3], v);
        }
    }
};

// Redraws the glyph with plain 64-bit arithmetic and returns the image the guest buffer should
// hold. The defaults for the clip cover any image used here.
Model expected_drawing(uint32_t format, int64_t width, int64_t height, int64_t bpl, std::vector<uint8_t> start,
                       int32_t x64, int32_t y64, unsigned code, int64_t cx = 0, int64_t cy = 0,
                       int64_t cw = INT32_MAX, int64_t ch = INT32_MAX) {
    Model model{format, width, height, bpl, std::move(start)};
    // Rounds down, also for negative positions, so that the remainder stays between 0 and 63. -1
    // gives pixel -1 with remainder 63, and -280 gives -5 with remainder 40. The 64-bit negation
    // avoids an overflow for INT_MIN.
    const int64_t gx = x64 >= 0 ? x64 / 64 : -((-int64_t{x64} + 63) / 64);
    const int64_t gy = y64 >= 0 ? y64 / 64 : -((-int64_t{y64} + 63) / 64);
    const GlyphBitmap b = halvard::fonts::render(code, static_cast<float>(x64 - 64 * gx) / 64,
                                                 static_cast<float>(y64 - 64 * gy) / 64);
    for (int32_t r = 0; r < b.height; ++r)
        for (int32_t c = 0; c < b.width; ++c) {
            const uint8_t v = b.pixels[r * b.width + c];
            const int64_t x = gx + b.left + c, y = gy + b.top + r;
            // Uncovered pixels must be skipped, not blended as 0: in the 32-bit formats put would
            // turn them white.
            if (v == 0 || x < 0 || y < 0 || x >= width || y >= height) continue;
            // Comparing x - cx with the width, and not x with cx + cw, needs no sum of two limits,
            // and a zero or negative size excludes every pixel.
            if (x < cx || x - cx >= cw || y < cy || y - cy >= ch) continue;
            model.put(x, y, v);
        }
    return model;
}

std::vector<uint8_t> read_guest(const corvane::GuestMemory& memory, uint32_t at, size_t length) {
    std::vector<uint8_t> out(length);
    for (size_t i = 0; i < length; ++i) out[i] = memory.load8(at + static_cast<uint32_t>(i));
    return out;
}

TEST_F(FontModuleTest, DrawsEveryFormatBlendingByTheLargerValue) {
    const uint32_t image = scratch;
    const uint32_t buffer = scratch + 0x1000;
    struct Case {
        uint32_t format;
        // Held doubled so that half a byte per pixel is still a whole number.
        uint32_t bytes_per_pixel_x2;
    };
    // 0xFFFF takes the same 32-bit path as format 4, since formats above 3 are not told apart.
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{3, 6}, Case{4, 8}, Case{0xFFFF, 8}}) {
        // A whole pixel at the edge, one inside, a fraction, a position just left of the edge, and
        // one that cuts off the glyph's left part.
        for (int32_t x64 : {0, 64 * 3, 64 * 3 + 17, -1, -64 * 5 + 40}) {
            const uint16_t width = 23, height = 26;
            // Rounds up to whole bytes and adds three bytes of padding: 23 pixels need 12 + 3 = 15
            // bytes at four bits. Code that worked out the line length from the width would draw
            // slanted rows.
            const uint16_t bpl = static_cast<uint16_t>((width * c.bytes_per_pixel_x2 + 1) / 2 + 3);
            std::vector<uint8_t> start(static_cast<size_t>(bpl) * height);
            // The pattern stays below 97, so strong coverage replaces it and faint coverage loses
            // to it. Both outcomes of the comparison occur.
            for (size_t i = 0; i < start.size(); ++i) start[i] = static_cast<uint8_t>(i * 37 % 97);
            memory().copy_in(buffer, start);
            glyph_image(image, c.format, x64, 64 * 2 + 5, width, height, bpl, buffer);
            EXPECT_EQ(font_call("sceFontGetCharGlyphImage", {font_test::font, 0x88C5, image}), 0u);
            const Model model = expected_drawing(c.format, width, height, bpl, start, x64, 64 * 2 + 5, 0x88C5);
            // The padding is part of the comparison, so a write past the end of a row is noticed.
            EXPECT_EQ(read_guest(memory(), buffer, start.size()), model.bytes) << c.format << " at " << x64;
            EXPECT_NE(model.bytes, start) << "nothing was drawn for format " << c.format;
            // Again: the larger value is kept, so nothing changes.
            font_call("sceFontGetCharGlyphImage", {font_test::font, 0x88C5, image});
            EXPECT_EQ(read_guest(memory(), buffer, start.size()), model.bytes) << c.format << " twice";
        }
    }
}

TEST_F(FontModuleTest, FourBitFormatsPutTheFirstColumnInOppositeNibbles) {
    const uint32_t image = scratch, buffer = scratch + 0x1000;
    testing::internal::CaptureStdout();
    const GlyphBitmap b = halvard::fonts::render('l', 0, 0);
    testing::internal::GetCapturedStdout();
    ASSERT_GT(b.width, 0);
    // The column left of the glyph lands on X 4 (even): find a row whose first column is covered.
    int32_t row = 0;
    while (row < b.height && b.pixels[row * b.width] < 16) ++row;
    // The search wants at least 16 because smaller coverage becomes 0 in four bits and could not
    // be told from an empty pixel.
    ASSERT_LT(row, b.height);
    // Subtracting the bitmap's own offsets puts its first column at X 4 and its first row at Y 2.
    const int32_t x64 = (4 - b.left) * 64, y64 = (2 - b.top) * 64;
    for (uint32_t format : {0u, 1u}) {
        memory().copy_in(buffer, std::vector<uint8_t>(16 * 32, 0));
        glyph_image(image, format, x64, y64, 32, 32, 16, buffer);
        font_call("sceFontGetCharGlyphImage", {font_test::font, 'l', image});
        // Two pixels share a byte, so X 4 is byte 2 of its 16-byte line.
        const uint8_t byte = memory().load8(buffer + (2 + row) * 16 + 2);
        const uint8_t first = b.pixels[row * b.width] >> 4;
        EXPECT_EQ(format == 0 ? (byte & 15) : (byte >> 4), first) << format;
    }
}

TEST_F(FontModuleTest, ClipsAreComparedWithoutOverflow) {
    const uint32_t image = scratch, buffer = scratch + 0x1000;
    struct Clip {
        int32_t x, y, w, h;
        bool draws;
    };
    // INT_MIN + INT_MAX is -1, so that clip ends left of the image. INT_MIN - 1 wraps to INT_MAX
    // in 32 bits, and a clip worked out that way would wrongly take in the whole image.
    const Clip clips[] = {
        {0, 0, 0, 100, false},          {0, 0, 100, 0, false},          {INT_MIN, 0, INT_MAX, INT_MAX, false},
        {0, INT_MIN, INT_MAX, INT_MAX, false}, {INT_MAX, 0, INT_MAX, INT_MAX, false}, {INT_MIN, INT_MIN, -1, -1, false},
        {0, 0, INT_MAX, INT_MAX, true}, {5, 6, 7, 8, true},             {-100, -100, 200, 200, true},
    };
    for (const Clip& clip : clips) {
        const std::vector<uint8_t> start(40 * 40, 0);
        memory().copy_in(buffer, start);
        glyph_image(image, 2, 64 * 3, 64 * 2, 40, 40, 40, buffer);
        font_call("sceFontGetCharGlyphImage_Clip",
                  {font_test::font, 0x9F8D, image, static_cast<uint32_t>(clip.x), static_cast<uint32_t>(clip.y),
                   static_cast<uint32_t>(clip.w), static_cast<uint32_t>(clip.h)});
        const Model model =
            expected_drawing(2, 40, 40, 40, start, 64 * 3, 64 * 2, 0x9F8D, clip.x, clip.y, clip.w, clip.h);
        const std::vector<uint8_t> drawn = read_guest(memory(), buffer, start.size());
        EXPECT_EQ(drawn, model.bytes) << clip.x << "," << clip.y << " " << clip.w << "x" << clip.h;
        // Checks drawing apart from the model, so a model and a module that both left the buffer
        // empty would not pass.
        EXPECT_EQ(drawn != start, clip.draws) << clip.x << "," << clip.y << " " << clip.w << "x" << clip.h;
    }
}

TEST_F(FontModuleTest, PositionsNearTheIntegerLimitsDrawNothingAndNeverWrap) {
    const uint32_t image = scratch, buffer = scratch + 0x1000;
    const corvane::GuestMemory::Store before = memory().bytes();
    for (int32_t x64 : {INT_MIN, INT_MAX, INT_MIN + 63}) {
        for (int32_t y64 : {INT_MIN, INT_MAX, 0}) {
            // The image is as large as its fields allow, so its size hides as little as possible.
            // INT_MAX / 64 is still about 33 million pixels, far beyond 65535.
            glyph_image(image, 4, x64, y64, 65535, 65535, 4, buffer);
            // Leaves the four pairs in which both positions are at a limit.
            if (x64 == INT_MIN + 63 || y64 == 0) continue;
            font_call("sceFontGetCharGlyphImage", {font_test::font, 'W', image});
        }
    }
    corvane::GuestMemory::Store after = memory().bytes();
    // glyph_image itself writes the 24-byte record, so those bytes are blanked in both copies.
    // Subtracting the start of RAM turns the guest address into an index.
    std::memset(after.data() + (image - 0x08000000), 0, 24);
    corvane::GuestMemory::Store expected = before;
    std::memset(expected.data() + (image - 0x08000000), 0, 24);
    EXPECT_TRUE(after == expected);
}

TEST_F(FontModuleTest, AnAddressPastGuestMemoryFailsAndNothingLandsWhereItWouldWrap) {
    const uint32_t image = scratch;
    // Row 65300 of lines 65535 bytes long from 0x09000000 lies past 4 GiB; cut to 32 bits
    // it would fall inside guest RAM near 0x08130000.
    glyph_image(image, 2, 0, 65300 * 64, 100, 65535, 65535, 0x09000000);
    const corvane::GuestMemory::Store before = memory().bytes();
    EXPECT_THROW(font_call("sceFontGetCharGlyphImage", {font_test::font, 'W', image}), corvane::Error);
    // The failure must come before the first byte is stored, not halfway through the glyph.
    EXPECT_TRUE(before == memory().bytes());

    // A buffer that ends exactly at the end of RAM is drawn; one past it fails.
    const uint32_t end = 0x08000000 + test_support::ram_size;
    // 32 lines of 32 bytes fill memory up to its last byte, so a limit check that is off by one
    // would refuse this buffer.
    glyph_image(image, 2, -64 * 2, -64 * 2, 32, 32, 32, end - 32 * 32);
    EXPECT_EQ(font_call("sceFontGetCharGlyphImage", {font_test::font, 'W', image}), 0u);
    // Only four lines fit before the end of RAM, while the record claims 32 and the glyph reaches
    // further down.
    glyph_image(image, 2, 0, 0, 32, 32, 32, end - 32 * 4);
    EXPECT_THROW(font_call("sceFontGetCharGlyphImage", {font_test::font, 'W', image}), corvane::Error);
}

TEST_F(FontModuleTest, AThirtyTwoBitPixelBecomesWhiteWithTheLargerAlpha) {
    const uint32_t image = scratch, buffer = scratch + 0x1000;
    // Alpha 0x40 over a colour that is not white, so a covered pixel differs from an untouched one
    // even where its alpha stays 0x40.
    for (uint32_t i = 0; i < 32 * 32; ++i) memory().store32(buffer + 4 * i, 0x40123456);
    glyph_image(image, 7, 64 * 4, 64 * 4, 32, 32, 128, buffer);
    font_call("sceFontGetCharGlyphImage", {font_test::font, 'O', image});
    uint32_t white = 0, kept = 0;
    for (uint32_t i = 0; i < 32 * 32; ++i) {
        const uint32_t word = memory().load32(buffer + 4 * i);
        if (word == 0x40123456) {
            ++kept;
            continue;
        }
        EXPECT_EQ(word & 0x00FFFFFF, 0x00FFFFFFu);
        EXPECT_GE(word >> 24, 0x40u);
        ++white;
    }
    EXPECT_GT(white, 10u);
    // Of 1024 pixels more than 500 must keep their word, which would fail if uncovered pixels of
    // the glyph's box were whitened too.
    EXPECT_GT(kept, 500u);
}

TEST_F(FontModuleTest, ANullBufferOrRecordDrawsNothing) {
    const corvane::GuestMemory::Store before = memory().bytes();
    EXPECT_EQ(font_call("sceFontGetCharGlyphImage", {font_test::font, 'A', 0}), 0u);
    EXPECT_EQ(font_call("sceFontGetCharGlyphImage_Clip", {font_test::font, 'A', 0, 0, 0, 99, 99}), 0u);
    EXPECT_TRUE(before == memory().bytes());
    glyph_image(scratch, 2, 0, 0, 32, 32, 32, 0);
    // Taken after the record is written, because storing the record changes memory as well.
    const corvane::GuestMemory::Store with_record = memory().bytes();
    EXPECT_EQ(font_call("sceFontGetCharGlyphImage", {font_test::font, 'A', scratch}), 0u);
    EXPECT_TRUE(with_record == memory().bytes());
}

TEST_F(FontModuleTest, AReloadWithThisProfileOnlySaysSo) {
    // Draws one glyph first, so the message below is not just the answer for a game that has shown
    // no text.
    glyph_image(scratch, 2, 0, 0, 32, 32, 32, scratch + 0x100);
    font_call("sceFontGetCharGlyphImage", {font_test::font, 'A', scratch});
    const corvane::GuestMemory::Store before = memory().bytes();
    const uint64_t generation = halvard::fonts::generation();
    testing::internal::CaptureStdout();
    halvard::fonts::reload();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[font] the new font applies to text the game draws from now on\n"), std::string::npos)
        << out;
    EXPECT_EQ(halvard::fonts::generation(), generation + 1);
    // Without a known glyph cache the reload must leave guest memory alone; text drawn earlier
    // keeps its old look.
    EXPECT_TRUE(before == memory().bytes());
}

TEST_F(FontModuleTest, WithoutAnyFontTheModuleWritesOnlyTheFixedWords) {
    halvard::settings::current().font = "/no/such.ttf";
    // The reset drops the loaded faces, so the next call loads again with the bad path and an
    // empty fallback list. TearDown puts both back.
    halvard::fonts::reset_fonts_for_tests(halvard::fonts::FallbackSources{{}, false});
    testing::internal::CaptureStdout();
    // Open answers 0 in place of the fixed handle when there is no face.
    EXPECT_EQ(font_call("sceFontOpen", {font_test::library, 0, 0, 0}), 0u);
    const corvane::GuestMemory::Store before = memory().bytes();
    font_call("sceFontGetFontInfo", {font_test::font, scratch});
    glyph_image(scratch + 0x100, 2, 0, 0, 32, 32, 32, scratch + 0x200);
    const corvane::GuestMemory::Store with_record = memory().bytes();
    font_call("sceFontGetCharGlyphImage", {font_test::font, 'A', scratch + 0x100});
    EXPECT_TRUE(with_record == memory().bytes());
    // The font information and the image record were written in between, which shows that the
    // comparison notices changes.
    EXPECT_FALSE(before == with_record);
    for (uint32_t i = 0; i < 60; i += 4) memory().store32(scratch + i, 0xAAAAAAAA);
    font_call("sceFontGetCharInfo", {font_test::font, 'A', scratch});
    testing::internal::GetCapturedStdout();
    // Width and, at word 12, the advance are 0, so the character takes no space. Words 6, 7 and 13
    // keep the fixed cell values they have for any character.
    EXPECT_EQ(memory().load32(scratch), 0u);
    EXPECT_EQ(memory().load32(scratch + 48), 0u);
    EXPECT_EQ(static_cast<int32_t>(memory().load32(scratch + 24)), 960);
    EXPECT_EQ(static_cast<int32_t>(memory().load32(scratch + 28)), -320);
    EXPECT_EQ(memory().load32(scratch + 52), 1280u);
}

}  // namespace
