// make_test_movie OUTPUT [--frames N] [--size WxH] [--colours Y,Cb,Cr;...] [--noise]
//   [--yuv422] [--full-range] [--no-delimiters] [--audio-frames N] [--bit-rate BPS]
// Writes a small PSMF movie for tests and the guest disc.

#include <charconv>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tools/make_test_movie/test_movie.h"

namespace {

const char* const kUsage =
    "usage: make_test_movie OUTPUT [--frames N] [--size WxH] [--colours Y,Cb,Cr;...] [--noise] [--yuv422]\n"
    "       [--full-range] [--no-delimiters] [--audio-frames N] [--bit-rate BPS]\n"
    "Writes a small PSMF movie (H.264 video, made-up audio frames) for tests and the guest disc.\n";

// A whole decimal number that fits 32 bits, or a sentence naming the option and what it was given.
uint32_t number(const std::string& option, std::string_view text) {
    uint32_t value = 0;
    // For an unsigned target, from_chars takes neither a sign nor leading spaces, and it reports
    // an out-of-range error for a value such as 4294967296. The test of end refuses trailing
    // characters, so "12a" fails instead of reading as 12.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument("make_test_movie: " + option + " takes whole numbers, not \"" + std::string(text) + "\"");
    return value;
}

// The n-th of the numbers a value holds between its separators ("16x16", "Y,Cb,Cr").
std::string_view field(std::string_view text, char separator, int n) {
    // Each pass cuts off one leading field: with n = 1, "16x272" becomes "272". When the
    // separators run out the text turns empty and stays so, and number() then refuses it, which is
    // how "--size 480" is reported.
    for (; n > 0; --n) {
        const size_t at = text.find(separator);
        text = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
    }
    // Without another separator, find gives npos and substr keeps the whole rest.
    return text.substr(0, text.find(separator));
}

// Checks the range before narrowing; otherwise 256 would wrap round to 0.
uint8_t byte(const std::string& option, std::string_view text) {
    const uint32_t value = number(option, text);
    if (value > 255) throw std::invalid_argument("make_test_movie: " + option + " takes values from 0 to 255");
    return static_cast<uint8_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        test_movie::MovieSpec spec;
        const char* output = nullptr;
        for (int i = 1; i < argc; ++i) {
            const std::string option = argv[i];
            // Captures i by reference and moves it past the value, so the loop does not read that
            // word again as an option. The word is taken as it stands, even if it begins with a
            // dash.
            auto value = [&]() -> std::string {
                if (i + 1 >= argc)
                    throw std::invalid_argument("make_test_movie: " + option + " needs a value");
                return argv[++i];
            };
            if (option == "-h" || option == "--help") {
                std::fputs(kUsage, stdout);
                return 0;
            } else if (option.size() < 2 || option[0] != '-') {
                if (output) {
                    std::fprintf(stderr, "make_test_movie: unexpected argument %s\n%s", argv[i], kUsage);
                    return 2;
                }
                output = argv[i];
            } else if (option == "--frames") {
                spec.frames = number(option, value());
            } else if (option == "--size") {
                // Held in a named string because field() returns views into it.
                const std::string v = value();
                spec.width = number(option, field(v, 'x', 0));
                spec.height = number(option, field(v, 'x', 1));
            } else if (option == "--colours") {
                // Drops the default colours, so the list given replaces them; an empty list leaves
                // moving noise.
                spec.colours.clear();
                const std::string v = value();
                // For "81,90,240;145,54,34" the first entry ends at 9 and the next starts at 10.
                // The last entry ends at the string's size, so at becomes size + 1 and the loop
                // stops. One trailing semicolon does no harm, but an empty entry between two
                // semicolons fails in number().
                for (size_t at = 0; at < v.size();) {
                    const size_t end = std::min(v.find(';', at), v.size());
                    const std::string one = v.substr(at, end - at);
                    spec.colours.push_back({byte(option, field(one, ',', 0)), byte(option, field(one, ',', 1)),
                                            byte(option, field(one, ',', 2))});
                    at = end + 1;
                }
            } else if (option == "--noise") {
                // An empty list selects noise, so of --noise and --colours the later one on the
                // command line wins.
                spec.colours.clear();
            } else if (option == "--yuv422") {
                spec.yuv422 = true;
            } else if (option == "--full-range") {
                spec.full_range = true;
            } else if (option == "--no-delimiters") {
                spec.delimiters = false;
            } else if (option == "--audio-frames") {
                spec.audio_frames = number(option, value());
            } else if (option == "--bit-rate") {
                spec.bit_rate = number(option, value());
            } else {
                std::fprintf(stderr, "make_test_movie: unknown option %s\n%s", argv[i], kUsage);
                return 2;
            }
        }
        if (!output) {
            std::fprintf(stderr, "make_test_movie: no OUTPUT file named\n%s", kUsage);
            return 2;
        }
        // The whole movie is built in memory first, so a refused setting leaves the output path
        // untouched.
        const test_movie::Movie movie = test_movie::make_movie(spec);
        test_movie::write_movie_file(output, movie.file);
        std::printf("make_test_movie: %s: %zu bytes, %zu video units, %zu audio frames\n", output, movie.file.size(),
                    movie.video.size(), movie.audio.size());
        return 0;
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "%s\n%s", error.what(), kUsage);
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
