// Glyph measuring and drawing for the game's text cell: microseconds per
// uncached glyph (metrics and render) for ASCII in DejaVu Sans and for kanji in
// WenQuanYi Micro Hei, per cached render, and the time of one catalog scan of
// /usr/share/fonts. Goals: at most 20 us uncached and 1 us cached.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/command_line.h"
#include "kit/fonts/font_catalog.h"
#include "kit/fonts/font_faces.h"
#include "kit/settings/settings.h"

namespace {

using Clock = std::chrono::steady_clock;
using halvard::fonts::FontSet;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Figures {
    double uncached = 0;
    double cached = 0;
};

// Rounds of: a reload (untimed), then metrics and render of every code at one
// subpixel offset (uncached), then the same renders again (cached).
Figures measure(const std::string& font, const std::vector<unsigned>& codes, int rounds) {
    halvard::settings::current().font = font;
    FontSet fonts(halvard::fonts::FallbackSources{{}, false});
    fonts.ready();
    Figures f;
    uint64_t sink = 0;
    Clock::duration uncached{}, cached{};
    for (int round = 0; round < rounds; ++round) {
        fonts.reload();
        const float x = static_cast<float>(round % 64) / 64.0f;
        const Clock::time_point a = Clock::now();
        for (unsigned code : codes) {
            sink += static_cast<uint64_t>(fonts.metrics(code).width);
            sink += fonts.render(code, x, 0.25f).pixels.size();
        }
        const Clock::time_point b = Clock::now();
        for (unsigned code : codes) sink += fonts.render(code, x, 0.25f).pixels.size();
        const Clock::time_point c = Clock::now();
        uncached += b - a;
        cached += c - b;
    }
    const double glyphs = static_cast<double>(codes.size()) * rounds;
    f.uncached = micros(uncached) / glyphs;
    f.cached = micros(cached) / glyphs;
    if (sink == 0) std::fprintf(stderr, "nothing was drawn\n");
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_fonts",
         "Microseconds a glyph measured and drawn, uncached and cached, and the time of one font catalog scan."});
    const std::filesystem::path data =
        std::filesystem::temp_directory_path() / ("bench-fonts-" + std::to_string(getpid()));
    std::filesystem::create_directories(data);
    ::setenv("SKELDA_DATA_DIR", data.c_str(), 1);

    std::vector<unsigned> ascii;
    for (unsigned c = 0x21; c <= 0x7E; ++c) ascii.push_back(c);
    std::vector<unsigned> kanji;
    for (unsigned c = 0x4E00; c < 0x9FA0; c += 199) kanji.push_back(c);

    // The font lines of every reload go to the console otherwise.
    std::ostringstream quiet;
    std::streambuf* console = std::cout.rdbuf(quiet.rdbuf());
    const Figures latin = measure("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", ascii, 40);
    const Figures cjk = measure("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", kanji, 40);
    const Clock::time_point a = Clock::now();
    const std::vector<halvard::fonts::CatalogEntry> entries = halvard::fonts::scan_catalog({{"/usr/share/fonts", false}});
    const Clock::time_point b = Clock::now();
    std::cout.rdbuf(console);

    std::printf("fonts: ASCII in DejaVu Sans: %.2f us per uncached glyph (metrics and render), %.3f us per cached render\n",
                latin.uncached, latin.cached);
    std::printf("fonts: kanji in WenQuanYi Micro Hei: %.2f us per uncached glyph (metrics and render), %.3f us per cached render\n",
                cjk.uncached, cjk.cached);
    std::printf("fonts: scan of /usr/share/fonts: %.1f ms, %zu faces listed\n", micros(b - a) / 1000.0, entries.size());
    std::printf("fonts: goals at most 20 us uncached and 1 us cached\n");
    std::filesystem::remove_all(data);
    return 0;
}
