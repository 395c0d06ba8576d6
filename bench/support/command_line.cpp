/*
 * Screens a benchmark's argv in two steps: one pass over the words returns or ends the process,
 * then numeric arguments are parsed by position. The position is a raw argv index, which equals
 * the plain argument's number because the first pass lets no option through.
 */
#include "bench/support/command_line.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bench {

void take_command_line(int argc, char** argv, const Usage& usage) {
    const std::string synopsis = usage.synopsis;
    // Without a space in the synopsis, find gives npos and the whole string becomes the name.
    const std::string name = synopsis.substr(0, synopsis.find(' '));
    int plain = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-h" || word == "--help") {
            std::printf("usage: %s\n%s\n", usage.synopsis, usage.description);
            std::exit(0);
        }
        // A lone "-" counts as a plain argument, while "-5" is refused as an option.
        if (word.size() > 1 && word[0] == '-') {
            std::fprintf(stderr, "%s: unknown option %s (%s --help shows what it takes)\n", name.c_str(),
                         word.c_str(), name.c_str());
            std::exit(2);
        }
        if (++plain > usage.arguments) {
            if (usage.arguments == 0)
                std::fprintf(stderr, "%s takes no arguments; %s is one too many\n", name.c_str(), word.c_str());
            else
                std::fprintf(stderr, "%s: unexpected argument %s (usage: %s)\n", name.c_str(), word.c_str(),
                             usage.synopsis);
            std::exit(2);
        }
    }
}

unsigned long long count_argument(int argc, char** argv, int index, unsigned long long fallback) {
    if (index >= argc) return fallback;
    const char* text = argv[index];
    const char* end = text + std::strlen(text);
    unsigned long long value = 0;
    const auto [stop, error] = std::from_chars(text, end, value);
    // "12k" parses as 12 but stops at the k; a value too large for the type sets error.
    if (stop == text || stop != end || error != std::errc() || value == 0) {
        std::fprintf(stderr, "%s: argument %d takes a whole number above 0, not \"%s\"\n", argv[0], index, text);
        std::exit(2);
    }
    return value;
}

}  // namespace bench
