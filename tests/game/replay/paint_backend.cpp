/*
 * Stands in for a real renderer with pictures worked out by hashing, so a test can tell from the
 * pixels which draws arrived. Both backends count draws in submit, choose the rows to fill from
 * that count, and keep one picture_ buffer that begin_frame does not clear: rows from earlier
 * frames stay until the count wraps round to them. initialize sizes the buffer and has to run
 * before the first submit, and capture_frame writes out whatever the buffer holds at that moment.
 * The scaled variant also holds back a change of scale while a frame is open.
 */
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

// The colour covers the primitive, vertices, target address and texture bytes, so a change in one
// of them normally changes the painted row.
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
        // 64-bit FNV-1a: xor a byte in, then multiply by the prime, so the order of the bytes
        // counts too.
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
            // A null pointer for the range leaves the texture out of the hash, and the draw still
            // paints its row.
            if (const uint8_t* bytes = memory.raw_pointer(draw.texture.address, size)) mix(bytes, size);
        }
        ++draws_;
        // draws_ is already raised, so differ_from_ counts from 1: with 2 the first draw keeps its
        // colour and the second onward changes, while 0 turns this off. On a little-endian host
        // the flipped bits lie within the four bytes copied below, so the colour is certain to
        // differ.
        if (differ_from_ != 0 && draws_ >= differ_from_) h ^= 0xFFFFFF;
        // Draw 1 paints row 0, draw 272 paints row 271, and draw 273 starts over at row 0.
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
        // The image borrows the storage of picture_, so it is valid only while this backend lives
        // and is not initialised again.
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

// Paints as the renderer draws at an internal scale: draw i fills band i (mod 272) of a
// 480s x 272s picture in a colour hashed from the draw and the scale. A change of scale
// resamples what the picture holds (as a renderer's targets are carried over), and one
// asked for between a frame's start and its present applies at the end of that present.
class ScaledPaintBackend final : public halvard::gpu::GeBackend {
public:
    bool initialize(const halvard::gpu::BackendConfig& config, std::string&) override {
        resize(config.internal_scale != 0 ? config.internal_scale : 1);
        return true;
    }
    void shutdown() override {}
    void begin_frame() override { open_ = true; }
    void begin_display_list() override {}
    void submit(const DrawCall& draw, const corvane::GuestMemory&) override {
        // The scale is part of the seed, so the same draw has another colour at another scale.
        uint64_t h = 0xCBF29CE484222325ull ^ scale_;
        for (const auto& v : draw.vertices) {
            const auto* p = reinterpret_cast<const uint8_t*>(&v);
            for (size_t i = 0; i < sizeof v; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
        }
        const uint32_t band = static_cast<uint32_t>(draws_++ % 272);
        // A band is scale_ rows tall: band 5 at scale 2 fills rows 10 and 11, each 960 pixels
        // wide.
        for (uint32_t y = band * scale_; y < (band + 1) * scale_; ++y)
            for (uint32_t x = 0; x < width(); ++x) std::memcpy(&picture_[(size_t{y} * width() + x) * 4], &h, 4);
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
        // The size is read before the pending resize below, so it is the one this frame was drawn
        // at. A capture_frame after that resize writes the new size.
        image.width = width();
        image.height = 272 * scale_;
        open_ = false;
        if (wanted_ != scale_) resize(wanted_);
        return image;
    }
    bool capture_frame(const std::string& path) override {
        return halvard::gpu::write_bmp(path, picture_.data(), width(), 272 * scale_, false);
    }
    uint64_t draws_submitted() const override { return draws_; }
    uint64_t frames_presented() const override { return frames_; }
    bool supports_internal_scale() const override { return true; }
    void set_internal_scale(uint32_t scale) override {
        wanted_ = scale != 0 ? scale : 1;
        // While a frame is open only wanted_ changes, and the last request before the present
        // wins.
        if (!open_) resize(wanted_);
    }
    uint64_t target_size() const override { return uint64_t{272 * scale_} << 32 | width(); }

private:
    uint32_t width() const { return 480 * scale_; }
    // Nearest-neighbour resampling. scale_ and width() must still describe the old picture inside
    // the loop, so scale_ is assigned only after it. From scale 1 to 2, pixel (7, 5) comes from
    // (3, 2); from 2 to 1 it comes from (14, 10). On the first call picture_ is empty and the new
    // buffer stays zero.
    void resize(uint32_t scale) {
        std::vector<uint8_t> resized(size_t{480} * scale * 272 * scale * 4, 0);
        for (uint32_t y = 0; y < 272 * scale && !picture_.empty(); ++y)
            for (uint32_t x = 0; x < 480 * scale; ++x)
                std::memcpy(&resized[(size_t{y} * 480 * scale + x) * 4],
                            &picture_[(size_t{y * scale_ / scale} * width() + x * scale_ / scale) * 4], 4);
        picture_ = std::move(resized);
        scale_ = wanted_ = scale;
    }
    uint32_t scale_ = 1;
    uint32_t wanted_ = 1;
    bool open_ = false;
    uint64_t draws_ = 0;
    uint64_t frames_ = 0;
    std::vector<uint8_t> picture_;
};

}  // namespace

void register_paint_backends() {
    halvard::gpu::register_backend("paint", [] { return std::make_unique<PaintBackend>(0); }, "paints draws");
    halvard::gpu::register_backend("paint_from_2", [] { return std::make_unique<PaintBackend>(2); },
                                   "paints draws, differently from the second");
    halvard::gpu::register_backend("paint_scaled", [] { return std::make_unique<ScaledPaintBackend>(); },
                                   "paints draws at an internal scale");
}

}  // namespace replay_test
