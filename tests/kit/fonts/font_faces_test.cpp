// Face loading, the fallback, the font line and the cell measurements.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "font_test_files.h"
#include "kit/fonts/font_faces.h"
#include "kit/settings/settings.h"
#include "tests/support/guest_runtime_test.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace halvard::fonts;
namespace fs = std::filesystem;

// The settings live in a data folder of this test process.
class FontFaces : public ::testing::Test {
protected:
    // The settings are one object for the whole process, so they are saved here and put back in
    // TearDown. Clearing the font and setting weight 1 gives a test the same start whatever ran
    // before it. Tests change the fields before a FontSet loads, since loading is when they are
    // read.
    void SetUp() override {
        test_support::use_data_folder(test_support::process_folder("fonts-tests"));
        saved = halvard::settings::current();
        halvard::settings::current().font.clear();
        halvard::settings::current().weight = 1;
    }
    void TearDown() override { halvard::settings::current() = saved; }

    // Limits the fallback to the listed paths, tried in order. The test without any face relies on
    // an empty list with this flag false giving no fallback at all, whatever fonts the machine
    // has.
    static FallbackSources only(std::vector<std::string> paths) { return {std::move(paths), false}; }
    halvard::settings::Settings saved;
};

// On failure load_face returns null and replaces the problem text; on success it leaves the text
// as it was. The cases separate three stages: opening the file, finding the face index, and
// parsing the face.
TEST_F(FontFaces, LoadFaceNamesWhatIsWrongWithTheFile) {
    test_support::TempFolder folder;
    const fs::path cut = folder.path() / "cut.ttf";
    std::vector<uint8_t> bytes = font_test::read_file(font_test::dejavu_sans);
    // The start of the file survives but table data past byte 20000 is gone. The file still opens
    // and counts as one face, so index 0 gets as far as the parsing check and its message.
    bytes.resize(20000);
    font_test::write_file(cut, bytes);
    const fs::path fifo = folder.path() / "fifo.ttf";
    // Opening a pipe for reading normally blocks until a writer appears. Nothing writes to this
    // one, so a loader that waited would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    font_test::write_file(folder.path() / "empty.ttf", {});

    struct Case {
        std::string path;
        int32_t index;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"/no/such/font.ttf", 0, "cannot open /no/such/font.ttf"},
        {folder.path().string(), 0, "cannot open " + folder.path().string()},
        {fifo.string(), 0, "cannot open " + fifo.string()},
        {(folder.path() / "empty.ttf").string(), 0, "cannot open " + (folder.path() / "empty.ttf").string()},
        {font_test::microhei, 5, font_test::microhei + " has no face 5"},
        {font_test::microhei, -1, font_test::microhei + " has no face -1"},
        {font_test::dejavu_sans, 1, font_test::dejavu_sans + " has no face 1"},
        {cut.string(), 0, cut.string() + " is not a TrueType or OpenType font stb_truetype can read"},
    };
    for (const Case& c : cases) {
        // A preset text shows that the failure replaces the string and does not append to it.
        std::string problem = "before";
        EXPECT_EQ(load_face(c.path, c.index, problem), nullptr) << c.path;
        EXPECT_EQ(problem, c.problem);
    }
    std::string problem = "kept";
    const auto face = load_face(font_test::microhei, 1, problem);
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(problem, "kept");
    EXPECT_EQ(face->index, 1);
    // The value is the path as it was passed in. The face number is held apart in index, not added
    // as the "#1" suffix that the font setting uses.
    EXPECT_EQ(face->value, font_test::microhei);
    EXPECT_FALSE(face->name.empty());
}

TEST_F(FontFaces, PrintsTheFontLineWithTheFallbackForMissingGlyphs) {
    halvard::settings::current().font = font_test::dejavu_sans;
    // The first path does not exist. It has to be skipped so that the next one can become the
    // fallback.
    FontSet fonts(only({"/missing/first.ttc", font_test::microhei}));
    testing::internal::CaptureStdout();
    // The first ready() loads the faces and prints the font line, so the capture has to be open
    // before it.
    EXPECT_TRUE(fonts.ready());
    const std::string out = testing::internal::GetCapturedStdout();
    // The em size is left open because it depends on the face. The baseline is captured so that
    // the printed number can be compared with the one baseline() returns.
    const std::regex line("Fonts: game text from DejaVu Sans \\(" + font_test::dejavu_sans +
                          "\\), [0-9.]+ px em, baseline ([0-9]+); missing glyphs from WenQuanYi Micro Hei\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(out, match, line)) << out;
    EXPECT_EQ(std::stoi(match[1]), fonts.baseline());
    EXPECT_GE(fonts.baseline(), 10);
    EXPECT_LE(fonts.baseline(), 17);
    EXPECT_EQ(fonts.active_name(), "DejaVu Sans");
    EXPECT_EQ(fonts.fallback_name(), "WenQuanYi Micro Hei");
    EXPECT_EQ(fonts.problem(), "");
    // The Japanese character comes from the fallback, the Latin one from the chosen face.
    EXPECT_TRUE(fonts.metrics(0x3042).found);
    EXPECT_TRUE(fonts.metrics('A').found);
}

TEST_F(FontFaces, AChosenFontThatIsTheFallbackLeavesTheFallbackAlone) {
    // The "#0" suffix picks a face inside the collection. It names the same face as the fallback,
    // which could not supply any glyph the chosen face lacks, so the line must not mention missing
    // glyphs.
    halvard::settings::current().font = font_test::microhei + "#0";
    FontSet fonts(only({font_test::microhei}));
    testing::internal::CaptureStdout();
    fonts.ready();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Fonts: game text from WenQuanYi Micro Hei (" + font_test::microhei + "), "), std::string::npos)
        << out;
    EXPECT_EQ(out.find("missing glyphs"), std::string::npos) << out;
}

// The collection has no face 5, so the fallback takes over as the active face. ready() is still
// true, while problem() keeps the reason without the "[font]" prefix and the closing remark.
TEST_F(FontFaces, ABadChosenFontFallsBackAndSaysWhy) {
    halvard::settings::current().font = font_test::microhei + "#5";
    FontSet fonts(only({font_test::dejavu_sans}));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(fonts.ready());
    const std::string out = testing::internal::GetCapturedStdout();
    // Compares the first line with its newline. If nothing was printed, find gives npos, npos + 1
    // is 0, and the empty string fails the comparison.
    EXPECT_EQ(out.substr(0, out.find('\n') + 1),
              "[font] " + font_test::microhei + " has no face 5; using the default font\n");
    EXPECT_EQ(fonts.problem(), font_test::microhei + " has no face 5");
    EXPECT_EQ(fonts.active_name(), "DejaVu Sans");
}

TEST_F(FontFaces, WithNoFaceAtAllEveryCharacterIsBlank) {
    halvard::settings::current().font = "/no/such.ttf";
    FontSet fonts(only({}));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(fonts.ready());
    const GlyphMetrics m = fonts.metrics('A');
    const GlyphBitmap b = fonts.render('A', 0, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // The whole output is compared, which fixes both the order and the number of messages. metrics
    // and render both ask for 'A', yet its line appears once.
    EXPECT_EQ(out,
              "[font] cannot open /no/such.ttf; using the default font\n"
              "[font] no TrueType font found; the game's text stays blank. Choose one in the menu or set "
              "SKELDA_FONT=<path to a .ttf, .otf or .ttc>\n"
              "[font] no font has U+41; it is left blank\n");
    EXPECT_FALSE(m.found);
    EXPECT_EQ(m.width, 0);
    EXPECT_EQ(m.advance, 0);
    EXPECT_TRUE(b.pixels.empty());
    EXPECT_EQ(fonts.active_name(), "");
}

TEST_F(FontFaces, GlyphsFitTheCellWithTheirWeight) {
    halvard::settings::current().font = font_test::dejavu_sans;
    for (uint32_t weight : {0u, 1u, 2u}) {
        halvard::settings::current().weight = weight;
        FontSet fonts(only({font_test::microhei}));
        testing::internal::CaptureStdout();
        std::vector<unsigned> codes;
        for (unsigned c = 0x21; c <= 0x7E; ++c) codes.push_back(c);
        // Kana, dense kanji and a full-width bracket, which put the width limit to the test more
        // than Latin letters do. The space is checked apart below because it has no pixels.
        for (unsigned c : {0x3042u, 0x30A2u, 0x88C5u, 0x9F8Du, 0x5263u, 0x3010u}) codes.push_back(c);
        for (unsigned code : codes) {
            const GlyphMetrics m = fonts.metrics(code);
            ASSERT_TRUE(m.found) << code;
            // The width includes the columns added by thickening, so it must exceed the weight for
            // any of the glyph itself to be left.
            EXPECT_GT(m.width, static_cast<int32_t>(weight)) << code;
            // The glyph before thickening may take 18 columns less the weight: 18, 17 or 16 for
            // weights 0, 1 and 2. The thickened box therefore stays within 18.
            EXPECT_LE(m.width - static_cast<int32_t>(weight), 18 - static_cast<int32_t>(weight)) << code;
            EXPECT_LE(m.height, 20) << code;
            EXPECT_GE(m.left, 1) << code;
            // With left at 1 and the full width of 18, the box ends at 19.
            EXPECT_LE(m.left + m.width, 19) << code;
            // The advance must reach the right edge of the box, or the next character would
            // overlap this one.
            EXPECT_GE(m.advance, static_cast<float>(m.left + m.width)) << code;
            EXPECT_LE(m.top, 16) << code;
            // Top counts rows up from the baseline, so height minus top is what hangs below it. At
            // most 16 rows above and 4 below make up the 20-row limit.
            EXPECT_LE(m.height - m.top, 4) << code << ": the bottom row lies below the cell";
            const GlyphBitmap b = fonts.render(code, 0, 0);
            EXPECT_EQ(b.width * b.height, static_cast<int32_t>(b.pixels.size()));
            // The drawn bitmap may be one column wider than the measured box.
            EXPECT_LE(b.width, m.width + 1) << code;
        }
        // "j" reaches left of its origin: its box starts at or left of column 0.
        EXPECT_EQ(fonts.metrics('j').left, 1);
        // A wide CJK glyph is shrunk to the limit before thickening.
        const GlyphMetrics wide = fonts.metrics(0x88C5);
        // The limit before thickening is 18, 17 or 16 columns, so at least 14 shows that the
        // shrinking stops near the limit and does not go far below it.
        EXPECT_GE(wide.width - static_cast<int32_t>(weight), 14);
        const GlyphMetrics space = fonts.metrics(' ');
        EXPECT_TRUE(space.found);
        EXPECT_EQ(space.width, 0);
        // A space draws nothing but must still move the pen, or words would run together.
        EXPECT_GT(space.advance, 2.0f);
        // GoogleTest allows one stdout capture at a time, so this one is closed before the next
        // weight opens its own.
        testing::internal::GetCapturedStdout();
    }
}

TEST_F(FontFaces, WeightThickensByTheLargestCoverageToTheLeft) {
    halvard::settings::current().font = font_test::dejavu_sans;
    halvard::settings::current().weight = 0;
    FontSet thin(only({}));
    testing::internal::CaptureStdout();
    thin.ready();  // the weight is read when the fonts load
    halvard::settings::current().weight = 2;
    // The first render below loads this set, and by then the weight is 2.
    FontSet thick(only({}));
    // Both sets draw at the same fraction of a pixel. Another offset would change the coverage
    // itself and the columns could not be compared.
    const GlyphBitmap a = thin.render('n', 0.25f, 0.5f);
    const GlyphBitmap b = thick.render('n', 0.25f, 0.5f);
    testing::internal::GetCapturedStdout();
    ASSERT_GT(a.width, 0);
    // 'n' is narrow enough to keep its scale under either weight.
    ASSERT_EQ(thick.metrics('n').width - 2, thin.metrics('n').width) << "the glyph was shrunk";
    ASSERT_EQ(b.width, a.width + 2);
    ASSERT_EQ(b.height, a.height);
    for (int32_t r = 0; r < a.height; ++r)
        for (int32_t c = 0; c < b.width; ++c) {
            // The expected value is the largest thin value in columns c, c-1 and c-2, ignoring
            // columns outside the thin bitmap. A thin row 0, 200, 50 becomes 0, 200, 200, 200, 50.
            uint8_t v = 0;
            for (int32_t k = 0; k <= 2; ++k)
                if (c - k >= 0 && c - k < a.width) v = std::max(v, a.pixels[r * a.width + c - k]);
            ASSERT_EQ(b.pixels[r * b.width + c], v) << r << "," << c;
        }
}

// Offsets count in steps of 1/64 from 0 to 63/64. 0.999 is 63.9 steps and is cut to 63, 1.5 is
// limited to 63, and -0.2 is raised to 0.
TEST_F(FontFaces, SubpixelOffsetsAreTruncatedAndLimited) {
    halvard::settings::current().font = font_test::dejavu_sans;
    FontSet fonts(only({}));
    testing::internal::CaptureStdout();
    // The position is compared as well as the pixels, since an offset could move the box and leave
    // the coverage unchanged.
    auto same = [](const GlyphBitmap& x, const GlyphBitmap& y) {
        return x.pixels == y.pixels && x.width == y.width && x.height == y.height && x.left == y.left &&
               x.top == y.top;
    };
    const GlyphBitmap at63 = fonts.render('R', 63.0f / 64, 0);
    const GlyphBitmap at0 = fonts.render('R', 0, 0);
    // Unless the two ends of the range differ, the comparisons below would prove nothing.
    EXPECT_FALSE(same(at63, at0));
    EXPECT_TRUE(same(fonts.render('R', 0.999f, 0), at63));
    EXPECT_TRUE(same(fonts.render('R', 1.5f, 0), at63));
    EXPECT_TRUE(same(fonts.render('R', -0.2f, 0), at0));
    // NaN compares false with any bound, so it can slip through a simple range check. It has to
    // count as offset 0.
    EXPECT_TRUE(same(fonts.render('R', std::numeric_limits<float>::quiet_NaN(), 0), at0));
    // The vertical offset follows the same limit. 1e30 does not fit an integer, so it must be
    // limited before it is converted.
    EXPECT_TRUE(same(fonts.render('R', 0, 1e30f), fonts.render('R', 0, 63.0f / 64)));
    testing::internal::GetCapturedStdout();
}

// The hook is a plain function with no state of its own, so the count lives here and the test
// resets it.
int hook_calls = 0;
void count_hook() { ++hook_calls; }

TEST_F(FontFaces, ReloadMeasuresAgainAndRunsTheHook) {
    halvard::settings::current().font = font_test::dejavu_sans;
    halvard::settings::current().weight = 0;
    FontSet fonts(only({}));
    fonts.set_reload_hook(count_hook);
    hook_calls = 0;
    testing::internal::CaptureStdout();
    const int32_t before = fonts.metrics('M').width;
    // Read after metrics has loaded the fonts, so that the first load is not part of the
    // difference checked below.
    const uint64_t generation = fonts.generation();
    halvard::settings::current().weight = 2;
    fonts.reload();
    EXPECT_EQ(fonts.generation(), generation + 1);
    EXPECT_EQ(hook_calls, 1);
    // The new weight shows up only if the reload reads the settings again and drops the width
    // measured before. Weight 0 to 2 adds two columns.
    EXPECT_EQ(fonts.metrics('M').width, before + 2);
    testing::internal::GetCapturedStdout();
}

TEST_F(FontFaces, AMissingCharacterIsReportedOnce) {
    halvard::settings::current().font = font_test::dejavu_sans;
    FontSet fonts(only({font_test::microhei}));
    // Loads the fonts before the capture opens, so the first load's output stays out of it.
    fonts.ready();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(fonts.metrics(0xFFFF0).found);
    EXPECT_FALSE(fonts.metrics(0xFFFF0).found);
    fonts.render(0xFFFF0, 0.5f, 0.5f);
    // The memory of reported characters must survive a reload, or the metrics call after it would
    // print the line again.
    fonts.reload();
    fonts.metrics(0xFFFF0);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line = "[font] no font has U+ffff0; it is left blank\n";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    // The first and the last match being the same means one occurrence. The check above is needed
    // too, because two failed searches would also be equal.
    EXPECT_EQ(out.find(line), out.rfind(line)) << out;
}

}  // namespace
