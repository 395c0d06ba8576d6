/*
 * Builds small PARAM.SFO images in memory and compares the map from param_sfo_texts with the
 * expected texts. One test reads a well-formed file of mixed entries. The other damages copies of
 * one good file at fixed byte offsets, which hold only for the layout write_param_sfo produces.
 */
#include "kit/install/param_sfo_texts.h"

#include "param_sfo_writer.h"

#include <gtest/gtest.h>

namespace {

using halvard::install::param_sfo_texts;
using sfo_test::SfoEntry;
using sfo_test::text;
using sfo_test::write_param_sfo;
using Texts = std::map<std::string, std::string>;

void set32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    sfo_test::put(b, at, v, 4);
}

TEST(ParamSfoTexts, TakesUtf8TextsCutAtTheirFirstNul) {
    const auto file = write_param_sfo({
        {"DISC_ID", std::string("ZKXQ40271\0\0\0\0", 13)},
        {"TITLE", text("Glidewake Skelda")},
        {"PARENTAL_LEVEL", std::string("\x05\0\0\0", 4), 0x0404},
        {"RAW", "no terminator"},
        {"BINARY_ID", text("ZKXQ40271"), 0x0004},
        {"TITLE", text("Later wins")},
    });
    // PARENTAL_LEVEL and BINARY_ID are absent because their formats are not 0x0204; RAW has no
    // NUL, so its stored length ends it.
    EXPECT_EQ(param_sfo_texts(file), (Texts{{"DISC_ID", "ZKXQ40271"}, {"RAW", "no terminator"}, {"TITLE", "Later wins"}}));
}

TEST(ParamSfoTexts, SkipsWhatLiesOutsideTheFile) {
    const auto good = write_param_sfo({{"DISC_ID", text("ZKXQ40271")}, {"TITLE", text("Title")}});
    struct Case {
        const char* what;
        void (*change)(std::vector<uint8_t>&);
        Texts expected;
    };
    // Two entries put the index records at 20 and 36, the key table at 52 and the data at 68. So
    // 20 + 4 is DISC_ID's length, 36 + 12 is TITLE's data offset, and 40 bytes leave no key table
    // even for the intact first record.
    const Case cases[] = {
        {"too short", [](std::vector<uint8_t>& b) { b.resize(19); }, {}},
        {"wrong magic", [](std::vector<uint8_t>& b) { b[1] = 'X'; }, {}},
        {"count beyond the file stops the walk",
         [](std::vector<uint8_t>& b) { set32(b, 16, 0xFFFFFFFF); }, {{"DISC_ID", "ZKXQ40271"}, {"TITLE", "Title"}}},
        {"key offset wrapping past the file",
         [](std::vector<uint8_t>& b) { set32(b, 8, 0xFFFFFFF0); }, {}},
        {"value running past the end", [](std::vector<uint8_t>& b) { set32(b, 20 + 4, 0x10000); },
         {{"TITLE", "Title"}}},
        {"value offset far past the end", [](std::vector<uint8_t>& b) { set32(b, 36 + 12, 0xFFFFFFFF); },
         {{"DISC_ID", "ZKXQ40271"}}},
        {"index cut after the first entry", [](std::vector<uint8_t>& b) { b.resize(40); }, {}},
    };
    for (const Case& c : cases) {
        auto file = good;
        c.change(file);
        EXPECT_EQ(param_sfo_texts(file), c.expected) << c.what;
    }
}

}  // namespace
