/*
 * Keeps decoded replacements on the GPU within a memory budget. descriptor() is asked for each
 * draw: it requests an idle replacement from its pack, uploads a decoded one and returns the set
 * once resident, or a null handle until then. begin_frame() retires uploads, hands back pixels
 * nobody asks for and evicts the least recently used images. residents_ owns what is on the GPU,
 * while waiting_ tracks what a pack is still loading or holding.
 */
#include "kit/gpu/texture_pack/replacement_textures.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "kit/settings/env.h"

namespace halvard::gpu {

// Reads leading digits as MiB and ignores what follows: "512" and "512x" both give 536870912
// bytes. No digits, or less than 64, gives the default.
uint64_t replacement_budget(const char* value) {
    if (!value) return ReplacementTextures::kDefaultBudget;
    uint64_t number = 0;
    bool digits = false;
    for (const char* c = value; *c >= '0' && *c <= '9'; ++c) {
        digits = true;
        // Capped at 2^40 at each digit, so neither the next multiplication by 10 nor the final
        // shift by 20 (at most 2^60) overflows 64 bits.
        number = std::min<uint64_t>(number * 10 + static_cast<uint64_t>(*c - '0'), uint64_t{1} << 40);
    }
    if (!digits || number < 64) return ReplacementTextures::kDefaultBudget;
    return number << 20;
}

bool ReplacementTextures::initialize(ReplacementGpu& gpu, std::string& error) {
    gpu_ = &gpu;
    budget_ = replacement_budget(halvard::env("TEXTURE_PACK_MEMORY"));
    return gpu.start(error);
}

bool ReplacementTextures::initialize(const Device& device, std::string& error) {
    // An earlier device's images must go before owned_gpu_ is replaced, since destroying them goes
    // through it.
    shutdown();
    owned_gpu_ = std::make_unique<VulkanReplacementGpu>(device);
    return initialize(*owned_gpu_, error);
}

// A replacement's own filter wins; the global setting decides for the rest.
bool ReplacementTextures::sampler_sharp(ReplacementFilter filter) const {
    if (filter == ReplacementFilter::nearest) return true;
    if (filter == ReplacementFilter::linear) return false;
    return sharp_;
}

void ReplacementTextures::set_sharp(bool on) {
    if (!gpu_) return;
    sharp_ = on;
    for (auto& [record, resident] : residents_) gpu_->set_sampler(resident->image, sampler_sharp(record->filter));
}

// Leaves residents_ and resident_bytes_ to the caller. Back at idle, the replacement is requested
// again the next time it is drawn.
void ReplacementTextures::destroy(Resident& resident) {
    gpu_->destroy(resident.image);
    resident.replacement->resident = nullptr;
    resident.replacement->store_state(Replacement::State::idle);
}

void ReplacementTextures::begin_frame(uint64_t frame) {
    if (!gpu_) return;
    gpu_->retire_uploads();
    for (auto& [record, resident] : residents_)
        if (resident->uploading && !gpu_->uploading(resident->image)) resident->uploading = false;

    // Pixels decoded for a texture drawn only briefly (a flash, a fade) would otherwise hold the
    // loaders' budget for good: give back those not asked for in a while.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        // The entry holds a weak reference, and its pack pointer may be used only while pack_life
        // has not expired.
        const std::shared_ptr<Replacement> held = it->second.record.lock();
        if (!held || it->second.pack_life.expired()) {
            it = waiting_.erase(it);
            continue;
        }
        Replacement& record = *held;
        const Replacement::State state = record.load_state();
        if (state == Replacement::State::decoded && frame >= record.last_asked + kUnaskedFrames) {
            it->second.pack->hand_back(record);
            it = waiting_.erase(it);
        } else if (state != Replacement::State::queued && state != Replacement::State::decoded) {
            // Neither queued nor decoded any more, so there is nothing left to hand back.
            it = waiting_.erase(it);
        } else {
            ++it;
        }
    }

    if (resident_bytes_ <= budget_ && residents_.size() < kMaxResidents) return;
    std::vector<Resident*> candidates;
    // Images still uploading, or used within the last four frames, are spared: at frame 10, only
    // those last used at frame 5 or before can go.
    for (auto& [record, resident] : residents_)
        if (!resident->uploading && resident->last_used + 4 < frame) candidates.push_back(resident.get());
    std::sort(candidates.begin(), candidates.end(),
              [](const Resident* a, const Resident* b) { return a->last_used < b->last_used; });
    // Evicts to 7/8 of the budget, so that the next upload does not set off another eviction at
    // once.
    const uint64_t target = budget_ * 7 / 8;
    for (Resident* resident : candidates) {
        if (resident_bytes_ <= target && residents_.size() < kMaxResidents) break;
        resident_bytes_ -= resident->bytes;
        // Taken before the erase, which frees the Resident and its reference to the replacement.
        Replacement* record = resident->replacement.get();
        destroy(*resident);
        residents_.erase(record);
    }
    if (resident_bytes_ > budget_ && !budget_warned_) {
        budget_warned_ = true;
        std::fprintf(stderr, "[texpack] the replacements drawn right now need %llu MB, over the %llu MB budget (%s)\n",
                     static_cast<unsigned long long>(resident_bytes_ / 1'000'000),
                     static_cast<unsigned long long>(budget_ / 1'000'000), halvard::env_name("TEXTURE_PACK_MEMORY").c_str());
    }
}

void ReplacementTextures::wait_for(Replacement& replacement, TexturePack& pack) {
    Waiting& waiting = waiting_[&replacement];
    // The address alone is not enough: a new pack may sit where a dead one was, and its life token
    // tells them apart.
    if (waiting.pack == &pack && !waiting.pack_life.expired()) return;
    waiting = Waiting{replacement.weak_from_this(), &pack, pack.life};
}

VkDescriptorSet ReplacementTextures::descriptor(Replacement& replacement, TexturePack& pack, uint64_t frame) {
    if (!gpu_) return VK_NULL_HANDLE;
    replacement.last_asked = frame;
    if (replacement.resident) {
        replacement.resident->last_used = frame;
        return replacement.resident->image.descriptor_set;
    }
    const Replacement::State state = replacement.load_state();
    if (state == Replacement::State::idle) {
        pack.request(replacement);
        wait_for(replacement, pack);
        return VK_NULL_HANDLE;
    }
    if (state != Replacement::State::decoded) return VK_NULL_HANDLE;
    wait_for(replacement, pack);

    const uint64_t size = replacement.pixels.size();
    if (frame == upload_frame_) {
        // The first upload of a frame passes whatever its size; otherwise a replacement above the
        // limit would never be uploaded.
        if (frame_upload_bytes_ != 0 && frame_upload_bytes_ + size > kFrameUploadLimit) return VK_NULL_HANDLE;
    } else {
        upload_frame_ = frame;
        frame_upload_bytes_ = 0;
    }
    // Stays decoded and is tried again on a later draw, once begin_frame has made room.
    if (residents_.size() >= kMaxResidents) return VK_NULL_HANDLE;

    auto resident = std::make_unique<Resident>();
    // Shared ownership keeps the replacement alive, and its address valid as the map key, while
    // its image is resident.
    resident->replacement = replacement.shared_from_this();
    std::string error;
    const ReplacementGpu::UploadResult result =
        gpu_->upload(replacement, sampler_sharp(replacement.filter), resident->image, error);
    waiting_.erase(&replacement);
    if (result != ReplacementGpu::UploadResult::ok) {
        if (result == ReplacementGpu::UploadResult::no_memory)
            std::fprintf(stderr, "[texpack] no GPU memory for %s: %s\n", replacement.file.c_str(), error.c_str());
        pack.consumed(replacement);
        // Failed is neither idle nor decoded, so later draws return early instead of trying the
        // upload each frame.
        replacement.store_state(Replacement::State::failed);
        return VK_NULL_HANDLE;
    }
    resident->bytes = resident->image.bytes;
    resident->uploading = true;
    resident->last_used = frame;
    if (texture_pack_trace()) {
        const std::string line = "[texpack] frame " + std::to_string(frame) + ": uploaded " + replacement.file + " (" +
                                 std::to_string(resident->bytes / 1024) + " KiB with mips)\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
    frame_upload_bytes_ += size;
    resident_bytes_ += resident->bytes;
    pack.consumed(replacement);
    // A plain pointer into the object residents_ owns; moving the unique_ptr below does not move
    // the object, and destroy() resets the pointer.
    replacement.resident = resident.get();
    const VkDescriptorSet set = resident->image.descriptor_set;
    residents_.emplace(&replacement, std::move(resident));
    return set;
}

void ReplacementTextures::clear() {
    if (!gpu_) return;
    // An image may be destroyed only once its upload has finished.
    gpu_->finish_uploads();
    for (auto& [record, resident] : residents_) destroy(*resident);
    residents_.clear();
    resident_bytes_ = 0;
    // Packs still alive get their unuploaded replacements back; for dead ones the entry is just
    // dropped.
    for (auto& [record, waiting] : waiting_) {
        const std::shared_ptr<Replacement> held = waiting.record.lock();
        if (held && !waiting.pack_life.expired()) waiting.pack->hand_back(*held);
    }
    waiting_.clear();
}

void ReplacementTextures::shutdown() {
    if (!gpu_) return;
    // The order matters: the GPU goes idle before images are destroyed, and clear() needs gpu_
    // still set and its pools not yet stopped.
    gpu_->wait_idle();
    clear();
    gpu_->stop();
    gpu_ = nullptr;
    owned_gpu_.reset();
    sharp_ = false;
    budget_ = 0;
    upload_frame_ = 0;
    frame_upload_bytes_ = 0;
    budget_warned_ = false;
}

}  // namespace halvard::gpu
