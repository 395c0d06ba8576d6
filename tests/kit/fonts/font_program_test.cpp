// The font library guest program of tests/guest/fonts, run by SkeldaNative on
// a game folder made of it; its numbers are checked against the same font
// measured and drawn in this process.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "font_test_files.h"
#include "kit/fonts/font_faces.h"
#include "kit/settings/settings.h"
#include "tests/support/child_process.h"
#include "tests/support/guest_lines.h"
#include "tests/support/guest_runtime_test.h"
#include "tests/support/temp_folder.h"

#if defined(SKELDA_NATIVE) && defined(FONTS_ELF) && defined(FONTS_ISO)

namespace {

namespace fs = std::filesystem;
using halvard::fonts::GlyphBitmap;
using halvard::fonts::GlyphMetrics;

using test_support::guest_lines;

// Builds the line expected for one character from this process's own metrics. The pixel values
// come first, then the same values in 64ths of a pixel: a width of 10 gives 10 and 640, and an
// advance of 10.5 gives 672. The top appears twice in 64ths, and the literal numbers are the same
// for every character.
std::string char_line(unsigned code, const GlyphMetrics& m) {
    char text[256];
    std::snprintf(text, sizeof text, "[guest] fonts: char %x: %d %d %d %d %d %d 960 -320 %d %d 0 %d %d 1280 0\n", code,
                  m.width, m.height, m.left, m.top, m.width * 64, m.height * 64, m.left * 64, m.top * 64, m.top * 64,
                  static_cast<int32_t>(m.advance * 64));
    return text;
}

// "A" drawn at x64 = 4 * 64 + 16, y64 = 6 * 64 into a zeroed 32 x 32 8-bit buffer.
std::string glyph_line() {
    // The 16/64 part of x goes to the renderer as a shift of 0.25 pixel; the whole pixels, 4 and
    // 6, are added when the bitmap is placed in the buffer.
    const GlyphBitmap b = halvard::fonts::render('A', 16.0f / 64, 0);
    std::vector<uint8_t> buffer(32 * 32, 0);
    for (int32_t r = 0; r < b.height; ++r)
        for (int32_t c = 0; c < b.width; ++c) {
            const int32_t x = 4 + b.left + c, y = 6 + b.top + r;
            // Pixels that fall outside the buffer are dropped; without the x test they would land
            // in a neighbouring row.
            if (x >= 0 && x < 32 && y >= 0 && y < 32)
                buffer[y * 32 + x] = std::max(buffer[y * 32 + x], b.pixels[r * b.width + c]);
        }
    // The hash is FNV-1a over the rows in order, wrapping at 32 bits. Pixels that trade places
    // leave the sum and the covered count unchanged, but the hash depends on order.
    uint32_t sum = 0, hash = 2166136261u, covered = 0;
    for (uint8_t v : buffer) {
        sum += v;
        hash = (hash ^ v) * 16777619u;
        covered += v != 0;
    }
    char text[128];
    std::snprintf(text, sizeof text, "[guest] fonts: glyph sum %u covered %u hash 0x%08X\n", sum, covered, hash);
    return text;
}

TEST(FontProgram, SkeldaNativeDrawsTheGameTextFromTheHostFont) {
    test_support::TempFolder folder;
    const fs::path game = folder.path() / "game";
    const fs::path data = folder.path() / "data";
    fs::create_directories(game / "ms0");
    fs::create_directories(data);
    fs::copy_file(FONTS_ELF, game / "EBOOT.ELF");
    fs::copy_file(FONTS_ISO, game / "disc.iso");
    const test_support::ChildRun run = test_support::run_child(
        SKELDA_NATIVE, {game.string()},
        {{"SKELDA_DATA_DIR", data.string()},
         {"SKELDA_NO_RENDER", "1"},
         {"SKELDA_GE_BACKEND", "null"},
         {"SKELDA_FONT", font_test::dejavu_sans},
         {"SDL_AUDIO_DRIVER", "dummy"},
         {"CORVANE_MAX_DISPATCHES", "50000000"}},
        std::chrono::seconds(120));
    const std::string shown = "\n--- stdout ---\n" + run.out + "--- stderr ---\n" + run.err;
    // This one is an assertion, so a run that ended in another way stops here, before the settings
    // of this process are touched.
    ASSERT_NE(run.out.find("Runtime stopped: guest called sceKernelExitGame\n"), std::string::npos) << shown;
    EXPECT_NE(run.out.find("Fonts: game text from DejaVu Sans (" + font_test::dejavu_sans + ")"), std::string::npos)
        << shown;

    // The same font here: the child's settings are the defaults (weight 1).
    test_support::use_data_folder(test_support::process_folder("fonts-tests"));
    // A copy, since the settings are shared by the whole process. No assertion that returns early
    // stands between here and the line that puts them back.
    const halvard::settings::Settings saved = halvard::settings::current();
    halvard::settings::current().font = font_test::dejavu_sans;
    halvard::settings::current().weight = 1;
    halvard::fonts::reset_fonts_for_tests();
    // Loading a font prints a line to stdout; it is captured here and thrown away once the
    // expected text is built.
    testing::internal::CaptureStdout();
    const std::string expected =
        "[guest] fonts: library 0x00F0F000 error 0\n"
        "[guest] fonts: font 0x00F0F100 index 0 error 0\n"
        "[guest] fonts: info 500 500 3c0 fffffec0 0 3c0 280 3c0 500 500 41a00000 41a00000 41700000 c0a00000 0 "
        "41700000 41200000 41700000 41a00000 41a00000 140014 10000 0\n" +
        char_line('A', halvard::fonts::metrics('A')) + char_line(0x3042, halvard::fonts::metrics(0x3042)) +
        glyph_line() + "[guest] fonts: close 0 done 0\n";
    testing::internal::GetCapturedStdout();
    halvard::settings::current() = saved;
    halvard::fonts::reset_fonts_for_tests();
    // The guest's lines come from the child's stderr, while the host's font message was looked for
    // in its stdout.
    EXPECT_EQ(guest_lines(run.err), expected) << shown;
}

}  // namespace

#endif
