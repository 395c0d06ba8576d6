// Single-thread throughput of vertex and texture decoding, beside this machine's memcpy
// bandwidth measured the same way. Prints its figures; asserts nothing.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bench/support/command_line.h"
#include "kit/gpu/texture_decoder.h"
#include "kit/gpu/texture_snapshot.h"
#include "kit/gpu/vertex_decoder.h"
#include "runtime/guest_memory.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMinSeconds = 0.4;
// Every timed body stores one result here; because the write is volatile, the compiler can't
// discard the work as unused.
volatile uint32_t sink;

// Runs `work` (which handles `bytes` input bytes) until kMinSeconds have passed; answers
// seconds per run.
template <typename Work>
double time_runs(Work&& work) {
    work();  // warm caches and buffers
    uint64_t runs = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    // The test comes after the work, so at least one timed run always happens and the division
    // below never sees zero runs. A run longer than 0.4 s is simply timed once.
    do {
        work();
        ++runs;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < kMinSeconds);
    return elapsed / static_cast<double>(runs);
}

void memcpy_bandwidth() {
    for (size_t size : {size_t{256} << 10, size_t{64} << 20}) {
        // Filling both vectors touches their pages here, so first-use page faults stay out of the
        // timing.
        std::vector<uint8_t> from(size, 1), to(size);
        const double seconds = time_runs([&] {
            std::memcpy(to.data(), from.data(), size);
            sink = to[size / 2];
        });
        std::printf("memcpy %6zu KiB: %8.0f MB/s\n", size >> 10, static_cast<double>(size) / seconds / 1e6);
    }
}

struct VertexCase {
    const char* name;
    uint32_t type;
};

void vertex_throughput(corvane::GuestMemory& memory) {
    constexpr uint32_t kAddress = 0x08400000;
    constexpr uint32_t kCount = 4096;
    const uint32_t through = 1u << 23;
    // The type word packs a small code for each component: texture coordinates in bits 0-1, colour
    // from bit 2, normal from bit 5, position from bit 7, weight format from bit 9, and the weight
    // count less one from bit 14, so 3u << 14 means four weights. A component left at zero is
    // absent.
    const VertexCase cases[] = {
        {"sprite: 16-bit uv, 16-bit pos, through", 2u | (2u << 7) | through},
        {"16-bit uv, 5650 colour, 16-bit pos", 2u | (4u << 2) | (2u << 7)},
        {"16-bit uv, 8888 colour, 16-bit pos, through", 2u | (7u << 2) | (2u << 7) | through},
        {"8-bit uv, 8-bit normal, 16-bit pos", 1u | (1u << 5) | (2u << 7)},
        {"16-bit uv, 16-bit normal, 16-bit pos", 2u | (2u << 5) | (2u << 7)},
        {"float uv, 8888 colour, float pos", 3u | (7u << 2) | (3u << 7)},
        {"float uv, float normal, float pos", 3u | (3u << 5) | (3u << 7)},
        {"skinned: 4 8-bit weights, 16-bit uv, 8-bit normal, 16-bit pos",
         (1u << 9) | (3u << 14) | 2u | (1u << 5) | (2u << 7)},
    };
    // The fixed seed gives every execution the same input. The mask clears the top two bits of
    // each byte, so a word read as a float is never negative and is at most 0x3F3F3F3F, about
    // 0.747; infinities and NaNs can't occur.
    std::mt19937 rng(1);
    for (uint32_t i = 0; i < 0x100000; i += 4)
        memory.store32(kAddress + i, rng() & 0x3F3F3F3F);  // finite floats, small integers
    float bones[96];
    // 96 floats are eight bones of 12 values each, every value from 0 to 1.998.
    for (float& b : bones)
        b = static_cast<float>(rng() % 1000) / 500.0f;
    std::vector<halvard::gpu::Vertex> out;
    std::printf("\nvertex decoding, %u vertices a call:\n", kCount);
    for (const auto& c : cases) {
        // The rate counts encoded input bytes, which sets it beside the memcpy figures. At 16
        // bytes a vertex, one call reads 65536 bytes.
        const uint32_t stride = halvard::gpu::vertex_format(c.type).size;
        const double seconds = time_runs([&] {
            halvard::gpu::decode_vertices(memory, kAddress, c.type, kCount, out, bones);
            sink = out[kCount / 2].color;
        });
        const double bytes = static_cast<double>(stride) * kCount;
        std::printf("  %-62s %2u B  %7.0f MB/s  %6.1f M vertices/s\n", c.name, stride, bytes / seconds / 1e6,
                    kCount / seconds / 1e6);
    }
}

void texture_throughput(corvane::GuestMemory& memory) {
    constexpr uint32_t kTexture = 0x08800000;
    constexpr uint32_t kClut = 0x08700000;
    std::mt19937 rng(2);
    // 1 MiB covers the largest case, 256 x 256 texels of 4 bytes, which is 256 KiB.
    for (uint32_t i = 0; i < 0x100000; i += 4)
        memory.store32(kTexture + i, rng());
    for (uint32_t i = 0; i < 2048; i += 4)
        memory.store32(kClut + i, rng());
    const char* names[] = {"5650", "5551", "4444", "8888", "CLUT4", "CLUT8", "CLUT16", "CLUT32", "DXT1", "DXT3", "DXT5"};
    std::vector<uint32_t> out;
    std::printf("\ntexture decoding, 256 x 256:                      decode_texture            decode_snapshot\n");
    for (uint8_t format = 0; format <= 10; ++format) {
        // Formats 0 to 7 are timed linear and then swizzled; the DXT formats, 8 to 10, run once as
        // linear.
        for (uint8_t swizzled = 0; swizzled < (format < 8 ? 2 : 1); ++swizzled) {
            halvard::gpu::TextureState s;
            s.address = kTexture;
            s.width = 256;
            s.height = 256;
            s.buffer_width = 256;
            s.format = format;
            s.swizzled = swizzled;
            s.clut_address = kClut;
            s.clut_format = format == 4 ? 2 : 3;
            // The mask allows 256 palette entries; at 4 bytes each they take 1024 of the 2048
            // bytes filled at kClut.
            s.clut_mask = 0xFF;
            // Formats differ in bytes but not in texels: CLUT4 reads 32 KiB where 8888 reads 256
            // KiB for the same 65536 texels. Compare formats by texels a second, and use MB/s
            // against memcpy.
            const double bytes = static_cast<double>(halvard::gpu::texture_bytes(s));
            const double texels = 256.0 * 256.0;
            const double seconds = time_runs([&] {
                halvard::gpu::decode_texture(memory, s, out);
                sink = out[1000];
            });
            std::printf("  %-6s %-9s %7.0f KiB  %7.0f MB/s %6.0f M texels/s", names[format],
                        swizzled ? "swizzled" : "linear", bytes / 1024, bytes / seconds / 1e6, texels / seconds / 1e6);
            if (format < 8) {
                halvard::gpu::TextureSnapshot snapshot;
                halvard::gpu::snapshot_texture(memory, s, snapshot);
                // An untouched copy taken before timing, so every run can start from the same
                // snapshot bytes.
                const std::vector<uint8_t> texels_copy = snapshot.texels;
                // Restoring the swizzled bytes is part of each run; the copy is small beside a decode.
                const double snap_seconds = time_runs([&] {
                    // Linear textures are refilled too, so both layouts carry the same extra cost.
                    std::memcpy(snapshot.texels.data(), texels_copy.data(), texels_copy.size());
                    halvard::gpu::decode_snapshot(snapshot, out);
                    sink = out[1000];
                });
                std::printf("  %7.0f MB/s %6.0f M texels/s", bytes / snap_seconds / 1e6, texels / snap_seconds / 1e6);
            }
            std::printf("\n");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_ge_decode",
         "Single-thread throughput of vertex and texture decoding beside this machine's memcpy bandwidth."});
    corvane::GuestMemory memory(32 * 1024 * 1024);
    memcpy_bandwidth();
    vertex_throughput(memory);
    texture_throughput(memory);
    return 0;
}
