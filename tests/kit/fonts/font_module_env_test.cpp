// The font library's trace and a game profile that describes its glyph cache:
// each runs in a process of its own (the trace switch is read once, the
// profile is bound once).

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "font_module_fixture.h"
#include "kit/fonts/glyph_cache_descriptor.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/skelda/skelda_profile.h"

namespace {

using font_test::FontModuleTest;
using font_test::scratch;

class FontTraceEnv : public FontModuleTest {
protected:
    void SetUp() override {
        // This variable only selects the test; the trace itself is switched on by
        // SKELDA_TRACE_FONT, so the process needs both.
        if (std::getenv("FONT_TEST_EXPECT_TRACE") == nullptr) GTEST_SKIP() << "runs in its own process with SKELDA_TRACE_FONT";
        FontModuleTest::SetUp();
    }
};

TEST_F(FontTraceEnv, TracesEachCallAndReadsNamesWithinTheirFields) {
    // Trace lines end with the caller's return address, so it is fixed here to make the text
    // predictable.
    cpu().gpr[corvane::reg::ra] = 0x08804444;
    // Five different words show which field is read from where: 0x100 is userData, and 0x101 is
    // numFonts, printed in decimal as 257.
    for (uint32_t i = 0; i < 5; ++i) memory().store32(scratch + 4 * i, 0x100 + i);
    // A style whose name fills its 64 bytes with no terminator, the file name right after it.
    const uint32_t style = scratch + 0x100;
    // The record is 164 bytes: the name takes 64 from +32, the file name 64 from +96, and the
    // attribute word sits at +160. A name read past its field would run into the F's.
    memory().copy_in(style, std::vector<uint8_t>(164, 0));
    memory().store32(style, std::bit_cast<uint32_t>(10.5f));
    memory().store16(style + 20, 2);
    memory().copy_in(style + 32, std::vector<uint8_t>(64, 'N'));
    memory().copy_in(style + 96, std::vector<uint8_t>(64, 'F'));
    memory().store32(style + 160, 0xABCD);

    testing::internal::CaptureStderr();
    font_call("sceFontNewLib", {scratch, 0});
    // Eight calls give five lines. NewLib, FindOptimumFont and GetCharInfo with a null record
    // leave no trace.
    font_call("sceFontNewLib", {0, 0});
    font_call("sceFontFindOptimumFont", {font_test::library, style, 0});
    font_call("sceFontFindOptimumFont", {font_test::library, 0, 0});
    font_call("sceFontGetCharInfo", {font_test::font, 'A', 0});
    font_call("sceFontGetCharInfo", {font_test::font, 0xFFFF0, scratch + 0x200});
    // The clip call is traced even with a null image, and its position is printed as signed:
    // 0x80000000 becomes -2147483648.
    font_call("sceFontGetCharGlyphImage_Clip", {font_test::font, 'A', 0, 0x80000000u, 1, 2, 3});
    font_call("sceFontOpen", {font_test::library, 1, 2, 0});
    const std::string err = testing::internal::GetCapturedStderr();

    const std::string name(64, 'N'), file(64, 'F');
    const std::string expected =
        "[font] NewLib params=" + font_test::hex(scratch) +
        " userData=00000100 numFonts=257 cache=00000102 alloc=00000103 free=00000104 ra=08804444\n"
        "[font] FindOptimumFont style=" + font_test::hex(style) +
        " h=10.5 v=0 hres=0 vres=0 weight=0 family=2 style=0 sub=0 lang=0 region=0 country=0 name='" + name +
        "' file='" + file + "' attr=0000ABCD ra=08804444\n"
        "[font] GetCharInfo code=FFFF0 w=0 h=0 left=0 top=0 adv=0.00 missing ra=08804444\n"
        "[font] GetCharGlyphImage_Clip code=0041 clip=-2147483648,1 2x3 ra=08804444\n"
        "[font] Open lib=00F0F000 index=1 mode=2 ra=08804444\n";
    EXPECT_EQ(err, expected);
}

// This game's profile with a glyph-cache descriptor of a test game.
const halvard::fonts::GlyphCacheDescriptor descriptor = {
    0x08805550,  // ra of the watched call
    32 + 16,     // register s0 (taken modulo 32)
    4, 5,        // the two cell bytes
    6,           // the size word: 3 * (256 / (12 + 20)) * 12 = 288
    16, 8,       // table of 8 entries at +16
    3, 12,
};

class FontGlyphCacheProfile : public FontModuleTest {
protected:
    // Runs once before the first test of the suite, because the profile must be bound before a
    // runtime uses it and can be bound once per process. The static copy outlives this function,
    // so it stays valid for the tests.
    static void SetUpTestSuite() {
        if (std::getenv("FONT_TEST_GLYPH_CACHE_PROFILE") == nullptr) return;
        static halvard::GameProfile profile = halvard::skelda_profile();
        profile.glyph_cache = &descriptor;
        halvard::bind_game_profile(profile);
    }
    void SetUp() override {
        if (std::getenv("FONT_TEST_GLYPH_CACHE_PROFILE") == nullptr)
            GTEST_SKIP() << "runs in its own process with a profile of its own";
        FontModuleTest::SetUp();
    }
};

TEST_F(FontGlyphCacheProfile, FindsTheCacheAtTheWatchedCallAndClearsItsTableOnReload) {
    const uint32_t cache = scratch + 0x400;
    memory().store8(cache + 4, 20);
    memory().store8(cache + 5, 20);
    // 288 is the size the descriptor's numbers give for a cell of 20: 256 / (12 + 20) is 8, and 3
    // * 8 * 12 is 288.
    memory().store16(cache + 6, 288);
    // Fills ten entries although the table has eight, so that the last two show where the clearing
    // stops.
    for (uint32_t i = 0; i < 10; ++i) memory().store16(cache + 16 + 2 * i, 0x1234);
    glyph_image(scratch, 2, 0, 0, 32, 32, 32, scratch + 0x100);

    testing::internal::CaptureStdout();
    // No glyph has been requested yet, so no cache is known and the reload can only say so.
    halvard::fonts::reload();
    EXPECT_EQ(testing::internal::GetCapturedStdout().find(
                  "[font] the game has not drawn any text yet; nothing to redraw\n") != std::string::npos,
              true);

    // Another return address, or a wrong size word, is not the cache.
    cpu().gpr[16] = cache;
    // The register and the record are both right here, and only the return address is off, by one
    // instruction.
    cpu().gpr[corvane::reg::ra] = 0x08805554;
    font_call("sceFontGetCharGlyphImage", {font_test::font, 'A', scratch});
    cpu().gpr[corvane::reg::ra] = 0x08805550;
    // Now the address matches but the size word is one too high. The address alone must not be
    // enough, or the reload would overwrite memory that is not the cache.
    memory().store16(cache + 6, 289);
    font_call("sceFontGetCharGlyphImage", {font_test::font, 'A', scratch});
    testing::internal::CaptureStdout();
    halvard::fonts::reload();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("nothing to redraw"), std::string::npos);

    // With address, register and size word all matching, the call makes the cache known, and the
    // later reload can clear it.
    memory().store16(cache + 6, 288);
    font_call("sceFontGetCharGlyphImage", {font_test::font, 'A', scratch});
    testing::internal::CaptureStdout();
    halvard::fonts::reload();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[font] the game redraws its text with the new font\n"),
              std::string::npos);
    // The eight entries must all read 0xFFFF, while the ninth, at +32, keeps its old value.
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(memory().load16(cache + 16 + 2 * i), 0xFFFFu) << i;
    EXPECT_EQ(memory().load16(cache + 16 + 2 * 8), 0x1234u);
}

}  // namespace
