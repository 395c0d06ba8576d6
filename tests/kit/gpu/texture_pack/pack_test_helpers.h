#pragma once
// What the loader and GPU-side tests share: a pack folder of hash-named PNGs and waiting for a
// record's state with a bound.

#include <chrono>
#include <thread>

#include "kit/gpu/texture_pack/texture_pack.h"

namespace pack_test {

inline bool wait_for(const halvard::gpu::Replacement& record, halvard::gpu::Replacement::State state,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (record.load_state() != state) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A record for an image of the pack, as find would make it for a texture of that size.
inline std::shared_ptr<halvard::gpu::Replacement> record_for(halvard::gpu::TexturePack& pack, const std::string& file,
                                                             uint32_t texture_width, uint32_t texture_height) {
    auto& record = pack.replacements[file];
    record = std::make_shared<halvard::gpu::Replacement>();
    record->path = (pack.folder / file).string();
    record->file = file;
    record->texture_width = record->covered_width = texture_width;
    record->texture_height = record->covered_height = texture_height;
    return record;
}

}  // namespace pack_test
