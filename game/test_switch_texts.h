#pragma once
// The texts of the test switches, read into values: the race-clock file and the lists
// of SKELDA_TRACE_CALLS, SKELDA_WATCH_WORDS and SKELDA_POKE_FLOAT. Pure functions over
// the text, so they can be tested and fuzzed alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvard::test_hooks {

struct RaceClockFile {
    std::optional<uint32_t> team_seed;
    std::optional<uint32_t> race_seed;
    std::vector<uint64_t> frame_times;
    std::optional<bool> unlocked;
};
RaceClockFile parse_race_clock(std::string_view text);

struct TracedCall {
    std::string module;
    uint32_t nid = 0;
    std::string label;  // module ":" the text after the colon
    std::string item;   // the item as written
};
// Items without a colon and empty items are skipped.
std::vector<TracedCall> parse_trace_calls(std::string_view text);

// Hexadecimal addresses separated by commas; parsing stops at the first that is none.
std::vector<uint32_t> parse_watch_words(std::string_view text);

}  // namespace halvard::test_hooks
