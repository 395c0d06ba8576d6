#include "kit/gpu/texture_pack/texture_dumper.h"

#define XXH_STATIC_LINKING_ONLY  // XXH3_state_t on the stack
#include <xxhash.h>
#if defined(__x86_64__) || defined(_M_X64)
#include <xxh_x86dispatch.h>  // the widest vector unit the processor has, chosen at run time
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <chrono>
#include <span>
#include <system_error>
#include <new>
#include <utility>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "kit/gpu/texture_pack/new_file.h"
#include "kit/gpu/texture_pack/png_encode.h"
#include "kit/settings/env.h"

namespace halvard::gpu {

namespace fs = std::filesystem;

namespace {

// A 128-bit digest of everything a key is made of: XXH3 of its texel rows, seeded by a 64-bit
// digest of the plan's numbers and palette. Far cheaper than the key's own XXH64 (several times
// the speed on vector units), and equal digests mean equal keys but for a 2^-64 chance.
KeyInputsDigest key_inputs_digest(const TexturePackKeyPlan& plan) {
    const uint64_t numbers[6] = {plan.upper,
                                 uint64_t{plan.rows} << 32 | plan.row_bytes,
                                 uint64_t{plan.stride} << 32 | plan.clut_word,
                                 uint64_t{plan.clut_bytes},
                                 uint64_t{plan.xxh64} << 2 | uint64_t{plan.indexed} << 1 | (plan.clut != nullptr),
                                 0};
    uint64_t seed = XXH3_64bits(numbers, sizeof numbers);
    if (plan.clut) seed = XXH3_64bits_withSeed(plan.clut, plan.clut_bytes, seed);
    XXH128_hash_t digest;
    if (plan.rows == 1) {
        // One block (the usual case) in one call: the streaming state's set-up and buffering
        // cost more than a microsecond on a 64 KiB texture.
        digest = XXH3_128bits_withSeed(plan.texels, plan.row_bytes, seed);
    } else {
        XXH3_state_t state;
        XXH3_128bits_reset_withSeed(&state, seed);
        for (uint32_t row = 0; row < plan.rows; ++row)
            XXH3_128bits_update(&state, plan.texels + uint64_t{row} * plan.stride, plan.row_bytes);
        digest = XXH3_128bits_digest(&state);
    }
    return {digest.low64, digest.high64};
}

// Copies a picture's texels past the caches: the buffer was last read by the writer on another
// core, so ordinary stores would first fetch every line back; the writer reads it from memory
// later, off the main thread.
void copy_texels(uint32_t* to, const uint32_t* from, size_t count) {
#if defined(__SSE2__)
    while (count != 0 && (reinterpret_cast<uintptr_t>(to) & 15) != 0) {
        *to++ = *from++;
        --count;
    }
    auto* out = reinterpret_cast<__m128i*>(to);
    const auto* in = reinterpret_cast<const __m128i*>(from);
    const size_t blocks = count / 4;
    size_t i = 0;
    for (; i + 4 <= blocks; i += 4) {
        const __m128i a = _mm_loadu_si128(in + i), b = _mm_loadu_si128(in + i + 1);
        const __m128i c = _mm_loadu_si128(in + i + 2), d = _mm_loadu_si128(in + i + 3);
        _mm_stream_si128(out + i, a);
        _mm_stream_si128(out + i + 1, b);
        _mm_stream_si128(out + i + 2, c);
        _mm_stream_si128(out + i + 3, d);
    }
    for (; i < blocks; ++i) _mm_stream_si128(out + i, _mm_loadu_si128(in + i));
    for (size_t k = blocks * 4; k < count; ++k) to[k] = from[k];
#else
    std::memcpy(to, from, count * sizeof(uint32_t));
#endif
}

// The covered pixels copied in step with the key's hash: after each hashed chunk the same share
// of the picture, so the copy's loads and stores run while the hash waits on its multiplies.
struct PixelCopy {
    uint32_t* to;
    const uint32_t* from;
    uint32_t width;         // covered width: the rows of to
    uint32_t source_width;  // the texture's width: the rows of from
    size_t count;           // covered width × covered height
    uint64_t hash_bytes;    // texel bytes the key hashes
    size_t copied = 0;

    void up_to(size_t end) {
        while (copied < end) {
            const size_t row = copied / width, column = copied % width;
            const size_t take = std::min<size_t>(end - copied, width - column);
            copy_texels(to + copied, from + row * source_width + column, take);
            copied += take;
        }
    }

    static void along(void* context, uint64_t hashed) {
        auto& copy = *static_cast<PixelCopy*>(context);
        // Whole 64-byte lines, so the streamed stores fill them.
        copy.up_to(static_cast<size_t>(copy.count * hashed / copy.hash_bytes) & ~size_t{15});
    }
};

// Texel bytes hashed between two steps of the copy (1 KiB to 2 KiB measured best; 256 bytes
// spends too much on the calls, the whole block overlaps nothing).
constexpr uint32_t kKeyChunk = 1024;

}  // namespace

DumpSlots::DumpSlots() {
    const size_t bytes = size_t{kCount} * kDumpSlotTexels * sizeof(uint32_t);
#if defined(__linux__)
    // Large pages are 2 MiB apart: map that much more, start at the first boundary inside.
    constexpr size_t kLargePage = size_t{2} << 20;
    void* mapped_at = mmap(nullptr, bytes + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped_at == MAP_FAILED) return;  // no slots: every picture gets an ordinary buffer
    mapping = mapped_at;
    mapped = bytes + kLargePage;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(mapping) + kLargePage - 1) & ~uintptr_t{kLargePage - 1};
    base = reinterpret_cast<uint32_t*>(start);
    madvise(base, bytes, MADV_HUGEPAGE);  // only advice: without large pages the slots still work
#else
    mapping = ::operator new(bytes, std::align_val_t{64}, std::nothrow);
    if (!mapping) return;
    base = static_cast<uint32_t*>(mapping);
#endif
    // Touched once here, at start-up, so no dump pays the first write's page faults.
    std::memset(base, 0, bytes);
}

DumpSlots::~DumpSlots() {
    if (!mapping) return;
#if defined(__linux__)
    munmap(mapping, mapped);
#else
    ::operator delete(mapping, std::align_val_t{64}, std::nothrow);
#endif
}

TextureDumper::TextureDumper(fs::path folder_path, std::function<void()> before)
    : folder(std::move(folder_path)), before_job(std::move(before)) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The exists test looks at the final name only: an existing textures.ini (or a link of that
    // name) keeps the folder's own options.
    if (!fs::exists(fs::symlink_status(folder / "textures.ini", ec))) {
        const auto* ini = reinterpret_cast<const uint8_t*>(kDumpTexturesIni);
        write_new_file(folder / "textures.ini", std::span<const uint8_t>(ini, sizeof(kDumpTexturesIni) - 1));
    }
    if (slots.usable())
        for (int slot = DumpSlots::kCount - 1; slot >= 0; --slot) free_slots.push_back(slot);
    writer = std::thread([this] { writer_main(); });
}

TextureDumper::~TextureDumper() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    if (writer.joinable()) writer.join();
}

bool TextureDumper::dump(const corvane::GuestMemory& memory, const TextureState& texture, uint16_t used_height,
                         const TexturePackOptions& options, const uint32_t* pixels) {
    TexturePackKeyPlan plan;
    if (!plan_texture_pack_key(memory, texture, used_height, options, plan)) return false;
    // Met before with the same key inputs: its key is in seen already, so nothing would be queued.
    const KeyInputsDigest inputs = key_inputs_digest(plan);
    if (!known_inputs.insert(inputs)) return true;
    const uint32_t covered_width = plan.covered_width, covered_height = plan.covered_height;
    const size_t count = size_t{covered_width} * covered_height;
    // A place is taken before the key is known, so the pixels can be copied while it is hashed;
    // a key already seen gives it back unused.
    DumpJob job;
    job.width = covered_width;
    job.height = covered_height;
    bool admitted = false;
    {
        std::lock_guard lock(mutex);
        if (jobs.size() + filling < kQueueLimit) {
            admitted = true;
            ++filling;
            if (count <= kDumpSlotTexels && !free_slots.empty()) {
                job.slot = free_slots.back();
                free_slots.pop_back();
            } else if (!spare.empty() && spare.back().capacity() >= count) {
                job.own = std::move(spare.back());
                spare.pop_back();
            }
        }
    }
    if (!admitted) {
        job.key = texture_pack_key_of(plan);  // refused for a full queue: nothing to copy
    } else {
        // The copy runs outside the mutex, so a writer waking meanwhile never blocks on it and
        // the unlock never has a sleeper to wake.
        uint32_t* to = job.slot >= 0 ? slots.at(job.slot) : (job.own.resize(count), job.own.data());
        PixelCopy copy{to, pixels, covered_width, texture.width, count, uint64_t{plan.rows} * plan.row_bytes};
        job.key = texture_pack_key_of(plan, TexturePackKeySteps{kKeyChunk, PixelCopy::along, &copy});
        copy.up_to(count);
#if defined(__SSE2__)
        _mm_sfence();  // the streamed stores are seen before the job is
#endif
    }
    bool asleep = false;
    {
        std::lock_guard lock(mutex);
        const bool fresh = seen.insert(job.key);
        if (!admitted) return true;
        --filling;
        if (fresh) {
            jobs.push_back(std::move(job));
            asleep = writer_asleep;
        } else if (job.slot >= 0) {
            free_slots.push_back(job.slot);
        } else if (spare.size() < kSpareLimit) {
            spare.push_back(std::move(job.own));
        }
    }
    if (asleep) wake.notify_one();
    return true;
}

void TextureDumper::writer_main() {
    // While textures keep coming the writer looks for work every kPoll without being signalled;
    // after kPolls empty looks it blocks until dump signals it.
    constexpr auto kPoll = std::chrono::milliseconds(2);
    constexpr int kPolls = 500;
    int polls_left = kPolls;
    for (;;) {
        if (before_job) before_job();
        DumpJob job;
        {
            std::unique_lock lock(mutex);
            while (jobs.empty() && !stopping) {
                if (polls_left > 0) {
                    --polls_left;
                    wake.wait_for(lock, kPoll);
                } else {
                    writer_asleep = true;
                    wake.wait(lock);
                    writer_asleep = false;
                }
            }
            if (jobs.empty()) return;
            polls_left = kPolls;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        std::error_code ec;
        const fs::path path = folder / (format_texture_pack_key(job.key) + ".png");
        if (!fs::exists(fs::symlink_status(path, ec))) {
            const uint32_t* pixels = job.slot >= 0 ? slots.at(job.slot) : job.own.data();
            const std::vector<uint8_t> png =
                encode_png(job.width, job.height, reinterpret_cast<const uint8_t*>(pixels));
            if (!png.empty()) write_new_file(path, png);
        } else if (!told_existing) {
            // An earlier dump's picture, or whatever else took the name: kept, and said once, since
            // a dump into a folder that has one usually has many.
            told_existing = true;
            std::printf("[texpack] %s exists already and is kept; the dump writes no texture over an existing "
                        "name (said once per dump)\n",
                        path.string().c_str());
            std::fflush(stdout);
        }
        std::lock_guard lock(mutex);
        if (job.slot >= 0)
            free_slots.push_back(job.slot);
        else if (spare.size() < kSpareLimit)
            spare.push_back(std::move(job.own));
    }
}

TexturePackOptions texture_dump_options() {
    TexturePackOptions options;
    options.ignore_address = true;
    return options;
}

std::unique_ptr<TextureDumper> make_texture_dumper_from_environment() {
    const char* folder = halvard::env("TEXTURE_DUMP");
    if (!folder || !*folder) return nullptr;
    auto dumper = std::make_unique<TextureDumper>(fs::path(folder));
    std::printf("[texpack] writing new textures to %s\n", folder);
    std::fflush(stdout);
    return dumper;
}

}  // namespace halvard::gpu
