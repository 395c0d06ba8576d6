// Full-scale sound through the audio sink and SDL's disk driver, with a writer that stalls
// now and then as a loaded run does, so the sink's rate control slows and restores the
// device while SDL resamples. For square waves and sines, at device rates of 44100 and
// 48000 Hz, prints the lates, the lowest ratio the stream reached, the output peak and the
// samples at the 16-bit limits (clipped); the goal is no clipped sample. Asserts nothing of
// the figures, but ends with 1 when a case played no sound at all.
//
//   bench_audio_peaks [seconds per case, default 6]

#include <SDL3/SDL.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/command_line.h"
#include "kit/audio/audio_sink.h"
#include "kit/settings/env.h"

namespace {

namespace fs = std::filesystem;
using halvard::audio::AudioSink;

constexpr size_t kBlock = 1024;
constexpr double kPi = 3.14159265358979323846;

struct Figures {
    uint64_t lates = 0;
    float lowest_ratio = 1.0f;
    int peak = 0;
    uint64_t clipped = 0;
    uint64_t samples = 0;
};

// Full scale: a square wave of a period in frames, a sine of a frequency, or random
// full-scale samples (the resampler's worst input: every pattern of signs comes by).
struct Wave {
    const char* name;
    enum { square, sine, noise } kind;
    double period_or_hertz;
    int16_t at(uint64_t i) const {
        switch (kind) {
        case square:
            return std::fmod(double(i), period_or_hertz) < period_or_hertz / 2 ? 32767 : -32768;
        case sine:
            return static_cast<int16_t>(
                std::lround(32767.0 * std::sin(2.0 * kPi * period_or_hertz * double(i) / 44100.0)));
        default: {
            uint64_t x = i * 0x9E3779B97F4A7C15ull;  // splitmix64
            x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
            x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
            return (x ^ (x >> 31)) & 1 ? 32767 : -32768;
        }
        }
    }
};

Figures run_case(const Wave& w, int rate, double seconds, const fs::path& out) {
    SDL_SetHintWithPriority(SDL_HINT_AUDIO_DISK_OUTPUT_FILE, out.string().c_str(), SDL_HINT_OVERRIDE);
    fs::remove(out);  // the case before's file must not count for this one
    Figures f;
    {
        // The physical device opened first at the rate asked for: the sink's stream then
        // shares it and SDL converts 44100 Hz to that rate, as on a 48000 Hz sound card.
        const SDL_AudioSpec device_spec{SDL_AUDIO_S16LE, 2, rate};
        SDL_InitSubSystem(SDL_INIT_AUDIO);
        const SDL_AudioDeviceID device = SDL_OpenAudioDevice(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &device_spec);
        AudioSink sink;
        sink.initialize();
        if (!sink.has_device()) {
            std::fprintf(stderr, "bench_audio_peaks: the audio sink opened no device on SDL's disk driver: %s\n",
                         SDL_GetError());
            fs::remove_all(out.parent_path());
            std::exit(1);
        }
        const uint64_t total = uint64_t(seconds * 44100.0);
        std::vector<int16_t> block(2 * kBlock);
        uint64_t position = 0, made = 0;
        size_t blocks = 0;
        while (made < total) {
            const uint64_t read = sink.core().read_position();
            if (position > read + 3072) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            for (size_t i = 0; i < kBlock; ++i)
                block[2 * i] = block[2 * i + 1] = w.at(made + i);
            sink.mix(position, block.data(), kBlock, 0x8000, 0x8000);
            made += kBlock;
            f.lowest_ratio = std::min(f.lowest_ratio, sink.core().ratio());
            // Every 24th block the writer stalls for 50 ms: its lead falls under 2048 frames.
            if (++blocks % 24 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Let the device play out what is queued.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        f.lates = sink.core().totals().lates;
        sink.shutdown();
        SDL_CloseAudioDevice(device);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    std::ifstream in(out, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    f.samples = bytes.size() / 2;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        int16_t s;
        std::memcpy(&s, &bytes[i], 2);
        f.peak = std::max(f.peak, std::abs(int(s)));
        f.clipped += s == 32767 || s == -32768;
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_audio_peaks [seconds per case, default 6]",
         "Full-scale waves through the audio sink and SDL's disk driver at 44100 and 48000 Hz: lates, lowest ratio, "
         "output peak and clipped samples.", 1});
    const double seconds = argc > 1 ? std::atof(argv[1]) : 6.0;
    const fs::path folder = fs::temp_directory_path() / ("bench_audio_peaks." + std::to_string(::getpid()));
    fs::create_directories(folder / "data");
    setenv("SKELDA_DATA_DIR", (folder / "data").string().c_str(), 1);
    // What is measured is the disk driver's file of what the sink played: neither the caller's
    // SDL_AUDIO_DRIVER (the tests' "dummy" writes nothing) nor its audio switches may change it.
    SDL_SetHintWithPriority(SDL_HINT_AUDIO_DRIVER, "disk", SDL_HINT_OVERRIDE);
    unsetenv(halvard::env_name("NO_AUDIO").c_str());
    unsetenv(halvard::env_name("AUDIO_SNAP").c_str());
    const Wave waves[] = {
        {"square 689 Hz", Wave::square, 64},  {"square 5.5 kHz", Wave::square, 8},
        {"square 11 kHz", Wave::square, 4},   {"square period 3", Wave::square, 3},
        {"sine 1 kHz", Wave::sine, 1000.0},   {"sine 10 kHz", Wave::sine, 10000.0},
        {"random signs", Wave::noise, 0},
    };
    std::printf("%-15s %6s %6s %7s %6s %8s %10s\n", "wave", "rate", "lates", "lowest", "peak", "clipped", "samples");
    int worst = 0;
    int silent_cases = 0;
    for (const Wave& w : waves) {
        for (const int rate : {44100, 48000}) {
            const Figures f = run_case(w, rate, seconds, folder / "out.raw");
            worst = std::max(worst, f.peak);
            silent_cases += f.samples == 0 || f.peak == 0;
            std::printf("%-15s %6d %6llu %7.4f %6d %8llu %10llu\n", w.name, rate, (unsigned long long)f.lates,
                        double(f.lowest_ratio), f.peak, (unsigned long long)f.clipped,
                        (unsigned long long)f.samples);
            std::fflush(stdout);
        }
    }
    std::printf("worst peak %d of 32767 (input peak 32767)\n", worst);
    fs::remove_all(folder);
    if (silent_cases > 0) {
        std::fprintf(stderr, "bench_audio_peaks: %d of the cases played no sound into SDL's disk driver's file, "
                             "so these figures measure nothing\n", silent_cases);
        return 1;
    }
    return 0;
}
