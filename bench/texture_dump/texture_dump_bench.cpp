// The texture dumper's costs: the main thread's dump of a new 256 × 256 texture and of one
// already seen, and how many 256 × 256 PNGs a second the writer puts on disk. Prints its
// figures; asserts nothing.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/command_line.h"
#include "kit/gpu/texture_pack/texture_dumper.h"
#include "runtime/guest_memory.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr uint32_t kTexture = 0x08400000;
constexpr uint32_t kSide = 256;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Figures {
    double new_us = 0, new_median_us = 0, decoded_median_us = 0, burst_us = 0, seen_us = 0, pngs_per_second = 0;
};

Figures measure(const fs::path& root, uint8_t format) {
    corvane::GuestMemory memory{32u << 20};
    halvard::gpu::TextureState texture;
    texture.address = kTexture;
    texture.format = format;
    texture.clut_address = 0x08300000;
    texture.clut_format = 3;
    texture.clut_loaded_bytes = 1024;
    texture.clut_max_bytes = 1024;
    texture.width = texture.height = static_cast<uint16_t>(kSide);
    texture.buffer_width = kSide;
    uint8_t* bytes = memory.raw_pointer(kTexture, kSide * kSide * 4);
    uint8_t* clut = memory.raw_pointer(0x08300000, 1024);
    for (uint32_t i = 0; i < 1024; ++i) clut[i] = static_cast<uint8_t>(i * 7);
    // Texels with some structure, so the PNG encoder has real work.
    std::vector<uint32_t> pixels(kSide * kSide);
    for (uint32_t i = 0; i < kSide * kSide; ++i) {
        pixels[i] = (i % kSide) * 0x010203u ^ (i / kSide) * 0x030201u ^ 0xFF000000u;
        std::memcpy(bytes + i * 4, &pixels[i], 4);
    }
    const halvard::gpu::TexturePackOptions options = halvard::gpu::texture_dump_options();
    uint32_t serial = 0;

    // New textures as a run meets them, the writer keeping up: each call sees new bytes (the
    // first texel counts up), with a pause after it that is not timed.
    double new_total = 0;
    uint64_t new_count = 0;
    std::vector<double> new_samples;
    {
        halvard::gpu::TextureDumper dumper(root / "new");
        for (int i = 0; i < 300; ++i) {
            ++serial;
            std::memcpy(bytes, &serial, 4);
            const auto start = Clock::now();
            dumper.dump(memory, texture, 0, options, pixels.data());
            const double took = seconds_since(start);
            new_total += took;
            new_samples.push_back(took);
            ++new_count;
            // Spun, not slept: a game thread stays on its core between draws.
            const auto pause = Clock::now();
            while (seconds_since(pause) < 0.008) {
            }
        }
    }
    // The same, as the renderer calls it: right after decoding the texture, so the guest bytes and
    // the decoded texels are where the decoder left them (the decode itself is not timed).
    std::vector<double> decoded_samples;
    {
        halvard::gpu::TextureDumper dumper(root / "decoded");
        uint64_t read = 0;
        for (int i = 0; i < 300; ++i) {
            ++serial;
            std::memcpy(bytes, &serial, 4);
            const size_t texel_bytes = format == 3 ? kSide * kSide * 4 : kSide * kSide;
            for (size_t at = 0; at < texel_bytes; at += 64) read += bytes[at];
            for (uint32_t t = 0; t < kSide * kSide; ++t) pixels[t] = (pixels[t] & ~0xFFu) | ((t + serial) & 0xFFu);
            const auto start = Clock::now();
            dumper.dump(memory, texture, 0, options, pixels.data());
            decoded_samples.push_back(seconds_since(start));
            const auto pause = Clock::now();
            while (seconds_since(pause) < 0.008) {
            }
        }
        if (read == 1) std::printf(" ");  // keeps the reads
    }
    // A burst of new textures while the writer is held: every picture lands in fresh memory.
    double burst_total = 0;
    {
        std::mutex gate_mutex;
        std::condition_variable gate;
        bool open = false;
        halvard::gpu::TextureDumper dumper(root / "burst", [&] {
            std::unique_lock lock(gate_mutex);
            gate.wait(lock, [&] { return open; });
        });
        for (int i = 0; i < 250; ++i) {
            ++serial;
            std::memcpy(bytes, &serial, 4);
            const auto start = Clock::now();
            dumper.dump(memory, texture, 0, options, pixels.data());
            burst_total += seconds_since(start);
        }
        {
            std::lock_guard lock(gate_mutex);
            open = true;
        }
        gate.notify_all();
    }

    // A texture already seen.
    double seen_seconds = 0;
    uint64_t seen_count = 0;
    {
        halvard::gpu::TextureDumper dumper(root / "seen");
        dumper.dump(memory, texture, 0, options, pixels.data());
        const auto start = Clock::now();
        for (int i = 0; i < 20000; ++i) dumper.dump(memory, texture, 0, options, pixels.data());
        seen_seconds = seconds_since(start);
        seen_count = 20000;
    }

    // The writer: 257 queued pictures, timed from the gate opening until all are on disk.
    double write_seconds = 0;
    {
        std::mutex gate_mutex;
        std::condition_variable gate;
        bool open = false;
        Clock::time_point start;
        {
            halvard::gpu::TextureDumper dumper(root / "writer", [&] {
                std::unique_lock lock(gate_mutex);
                gate.wait(lock, [&] { return open; });
            });
            for (int i = 0; i < 257; ++i) {
                ++serial;
                std::memcpy(bytes, &serial, 4);
                dumper.dump(memory, texture, 0, options, pixels.data());
            }
            start = Clock::now();
            {
                std::lock_guard lock(gate_mutex);
                open = true;
            }
            gate.notify_all();
        }
        write_seconds = seconds_since(start);
    }
    Figures figures;
    figures.new_us = new_total * 1e6 / static_cast<double>(new_count);
    // The median too: on a busy machine a few calls preempted for milliseconds move the mean.
    std::nth_element(new_samples.begin(), new_samples.begin() + new_samples.size() / 2, new_samples.end());
    figures.new_median_us = new_samples[new_samples.size() / 2] * 1e6;
    std::nth_element(decoded_samples.begin(), decoded_samples.begin() + decoded_samples.size() / 2,
                     decoded_samples.end());
    figures.decoded_median_us = decoded_samples[decoded_samples.size() / 2] * 1e6;
    figures.burst_us = burst_total * 1e6 / 250.0;
    figures.seen_us = seen_seconds * 1e6 / static_cast<double>(seen_count);
    figures.pngs_per_second = 257.0 / write_seconds;
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_texture_dump",
         "The texture dumper's cost on the main thread and PNGs a second written."});
    std::string pattern = (fs::temp_directory_path() / "bench-texture-dump-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    const fs::path root(pattern);
    const struct {
        uint8_t format;
        const char* name;
    } kinds[] = {{5, "CLUT8 (64 KiB of texels)"}, {3, "32-bit (256 KiB of texels)"}};
    for (const auto& kind : kinds) {
        const Figures f = measure(root / std::to_string(kind.format), kind.format);
        std::printf("texture dump, 256x256 %s: main thread %.2f us per new texture met now and then (median %.2f; "
                    "median %.2f right after its decode), %.2f us in a burst, %.2f us per texture already seen; writer %.1f PNGs a second\n",
                    kind.name, f.new_us, f.new_median_us, f.decoded_median_us, f.burst_us, f.seen_us, f.pngs_per_second);
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
