// deps: skelda_game halvard_host
// Typed switch texts: the race-clock file and the lists of SKELDA_POKE_FLOAT,
// SKELDA_TRACE_CALLS and SKELDA_WATCH_WORDS read any text without an exception, and no
// list grows beyond what the text can hold.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "game/test_switch_texts.h"
#include "kit/host/camera_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto clock = halvard::test_hooks::parse_race_clock(text);
    if (clock.frame_times.size() > size / 2 + 1) std::abort();
    // The C string readers stop at the first NUL, as the environment would.
    const std::string c_text(text.c_str());
    if (halvard::probe::parse_poke_floats(c_text).size() > c_text.size() / 3 + 1) std::abort();
    if (halvard::test_hooks::parse_trace_calls(text).size() > size / 2 + 1) std::abort();
    if (halvard::test_hooks::parse_watch_words(c_text).size() > c_text.size() + 1) std::abort();
    return 0;
}
