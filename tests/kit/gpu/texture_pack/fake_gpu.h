#pragma once
// A stand-in for the renderer's device behind the replacement textures: it counts what it is
// asked to make and lets a test decide when uploads finish and how much memory an image takes.

#include <cstdint>
#include <functional>
#include <map>
#include <set>

#include "kit/gpu/texture_pack/replacement_gpu.h"
#include "kit/gpu/texture_pack/texture_pack.h"

namespace pack_test {

class FakeGpu : public halvard::gpu::ReplacementGpu {
public:
    std::function<uint64_t(const halvard::gpu::Replacement&)> image_bytes = [](const halvard::gpu::Replacement& r) {
        return uint64_t{r.width} * r.height * 4 * 4 / 3;
    };
    UploadResult next_result = UploadResult::ok;
    bool finish_at_once = true;  // uploads are done by the next retire_uploads
    bool started = false, stopped = false;
    uint64_t next_id = 1;
    std::set<uint64_t> live;        // images made and not destroyed
    std::set<uint64_t> in_flight;   // uploads not finished
    std::map<uint64_t, bool> sharp;  // the sampler of each live image
    int uploads = 0, finishes = 0;

    static VkDescriptorSet set_of(uint64_t id) {
        return reinterpret_cast<VkDescriptorSet>(static_cast<uintptr_t>(0x1000 + id));
    }

    bool start(std::string& error) override {
        started = true;
        return true;
    }
    UploadResult upload(const halvard::gpu::Replacement& replacement, bool sharp_sampler, Image& image,
                        std::string& error) override {
        ++uploads;
        if (next_result == UploadResult::no_memory) error = "vkAllocateMemory failed (-2)";
        if (next_result != UploadResult::ok) return next_result;
        image.id = next_id++;
        image.bytes = image_bytes(replacement);
        image.descriptor_set = set_of(image.id);
        live.insert(image.id);
        in_flight.insert(image.id);
        sharp[image.id] = sharp_sampler;
        return UploadResult::ok;
    }
    void retire_uploads() override {
        if (finish_at_once) in_flight.clear();
    }
    bool uploading(const Image& image) const override { return in_flight.count(image.id) != 0; }
    void finish_uploads() override {
        ++finishes;
        in_flight.clear();
    }
    void set_sampler(Image& image, bool sharp_sampler) override { sharp[image.id] = sharp_sampler; }
    void destroy(Image& image) override {
        live.erase(image.id);
        sharp.erase(image.id);
    }
    void wait_idle() override {}
    void stop() override { stopped = true; }
};

}  // namespace pack_test
