/*
 * Reads the texts of the test switches into plain values. The three parsers share no state and
 * report no errors, so a caller sees a mistake only as a missing or zero value. The first two skip
 * a malformed line or item and go on; the hexadecimal word list stops there and keeps what it has
 * read.
 */
#include "game/test_switch_texts.h"

#include <cstdlib>
#include <sstream>

namespace halvard::test_hooks {

RaceClockFile parse_race_clock(std::string_view text) {
    RaceClockFile file;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key, value;
        // Two words are needed, so blank lines and a lone key are passed over; words after the
        // second are ignored.
        if (!(words >> key >> value) || key[0] == '#') continue;
        // Base 0 goes by the prefix: 0x10 gives 16, 010 gives 8, 10 gives 10, and text that is no
        // number gives 0.
        const uint64_t v = std::strtoull(value.c_str(), nullptr, 0);
        if (key == "team") file.team_seed = static_cast<uint32_t>(v);
        else if (key == "race") file.race_seed = static_cast<uint32_t>(v);
        else if (key == "frame") file.frame_times.push_back(v);
        else if (key == "unlocked") file.unlocked = v != 0;
    }
    return file;
}

std::vector<TracedCall> parse_trace_calls(std::string_view text) {
    std::vector<TracedCall> calls;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string item(text.substr(start, end - start));
        // One past the comma, or past the end of the text after the last item, which is what ends
        // the loop.
        start = end + 1;
        const size_t colon = item.find(':');
        if (item.empty() || colon == std::string::npos) continue;
        TracedCall call;
        call.module = item.substr(0, colon);
        const std::string nid = item.substr(colon + 1);
        call.nid = static_cast<uint32_t>(std::strtoul(nid.c_str(), nullptr, 16));
        call.label = call.module + ":" + nid;
        call.item = item;
        calls.push_back(std::move(call));
    }
    return calls;
}

std::vector<uint32_t> parse_watch_words(std::string_view text) {
    std::vector<uint32_t> words;
    const std::string copy(text);
    const char* p = copy.c_str();
    while (*p != '\0') {
        char* end = nullptr;
        const unsigned long value = std::strtoul(p, &end, 16);
        if (end == p) break;
        words.push_back(static_cast<uint32_t>(value));
        p = end;
        // The comma must follow the digits directly: "10,20 ,30" gives 0x10 and 0x20 only.
        if (*p == ',') ++p;
        else break;
    }
    return words;
}

}  // namespace halvard::test_hooks
