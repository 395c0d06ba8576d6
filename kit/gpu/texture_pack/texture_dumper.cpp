#include "kit/gpu/texture_pack/texture_dumper.h"

#define XXH_STATIC_LINKING_ONLY  // XXH3_state_t on the stack
#include <xxhash.h>
#if defined(__x86_64__) || defined(_M_X64)
#include <xxh_x86dispatch.h>  // the widest vector unit the processor has, chosen at run time
#endif

#include <cstdio>
#include <cstring>
#include <span>
#include <system_error>

#include "kit/gpu/texture_pack/new_file.h"
#include "kit/gpu/texture_pack/png_encode.h"
#include "kit/settings/env.h"

namespace halvard::gpu {

namespace fs = std::filesystem;

namespace {

// A 128-bit digest of everything a key is made of: the plan's numbers, then its texel rows and
// palette. Far cheaper than the key's own XXH64 (several times the speed on vector units), and
// equal digests mean equal keys but for a 2^-128 chance.
KeyInputsDigest key_inputs_digest(const TexturePackKeyPlan& plan) {
    XXH3_state_t state;
    XXH3_128bits_reset(&state);
    const uint64_t numbers[6] = {plan.upper,
                                 uint64_t{plan.rows} << 32 | plan.row_bytes,
                                 uint64_t{plan.stride} << 32 | plan.clut_word,
                                 uint64_t{plan.clut_bytes},
                                 uint64_t{plan.xxh64} << 2 | uint64_t{plan.indexed} << 1 | (plan.clut != nullptr),
                                 0};
    XXH3_128bits_update(&state, numbers, sizeof numbers);
    for (uint32_t row = 0; row < plan.rows; ++row)
        XXH3_128bits_update(&state, plan.texels + uint64_t{row} * plan.stride, plan.row_bytes);
    if (plan.clut) XXH3_128bits_update(&state, plan.clut, plan.clut_bytes);
    const XXH128_hash_t digest = XXH3_128bits_digest(&state);
    return {digest.low64, digest.high64};
}

}  // namespace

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
    if (!known_inputs.insert(inputs).second) return true;
    const uint32_t covered_width = plan.covered_width, covered_height = plan.covered_height;
    std::string text = format_texture_pack_key(texture_pack_key_of(plan));
    {
        std::lock_guard lock(mutex);
        auto [where, added] = seen.insert(std::move(text));
        if (!added || jobs.size() >= kQueueLimit) return true;
        // Covered sizes never exceed the texture's own, so the rows below stay inside pixels.
        DumpJob job;
        job.path = folder / (*where + ".png");
        job.width = covered_width;
        job.height = covered_height;
        // Rows appended into reserved room: the picture is written once, never zeroed first.
        const size_t count = size_t{covered_width} * covered_height;
        if (!spare.empty() && spare.back().capacity() >= count) {
            job.pixels = std::move(spare.back());
            spare.pop_back();
        }
        job.pixels.reserve(count);
        if (covered_width == texture.width) {
            job.pixels.insert(job.pixels.end(), pixels, pixels + size_t{covered_width} * covered_height);
        } else {
            for (uint32_t row = 0; row < covered_height; ++row) {
                const uint32_t* from = pixels + size_t{row} * texture.width;
                job.pixels.insert(job.pixels.end(), from, from + covered_width);
            }
        }
        jobs.push_back(std::move(job));
    }
    wake.notify_one();
    return true;
}

void TextureDumper::writer_main() {
    for (;;) {
        if (before_job) before_job();
        DumpJob job;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return !jobs.empty() || stopping; });
            if (jobs.empty()) return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(job.path, ec))) {
            const std::vector<uint8_t> png =
                encode_png(job.width, job.height, reinterpret_cast<const uint8_t*>(job.pixels.data()));
            if (!png.empty()) write_new_file(job.path, png);
        }
        job.pixels.clear();
        std::lock_guard lock(mutex);
        if (spare.size() < 4) spare.push_back(std::move(job.pixels));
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
