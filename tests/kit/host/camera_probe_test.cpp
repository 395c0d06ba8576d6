// The guest-memory probes' texts and choices: the poke list, which of several found places
// a poke writes, and the word scan.

#include <gtest/gtest.h>

#include <bit>

#include "kit/host/camera_probe.h"
#include "runtime/guest_memory.h"
#include "tests/support/scoped_env.h"

namespace host_test {
namespace {

using halvard::probe::parse_poke_floats;

// Parsing keeps the entries before the first bad one, so a bad entry costs itself and the rest of
// the list.
TEST(ProbePokeList, EntriesUpToTheFirstThatDoesNotParse) {
    struct Case {
        const char* text;
        std::vector<std::pair<uint32_t, float>> pokes;
    };
    // The ';' case keeps 1.5 because the number itself parses; the list ends at the character that
    // is not a comma. Addresses may be decimal too: 145752064 is 0x08B00000.
    const Case cases[] = {
        {"0x08a00000:1.5,0x08a00004:2", {{0x08a00000, 1.5f}, {0x08a00004, 2.0f}}},
        {"0x08a00000:abc", {}},
        {"0x08a00000", {}},
        {"0x08a00000:1.5;0x08a00004:2", {{0x08a00000, 1.5f}}},
        {"0x08a00000:1.5,zz:2", {{0x08a00000, 1.5f}}},
        {"145752064:-0.25", {{145752064, -0.25f}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        const auto pokes = parse_poke_floats(c.text);
        // Equal sizes have to hold before the loop, which indexes the expected list by the parsed
        // one.
        ASSERT_EQ(pokes.size(), c.pokes.size()) << c.text;
        for (size_t i = 0; i < pokes.size(); ++i) {
            EXPECT_EQ(pokes[i].address, c.pokes[i].first) << c.text;
            EXPECT_EQ(pokes[i].value, c.pokes[i].second) << c.text;
        }
    }
}

// A single match is returned as it is; several need SKELDA_POKE_WHICH, and without a usable choice
// the answer is empty, so nothing is poked.
TEST(ProbeChosenPlaces, WhichDecidesAmongSeveral) {
    const std::vector<uint32_t> three{0x08A10000, 0x08A10010, 0x08A10020};
    EXPECT_EQ(halvard::probe::chosen_places({0x08A10000}, "one"), std::vector<uint32_t>{0x08A10000});
    {
        test_support::ScopedEnv which("SKELDA_POKE_WHICH", nullptr);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(halvard::probe::chosen_places(three, "that float").empty());
        // The second call is refused as well but adds no text: the hint below is expected once for
        // both.
        EXPECT_TRUE(halvard::probe::chosen_places(three, "that float").empty());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[poke] that float matches 3 places; set SKELDA_POKE_WHICH to an index (0-based) to write one of "
                  "them, or to 'all' to write every one, which will also write whatever else holds that value\n");
    }
    {
        test_support::ScopedEnv which("SKELDA_POKE_WHICH", "5");
        testing::internal::CaptureStderr();
        EXPECT_TRUE(halvard::probe::chosen_places(three, "that float").empty());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[poke] SKELDA_POKE_WHICH=5 is past the 3 places that match that float\n");
    }
    {
        test_support::ScopedEnv which("SKELDA_POKE_WHICH", "1");
        EXPECT_EQ(halvard::probe::chosen_places(three, "that float"), std::vector<uint32_t>{0x08A10010});
    }
    test_support::ScopedEnv which("SKELDA_POKE_WHICH", "all");
    testing::internal::CaptureStderr();
    EXPECT_EQ(halvard::probe::chosen_places(three, "that float"), three);
    testing::internal::GetCapturedStderr();
}

// RAM of 0x2000000 bytes starts at 0x08000000 and ends before 0x0A000000, so 0x09FFFFFC is its
// last whole word. The scan has to include both ends and answer in ascending order.
TEST(ProbeScan, FindsEveryWordUpToTheEndOfRam) {
    corvane::GuestMemory memory(0x2000000);
    const uint32_t pattern = std::bit_cast<uint32_t>(2.5f);
    for (uint32_t address : {0x08000000u, 0x08A10010u, 0x09FFFFFCu}) memory.store32(address, pattern);
    EXPECT_EQ(halvard::probe::find_words(memory, pattern),
              (std::vector<uint32_t>{0x08000000u, 0x08A10010u, 0x09FFFFFCu}));
}

}  // namespace
}  // namespace host_test
