// Texture pack costs on the main thread (keys, lookups) beside a bare XXH64 of the same bytes,
// and PNG decoding per loader. Prints its figures; asserts nothing.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <xxhash.h>
#include <zlib.h>

#include "bench/support/command_line.h"
#include "kit/gpu/texture_pack/png_decode.h"
#include "kit/gpu/texture_pack/texture_pack.h"
#include "runtime/guest_memory.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMinSeconds = 0.4;
// Results are stored here because the compiler may not drop volatile writes, nor the work they
// depend on.
volatile uint64_t sink;

// Returns the mean seconds of one call. The first call is not timed, so one-time costs such as
// cold caches stay out of the mean. The loop then runs at least once and stops after the call that
// passes kMinSeconds: work of 0.3 s is timed twice, 0.6 s over 2 runs.
template <typename Work>
double time_runs(Work&& work) {
    work();
    uint64_t runs = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        work();
        ++runs;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < kMinSeconds);
    return elapsed / static_cast<double>(runs);
}

// PNG stores its integers with the highest byte first: 256 is appended as 00 00 01 00.
void put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Appends one PNG chunk: length, type, data, CRC. The length counts the data alone, while the CRC
// covers type and data, which is why those two are joined in body first. The type must have at
// least four characters; empty data, as for IEND, gives length 0 and a CRC of the type.
void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    put32(out, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// An RGBA picture of gradients with a little noise, like painted textures compress.
std::vector<uint8_t> picture_png(uint32_t side) {
    std::vector<uint8_t> raw;
    // Each row is one filter byte and four bytes a pixel: side 512 gives 2049 bytes a row, 1049088
    // in all.
    raw.reserve(size_t{side} * (side * 4 + 1));
    uint32_t noise = 12345;
    for (uint32_t y = 0; y < side; ++y) {
        raw.push_back(1);  // Sub filter, as encoders choose for such rows
        for (uint32_t x = 0; x < side; ++x) {
            // The seed is fixed and the unsigned product wraps, so a given side yields the same
            // picture in every run.
            noise = noise * 1103515245u + 12345u;
            // Under the Sub filter these bytes are differences from the pixel to the left, so
            // steps of 0 to 3 add up to a ramp that wraps at 256.
            for (int c = 0; c < 4; ++c) raw.push_back(static_cast<uint8_t>(c == 3 ? 0 : ((noise >> 16) & 3)));
        }
    }
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    put32(header, side);
    put32(header, side);
    // Eight bits a channel, colour type 6 (RGBA), then the standard compression and filter methods
    // and no interlacing.
    header.insert(header.end(), {8, 6, 0, 0, 0});
    chunk(out, "IHDR", header);
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(size);
    compress2(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6);
    // compress2 replaced the upper bound in size with the real length; the unused tail must not
    // enter the chunk.
    packed.resize(size);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", {});
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_texture_pack",
         "Texture pack keys and lookups on the main thread beside a bare XXH64, and PNG decoding per loader."});
    corvane::GuestMemory memory(32u << 20);
    constexpr uint32_t kTexture = 0x08400000, kClut = 0x08300000;
    uint8_t* bytes = memory.raw_pointer(kTexture, 1u << 20);
    for (uint32_t i = 0; i < (1u << 20); ++i) bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 11);

    halvard::gpu::TextureState texture;
    texture.address = kTexture;
    texture.format = 5;  // CLUT8
    texture.width = texture.height = 256;
    texture.buffer_width = 256;
    texture.clut_address = kClut;
    texture.clut_loaded_bytes = texture.clut_max_bytes = 512;

    // 65536 bytes are the 256 x 256 texels at one byte each, the baseline for both ratios below.
    const double bare = time_runs([&] { sink = XXH64(bytes, 65536, 0xBACD7814u); });
    halvard::gpu::TexturePackOptions options;
    halvard::gpu::TexturePackKey key;
    uint32_t cw = 0, ch = 0;
    const double contiguous = time_runs([&] {
        halvard::gpu::compute_texture_pack_key(memory, texture, 0, options, key, cw, ch);
        sink = key.lower;
    });
    halvard::gpu::TextureState rows = texture;
    // The 256 rows now start 512 bytes apart, so the texels no longer form one contiguous block.
    rows.buffer_width = 512;
    const double rowwise = time_runs([&] {
        halvard::gpu::compute_texture_pack_key(memory, rows, 0, options, key, cw, ch);
        sink = key.lower;
    });
    std::printf("XXH64 of 64 KiB:                      %7.2f us\n", bare * 1e6);
    std::printf("key, 256x256 CLUT8 contiguous:        %7.2f us (%.2fx the bare hash)\n", contiguous * 1e6,
                contiguous / bare);
    std::printf("key, 256 wide in a 512 pitch:         %7.2f us (%.2fx the bare hash)\n", rowwise * 1e6, rowwise / bare);

    halvard::gpu::TexturePack pack;
    pack.folder = "/pack";
    // The row-wise runs left their own key in this variable, so the contiguous texture's key is
    // computed again before it is stored as the hit.
    halvard::gpu::compute_texture_pack_key(memory, texture, 0, options, key, cw, ch);
    pack.files[key] = "hit.png";
    for (uint32_t i = 1; i < 5000; ++i) pack.files[halvard::gpu::TexturePackKey{i, i * 7}] = "other.png";
    const double hit = time_runs([&] { sink = reinterpret_cast<uintptr_t>(pack.find(memory, texture, 0).get()); });
    // The second figure subtracts a time measured separately, so for a cheap lookup noise can push
    // it below zero.
    std::printf("find, a hit among 5000 keys:          %7.2f us (%.3f us above its key)\n", hit * 1e6,
                (hit - contiguous) * 1e6);

    for (uint32_t side : {512u, 2048u}) {
        const std::vector<uint8_t> file = picture_png(side);
        std::string reason;
        // The image is new in each run, so setting it up and releasing it are part of the time.
        const double seconds = time_runs([&] {
            halvard::gpu::DecodedImage image;
            if (!halvard::gpu::decode_png(file, image, reason)) std::printf("decode failed: %s\n", reason.c_str());
            sink = image.width;
        });
        // Megapixels a second come from pixels over seconds: 512 x 512 in 2 ms is 262144 / 0.002 /
        // 1e6, about 131.1.
        std::printf("PNG decode %4ux%-4u (%7zu bytes):  %7.2f ms, %6.1f megapixels/s per loader\n", side, side,
                    file.size(), seconds * 1e3, double(side) * side / seconds / 1e6);
    }
    return 0;
}
