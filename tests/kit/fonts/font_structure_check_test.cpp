// The checks before stb_truetype: the test fonts pass whole, and every hostile
// font is refused at load and skipped by the catalog while the next font draws.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "font_test_files.h"
#include "hostile_fonts.h"
#include "kit/fonts/font_catalog.h"
#include "kit/fonts/font_faces.h"
#include "kit/fonts/font_file.h"
#include "kit/fonts/font_structure_check.h"
#include "kit/settings/settings.h"
#include "tests/support/guest_runtime_test.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace halvard::fonts;
namespace fs = std::filesystem;

std::string problem_of(const std::vector<uint8_t>& bytes, int32_t index = 0) {
    const int64_t offset = face_offset(bytes, index);
    if (offset < 0) return "refused by face_offset";
    return face_structure_problem(bytes, static_cast<uint64_t>(offset));
}

std::vector<std::string> listed(const std::string& folder) {
    std::vector<CatalogEntry> entries;
    std::set<std::string> seen;
    scan_font_folder(folder, true, entries, seen);
    std::vector<std::string> names;
    for (const CatalogEntry& e : entries) names.push_back(e.name);
    return names;
}

class FontStructure : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::use_data_folder(test_support::process_folder("fonts-tests"));
        saved = halvard::settings::current();
        halvard::settings::current().weight = 0;
    }
    void TearDown() override { halvard::settings::current() = saved; }
    halvard::settings::Settings saved;
};

TEST_F(FontStructure, TheTestFontsPassWholeAndTheCffFontsDraw) {
    EXPECT_EQ(problem_of(font_test::read_file(font_test::dejavu_sans)), "");
    const std::vector<uint8_t> microhei = font_test::read_file(font_test::microhei);
    EXPECT_EQ(problem_of(microhei, 0), "");
    EXPECT_EQ(problem_of(microhei, 1), "");
    // The CFF fonts' glyphs, "H" drawn through a global and a local subroutine (the CID
    // font's from its font DICT), come out of stb_truetype's CFF reader.
    for (const std::string& cff : {font_test::tiny_cff_path(), font_test::tiny_cff_path("tiny_cff_cid.otf")}) {
        SCOPED_TRACE(cff);
        EXPECT_EQ(problem_of(font_test::read_file(cff)), "");
        halvard::settings::current().font = cff;
        FontSet fonts(FallbackSources{{}, false});
        EXPECT_EQ(fonts.active_name(), "Tiny CFF");
        for (unsigned code : {unsigned{'H'}, unsigned{'g'}, 0x3042u, 0x88C5u}) {
            const GlyphMetrics m = fonts.metrics(code);
            EXPECT_TRUE(m.found && m.width > 0 && m.height > 0) << code;
            const GlyphBitmap b = fonts.render(code, 0, 0);
            EXPECT_NE(std::count_if(b.pixels.begin(), b.pixels.end(), [](uint8_t v) { return v > 128; }), 0) << code;
        }
    }
    // Two faces of one name: the catalog lists it once.
    EXPECT_EQ(listed(fs::path(font_test::tiny_cff_path()).parent_path().string()),
              std::vector<std::string>{"Tiny CFF"});
}

// A load whose result nobody will use gives up between glyphs and parses nothing.
TEST_F(FontStructure, AStopEndsTheCheckBetweenGlyphsAndNothingIsParsed) {
    for (const std::string& path : {font_test::microhei, font_test::tiny_cff_path()}) {
        SCOPED_TRACE(path);
        const std::vector<uint8_t> bytes = font_test::read_file(path);
        const uint64_t offset = static_cast<uint64_t>(face_offset(bytes, 0));
        int asked = 0;
        const CheckStop second_ask = [&asked] { return ++asked == 2; };
        EXPECT_EQ(face_structure_problem(bytes, offset, second_ask), check_stopped);
        EXPECT_EQ(asked, 2);  // asked again after the first glyph, and gave up at once
        EXPECT_EQ(face_structure_problem(bytes, offset, [] { return false; }), "");

        const CheckStop stopped = [] { return true; };
        stbtt_fontinfo font{};
        EXPECT_FALSE(init_face(font, bytes, 0, stopped));
        std::string problem;
        EXPECT_EQ(load_face(path, 0, problem, stopped), nullptr);
        EXPECT_EQ(problem, path + ": " + check_stopped);
    }
}

// A font state destroyed while its first load runs (as at exit) ends that load: it prints
// the whole line of a finished load or nothing, never a missing font, and the faces it
// dropped load whole the next time.
TEST_F(FontStructure, DestroyedWhileItsFirstLoadRunsTheLoadGivesUpAndLeavesNothingHalfDone) {
    halvard::settings::current().font = font_test::dejavu_sans;
    for (int round = 0; round < 8; ++round) {
        testing::internal::CaptureStdout();
        {
            FontSet fonts(FallbackSources{{font_test::microhei}, false});
            fonts.start_loading();
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_THAT(out, testing::Not(testing::HasSubstr("[font]"))) << out;
        if (!out.empty()) {
            EXPECT_THAT(out, testing::StartsWith("Fonts: game text from DejaVu Sans")) << out;
        }
    }
    FontSet fonts(FallbackSources{{font_test::microhei}, false});
    fonts.start_loading();
    EXPECT_EQ(fonts.active_name(), "DejaVu Sans");
    EXPECT_EQ(fonts.fallback_name(), "WenQuanYi Micro Hei");
    EXPECT_EQ(fonts.problem(), "");
}

TEST_F(FontStructure, CodesPastUnicodeNeverReachTheGlyphLookup) {
    test_support::TempFolder folder;
    const fs::path path = folder.path() / "bytes.ttf";
    font_test::write_file(path, font_test::byte_cmap_font());
    halvard::settings::current().font = path.string();
    FontSet fonts(FallbackSources{{}, false});
    ASSERT_EQ(fonts.problem(), "");
    EXPECT_TRUE(fonts.metrics('A').found);
    // A guest's character code is 32 bits: above INT_MAX it would index the byte table backwards.
    for (unsigned code : {0x110000u, 0x80000000u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(fonts.metrics(code).found) << code;
        EXPECT_TRUE(fonts.render(code, 0, 0).pixels.empty()) << code;
    }
}

TEST_F(FontStructure, EveryHostileFontIsRefusedAtLoadAndByTheCatalogAndTheNextFontDraws) {
    for (const font_test::HostileFont& font : font_test::hostile_fonts()) {
        SCOPED_TRACE(font.name);
        test_support::TempFolder folder;
        const std::string path = (folder.path() / (font.name + fs::path(font.base).extension().string())).string();
        font_test::write_file(path, font.bytes);

        EXPECT_THAT(problem_of(font.bytes), testing::HasSubstr(font.problem));
        std::string problem;
        EXPECT_EQ(load_face(path, 0, problem), nullptr);
        EXPECT_EQ(problem, path + " is not a TrueType or OpenType font stb_truetype can read");
        EXPECT_THAT(listed(folder.path().string()), testing::IsEmpty());

        // Chosen as the game's font, it gives way to the fallback, which draws.
        halvard::settings::current().font = path;
        FontSet fonts(FallbackSources{{font_test::dejavu_sans}, false});
        EXPECT_EQ(fonts.problem(), problem);
        EXPECT_EQ(fonts.active_name(), "DejaVu Sans");
        EXPECT_GT(fonts.metrics('A').width, 0);
        // Loaded on the worker that registration starts, it is refused the same way.
        FontSet started(FallbackSources{{font_test::dejavu_sans}, false});
        started.start_loading();
        EXPECT_EQ(started.problem(), problem);
        EXPECT_EQ(started.active_name(), "DejaVu Sans");
        EXPECT_GT(started.metrics('A').width, 0);
    }
    // The same folder with the font each one was made from lists it.
    for (const std::string& base : {font_test::dejavu_sans, font_test::tiny_cff_path()}) {
        test_support::TempFolder folder;
        font_test::write_file(folder.path() / fs::path(base).filename(), font_test::read_file(base));
        EXPECT_EQ(listed(folder.path().string()).size(), 1u) << base;
    }
}

}  // namespace
