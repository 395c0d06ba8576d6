#include "paint_backend.h"

#include <cstring>
#include <memory>
#include <vector>

#include "game/replay/gerec_format.h"
#include "kit/gpu/bmp_writer.h"
#include "kit/gpu/ge_backend.h"
#include "runtime/guest_memory.h"

namespace replay_test {

namespace {

using halvard::gpu::DrawCall;

class PaintBackend final : public halvard::gpu::GeBackend {
public:
    explicit PaintBackend(uint64_t differ_from) : differ_from_(differ_from) {}
    bool initialize(const halvard::gpu::BackendConfig&, std::string&) override {
        picture_.assign(480 * 272 * 4, 0);
        return true;
    }
    void shutdown() override {}
    void begin_frame() override {}
    void begin_display_list() override {}
    void submit(const DrawCall& draw, const corvane::GuestMemory& memory) override {
        uint64_t h = 0xCBF29CE484222325ull;
        auto mix = [&](const void* data, size_t size) {
            const auto* p = static_cast<const uint8_t*>(data);
            for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
        };
        mix(&draw.primitive, 1);
        for (const auto& v : draw.vertices) mix(&v, sizeof v);
        mix(&draw.target_address, 4);
        if (draw.texture.enabled) {
            const uint64_t size = skelda::gerec::texture_level_bytes(draw.texture.format, draw.texture.width,
                                                                     draw.texture.height, draw.texture.buffer_width);
            if (const uint8_t* bytes = memory.raw_pointer(draw.texture.address, size)) mix(bytes, size);
        }
        ++draws_;
        if (differ_from_ != 0 && draws_ >= differ_from_) h ^= 0xFFFFFF;
        uint8_t* row = &picture_[((draws_ - 1) % 272) * 480 * 4];
        for (int x = 0; x < 480; ++x) std::memcpy(row + x * 4, &h, 4);
    }
    void block_transfer(const halvard::gpu::BlockTransfer&, corvane::GuestMemory&) override {}
    void write_back_frame(corvane::GuestMemory&) override {}
    void read_back_framebuffer(uint32_t, corvane::GuestMemory&) override {}
    bool write_back_depth(uint32_t, uint32_t, uint32_t, corvane::GuestMemory&, const char*) override { return false; }
    void upload_frame(uint32_t, const uint8_t*, uint32_t, uint32_t, uint32_t) override {}
    halvard::gpu::PresentImage present_image(uint32_t) override {
        ++frames_;
        halvard::gpu::PresentImage image;
        image.kind = halvard::gpu::PresentImage::cpu_pixels;
        image.width = 480;
        image.height = 272;
        image.pixels = picture_.data();
        return image;
    }
    bool capture_frame(const std::string& path) override {
        return halvard::gpu::write_bmp(path, picture_.data(), 480, 272, false);
    }
    uint64_t draws_submitted() const override { return draws_; }
    uint64_t frames_presented() const override { return frames_; }
    uint64_t target_size() const override { return uint64_t{272} << 32 | 480; }

private:
    uint64_t differ_from_;
    uint64_t draws_ = 0;
    uint64_t frames_ = 0;
    std::vector<uint8_t> picture_;
};

}  // namespace

void register_paint_backends() {
    halvard::gpu::register_backend("paint", [] { return std::make_unique<PaintBackend>(0); }, "paints draws");
    halvard::gpu::register_backend("paint_from_2", [] { return std::make_unique<PaintBackend>(2); },
                                   "paints draws, differently from the second");
}

}  // namespace replay_test
