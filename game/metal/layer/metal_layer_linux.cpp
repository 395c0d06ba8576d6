// The layer where the machine has no Metal: resources are host bytes, passes clear them,
// blits copy them, draws are recorded, and one worker thread runs committed command
// buffers in commit order, then their completion and presented handlers. The shell's
// full-window picture draw is sampled into the drawable so the window shows the game;
// colour textures keep their mip chains, which `Texture::sample` reads as a sampler would.

#include <SDL3/SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "game/metal/layer/metal_layer.h"
#include "game/metal/layer/metal_layer_controls.h"
#include "kit/ui/texture_requests.h"

namespace skelda::metal::layer {
namespace {

// A countdown of failures still to hand out, with the text each one reports. Every matching
// attempt takes one off the count, and at zero the operation succeeds again.
struct Failures {
    uint32_t count = 0;
    std::string reason;
};

// State shared between the control functions, the calling threads, the worker and the background
// pipeline requests. The mutex guards every field except buffers_made, which is atomic so that
// making a buffer can count itself without the lock.
struct StandIn {
    std::mutex mutex;
    bool device_present = true;
    // One slot for each Creation enumerator, indexed by its numeric value from buffer = 0 to
    // depth_stencil = 6. A new enumerator needs a larger array here.
    Failures creations[7];
    Failures command_buffers;
    Failures async_pipelines;
    std::chrono::milliseconds pipeline_delay{0};
    std::function<double()> media_clock;
    std::atomic<uint64_t> buffers_made{0};
};

// The state is allocated once and never deleted, because the detached threads may still lock its
// mutex while the process is tearing down its statics.
StandIn& standin() {
    static StandIn* state = new StandIn;
    return *state;
}

// True (with the reason) when this creation is one of those asked to fail.
bool creation_fails(controls::Creation kind, std::string* reason = nullptr) {
    // This takes the state's mutex itself, and that mutex is not recursive, so a caller must not
    // already hold it. With a count of 2, two calls return true and leave 0; the third returns
    // false and leaves the reason untouched.
    StandIn& s = standin();
    std::lock_guard lock(s.mutex);
    Failures& f = s.creations[static_cast<int>(kind)];
    if (f.count == 0) return false;
    --f.count;
    if (reason != nullptr) *reason = f.reason;
    return true;
}

// The one thread that runs committed command buffers, oldest first.
class Worker {
public:
    static Worker& get() {
        static Worker* worker = new Worker;  // lives to the end of the process
        return *worker;
    }
    // The queue holds a shared reference, so a committed buffer stays alive until it has run even
    // if its creator drops it at once.
    void submit(std::shared_ptr<CommandBuffer> buffer) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(buffer));
        wake_.notify_all();
    }
    // The flag is looked at just before the next buffer is taken. A buffer that is already running
    // finishes, and releasing the hold wakes the worker to go on with the queue in its old order.
    void hold(bool on) {
        std::lock_guard lock(mutex_);
        held_ = on;
        wake_.notify_all();
    }
    // An empty queue is not enough, since a buffer leaves the queue before it runs; running_
    // covers that gap. Calling this from a step or handler on the worker thread would wait for
    // itself, and with buffers queued under a hold it blocks until the hold is released.
    void drain() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return queue_.empty() && !running_; });
    }

private:
    Worker() { std::thread([this] { run(); }).detach(); }
    void run() {
        for (;;) {
            std::shared_ptr<CommandBuffer> buffer;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !held_ && !queue_.empty(); });
                // Taking the buffer and setting running_ happen under one lock, so drain() can't
                // see an empty queue and an idle worker while this buffer is still to be run.
                buffer = std::move(queue_.front());
                queue_.pop_front();
                running_ = true;
            }
            bool failed = false;
            std::string reason;
            {
                // The failure is drawn when the worker takes the buffer, not when it was
                // committed. A buffer waiting under a hold can therefore still be made to fail,
                // and failures fall on buffers in commit order.
                StandIn& s = standin();
                std::lock_guard lock(s.mutex);
                if (s.command_buffers.count > 0) {
                    --s.command_buffers.count;
                    failed = true;
                    reason = s.command_buffers.reason;
                }
            }
            // The worker's mutex is not held here, so a completion handler can commit another
            // buffer, which calls submit(), without deadlock.
            buffer->finish(failed, reason);
            // Drops the worker's reference before it reports itself idle. Once drain() returns, a
            // buffer that nobody else holds is already gone, along with what it owned.
            buffer.reset();
            std::lock_guard lock(mutex_);
            running_ = false;
            idle_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::shared_ptr<CommandBuffer>> queue_;
    bool held_ = false;
    bool running_ = false;
};

// The bytes of one colour texel, in the texture's byte order.
void color_bytes(PixelFormat format, const double rgba[4], uint8_t out[4]) {
    uint8_t c[4];
    // Clamps to 0..1 and rounds to the nearest byte: 0.5 gives 127.5 + 0.5 = 128, and 1.0 gives
    // 255.5, which truncates to 255.
    for (int i = 0; i < 4; ++i) c[i] = static_cast<uint8_t>(std::clamp(rgba[i], 0.0, 1.0) * 255.0 + 0.5);
    if (format == PixelFormat::bgra8) {
        out[0] = c[2], out[1] = c[1], out[2] = c[0], out[3] = c[3];
    } else {
        std::memcpy(out, c, 4);
    }
}

// The shell's picture draw: one triangle over the viewport sampling texture 0. Where the
// layer stands in it is the one draw sampled into its target, so windows show pictures.
void sample_picture(const DrawRecord& draw, const Texture& source, Texture& target) {
    // The draw record keeps just the sampler's label, so the filter is read from that text: a
    // label containing "linear" selects bilinear filtering and any other label gives nearest.
    // Renaming sampler labels changes the picture.
    const bool linear = draw.sampler.find("linear") != std::string::npos;
    // Red and blue trade places only when exactly one of the two textures is bgra8. With equal
    // formats the bytes go across in their own order.
    const bool swap = (source.format() == PixelFormat::bgra8) != (target.format() == PixelFormat::bgra8);
    const int64_t x0 = static_cast<int64_t>(draw.viewport[0]), y0 = static_cast<int64_t>(draw.viewport[1]);
    const int64_t vw = static_cast<int64_t>(draw.viewport[2]), vh = static_cast<int64_t>(draw.viewport[3]);
    const uint32_t sw = source.width(), sh = source.height();
    // Leaves before the divisions by vw and vh, and before the texel clamp, whose upper bound
    // would be -1 for an empty source.
    if (vw <= 0 || vh <= 0 || sw == 0 || sh == 0) return;
    const uint8_t* src = source.bytes().data();
    // Reads outside the source repeat its edge texels. The bilinear path depends on this, as it
    // asks for column -1 at the left edge and column sw at the right.
    auto texel = [&](int64_t x, int64_t y, int c) {
        x = std::clamp<int64_t>(x, 0, sw - 1);
        y = std::clamp<int64_t>(y, 0, sh - 1);
        return static_cast<double>(src[(static_cast<uint64_t>(y) * sw + static_cast<uint64_t>(x)) * 4 + c]);
    };
    // Visits just the part of the viewport that lies inside the target. The source position is
    // still measured from y0 and x0, so a viewport that is partly off the target is cropped rather
    // than rescaled.
    for (int64_t y = std::max<int64_t>(y0, 0); y < std::min<int64_t>(y0 + vh, target.height()); ++y) {
        // Maps the centre of the pixel, hence the 0.5. With 2 source rows shown over 4 target
        // rows, y - y0 = 0 gives 0.25 and 3 gives 1.75, so nearest filtering reads rows 0 and 1.
        const double v = (static_cast<double>(y - y0) + 0.5) / static_cast<double>(vh) * sh;
        uint8_t* row = target.bytes().data() + static_cast<uint64_t>(y) * target.width() * 4;
        for (int64_t x = std::max<int64_t>(x0, 0); x < std::min<int64_t>(x0 + vw, target.width()); ++x) {
            const double u = (static_cast<double>(x - x0) + 0.5) / static_cast<double>(vw) * sw;
            uint8_t px[4];
            for (int c = 0; c < 3; ++c) {
                double value;
                if (linear) {
                    // Texel centres sit at half positions, so half a texel is taken off before
                    // splitting into index and weight. For u = 0.25, fu is -0.25, iu is -1 and au
                    // is 0.75; both neighbours clamp to column 0, so the edge keeps its colour.
                    const double fu = u - 0.5, fv = v - 0.5;
                    const int64_t iu = static_cast<int64_t>(std::floor(fu)), iv = static_cast<int64_t>(std::floor(fv));
                    const double au = fu - iu, av = fv - iv;
                    value = (texel(iu, iv, c) * (1 - au) + texel(iu + 1, iv, c) * au) * (1 - av) +
                            (texel(iu, iv + 1, c) * (1 - au) + texel(iu + 1, iv + 1, c) * au) * av;
                } else {
                    value = texel(static_cast<int64_t>(u), static_cast<int64_t>(v), c);
                }
                px[c] = static_cast<uint8_t>(std::clamp(value + 0.5, 0.0, 255.0));
            }
            // The result is opaque whatever alpha the source holds; the loop above filters just
            // the three colour channels.
            px[3] = 255;
            if (swap) std::swap(px[0], px[2]);
            std::memcpy(row + x * 4, px, 4);
        }
    }
}

}  // namespace

// --- buffers ---

namespace {

// Storage of released buffers kept for the next buffer of the same length, as a driver's
// heap keeps its pages: a frame's large staging buffer then costs no fresh pages.
struct BufferHeap {
    static constexpr uint64_t kept_bytes = 64ull << 20;
    std::mutex mutex;
    // Keyed by exact length, and a multimap because several buffers of one length can be free at
    // the same time. The sum of the stored lengths is kept in bytes, so each insert and erase must
    // adjust it.
    std::multimap<uint64_t, std::unique_ptr<uint8_t[]>> free;
    uint64_t bytes = 0;
};

// Never deleted, so a Buffer destroyed late, during process exit, still finds a live mutex and
// map.
BufferHeap& heap() {
    static BufferHeap* state = new BufferHeap;
    return *state;
}

}  // namespace

// Reuses storage only on an exact length match; a larger free block is not split. Reused storage
// still holds the bytes of its previous owner, which the undefined starting contents allow.
Buffer::Buffer(uint64_t length) : length_(length) {
    {
        BufferHeap& h = heap();
        std::lock_guard lock(h.mutex);
        auto found = h.free.find(length);
        if (found != h.free.end()) {
            // The storage must be moved out before the erase, because erasing the entry destroys
            // the pointer it holds and would free the block.
            bytes_ = std::move(found->second);
            h.free.erase(found);
            h.bytes -= length;
        }
    }
    // The overwrite form skips the zero fill, which would otherwise touch every byte of a large
    // buffer that its caller is going to write anyway.
    if (bytes_ == nullptr) bytes_ = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(length));
}

Buffer::~Buffer() {
    // Storage under 1 MiB (1,048,576 bytes) is not kept; the unique_ptr frees it as usual.
    if (bytes_ == nullptr || length_ < (1u << 20)) return;
    BufferHeap& h = heap();
    std::lock_guard lock(h.mutex);
    // The cap covers all lengths together. With 60 MiB already kept, an 8 MiB buffer would make 68
    // MiB, so its storage is freed instead of joining the heap.
    if (h.bytes + length_ > BufferHeap::kept_bytes) return;
    h.free.emplace(length_, std::move(bytes_));
    h.bytes += length_;
}

// --- textures ---

Texture::Texture(const TextureDescriptor& descriptor) : descriptor_(descriptor) {
    const uint64_t texels = static_cast<uint64_t>(descriptor.width) * descriptor.height;
    // Depth and stencil live in two planes of their own and bytes_ stays empty. Other code in the
    // layer uses an empty bytes() to recognise a texture without colour data, so nothing may be
    // allocated there for this format.
    if (descriptor.format == PixelFormat::depth32_stencil8) {
        depth_.assign(texels, 0.0f);
        stencil_.assign(texels, 0);
        descriptor_.mip_levels = 1;
        return;
    }
    bytes_.assign(texels * 4, 0);
    // Counts the levels down to 1 x 1 from the longer side. For 256 x 64, 256 >> 8 is 1 and 256 >>
    // 9 is 0, so the loop stops at 9 levels: 256, 128 and so on down to 1.
    uint32_t chain = 1;
    while ((std::max(descriptor.width, descriptor.height) >> chain) != 0) ++chain;
    const uint32_t levels = descriptor.mipmapped ? std::clamp<uint32_t>(descriptor.mip_levels, 1, chain) : 1;
    // The clamped number is written back, so descriptor() reports the levels that exist. A request
    // for 0 levels becomes 1, and 20 levels for a 256-texel side becomes 9.
    descriptor_.mip_levels = levels;
    // Level i is stored at levels_[i - 1], since level 0 is bytes_. Every access to the chain has
    // to apply this shift.
    levels_.resize(levels - 1);
    for (uint32_t i = 1; i < levels; ++i)
        levels_[i - 1].assign(static_cast<uint64_t>(level_width(i)) * level_height(i) * 4, 0);
}

void Texture::keep_draw(DrawRecord record) {
    draw_count_ += 1;
    // Makes room before adding, so the deque never grows past kept_draws through this method. The
    // total in draw_count_ rises all the same, and the difference tells how many records are no
    // longer kept.
    if (draws_.size() >= kept_draws) draws_.pop_front();
    draws_.push_back(std::move(record));
}

const std::vector<uint8_t>& Texture::level_bytes(uint32_t level) const {
    // Shared by all calls, so a level past the chain can still be answered with a reference that
    // stays valid.
    static const std::vector<uint8_t> none;
    if (level == 0) return bytes_;
    return level <= levels_.size() ? levels_[level - 1] : none;
}

void Texture::replace_region(uint32_t x, uint32_t y, uint32_t width, uint32_t height, const void* bytes,
                             uint64_t bytes_per_row) {
    replace_region(0, x, y, width, height, bytes, bytes_per_row);
}

void Texture::replace_region(uint32_t level, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                             const void* bytes, uint64_t bytes_per_row) {
    // This writes at once on the calling thread, unlike the blits, which wait for their command
    // buffer. A caller must order it against committed buffers that still read or write the same
    // texture.
    if (level > levels_.size()) return;
    std::vector<uint8_t>& texels = level == 0 ? bytes_ : levels_[level - 1];
    const uint32_t lw = level_width(level), lh = level_height(level);
    // The origin is checked before the subtractions below, which would wrap round in unsigned
    // arithmetic if x or y lay past the level. The empty test turns away depth-stencil textures.
    if (texels.empty() || x >= lw || y >= lh) return;
    // Clips the region, not the source stride. In a level 8 texels wide, x = 6 and width = 4
    // copies 2 texels a row, and the next row is still read bytes_per_row further on.
    const uint32_t w = std::min(width, lw - x), h = std::min(height, lh - y);
    const auto* from = static_cast<const uint8_t*>(bytes);
    for (uint32_t r = 0; r < h; ++r)
        std::memcpy(texels.data() + ((static_cast<uint64_t>(y) + r) * lw + x) * 4, from + r * bytes_per_row,
                    static_cast<size_t>(w) * 4);
}

namespace {

// One channel of a level at texel (x, y), the coordinates already wrapped or clamped.
double level_channel(const std::vector<uint8_t>& texels, uint32_t width, int64_t x, int64_t y, int c) {
    return texels[(static_cast<uint64_t>(y) * width + static_cast<uint64_t>(x)) * 4 + c];
}

int64_t address_texel(int64_t i, uint32_t size, bool clamp) {
    if (clamp) return std::clamp<int64_t>(i, 0, static_cast<int64_t>(size) - 1);
    // The remainder keeps the sign of i, so a negative one is moved up by the size: with size 4,
    // -1 gives -1 and then 3, while 5 gives 1.
    const int64_t m = i % static_cast<int64_t>(size);
    return m < 0 ? m + size : m;
}

// The four channels of one level, nearest or bilinear.
void sample_level(const Texture& texture, uint32_t level, const SamplerDescriptor& s, bool linear, double u, double v,
                  double out[4]) {
    const std::vector<uint8_t>& texels = texture.level_bytes(level);
    const uint32_t w = texture.level_width(level), h = texture.level_height(level);
    // The normalised coordinates are scaled by this level's own size, so one (u, v) marks the same
    // spot of the picture on every level.
    const double x = u * w, y = v * h;
    if (!linear) {
        const int64_t ix = address_texel(static_cast<int64_t>(std::floor(x)), w, s.s_clamp);
        const int64_t iy = address_texel(static_cast<int64_t>(std::floor(y)), h, s.t_clamp);
        for (int c = 0; c < 4; ++c) out[c] = level_channel(texels, w, ix, iy, c);
        return;
    }
    // Shifts to texel centres and splits into base texel and weight. With u = 0 and a width of 4,
    // fx is -0.5, bx is -1 and ax is 0.5: repeating blends columns 3 and 0 equally, and clamping
    // reads column 0 twice.
    const double fx = x - 0.5, fy = y - 0.5;
    const double bx = std::floor(fx), by = std::floor(fy);
    const double ax = fx - bx, ay = fy - by;
    // Each neighbour is wrapped or clamped on its own. Adding 1 to an already wrapped x0 would run
    // past the last column at the seam.
    const int64_t x0 = address_texel(static_cast<int64_t>(bx), w, s.s_clamp);
    const int64_t x1 = address_texel(static_cast<int64_t>(bx) + 1, w, s.s_clamp);
    const int64_t y0 = address_texel(static_cast<int64_t>(by), h, s.t_clamp);
    const int64_t y1 = address_texel(static_cast<int64_t>(by) + 1, h, s.t_clamp);
    for (int c = 0; c < 4; ++c)
        out[c] = (level_channel(texels, w, x0, y0, c) * (1 - ax) + level_channel(texels, w, x1, y0, c) * ax) * (1 - ay) +
                 (level_channel(texels, w, x0, y1, c) * (1 - ax) + level_channel(texels, w, x1, y1, c) * ax) * ay;
}

}  // namespace

uint32_t Texture::sample(const SamplerDescriptor& s, float u, float v, float lod) const {
    // A depth-stencil texture has no colour bytes and samples as 0.
    if (bytes_.empty()) return 0;
    // The filter is chosen from the lod as passed in, before it is limited to the chain, so a
    // positive lod uses the minification filter even on a texture with a single level.
    const bool linear = lod <= 0 ? s.mag_linear : s.min_linear;
    const uint32_t last = mip_level_count() - 1;
    const bool mipmapped = (s.mip_filter == 1 || s.mip_filter == 2) && last > 0;
    const double d = mipmapped ? std::clamp(static_cast<double>(lod), 0.0, static_cast<double>(last)) : 0.0;
    double value[4];
    if (!mipmapped || s.mip_filter == 1) {
        // Rounds to the nearest level: 1.4 reads level 1 and 1.5 reads level 2. As d is at most
        // last, the rounded level is too; without mipmapping d is 0 and level 0 is read.
        sample_level(*this, static_cast<uint32_t>(std::floor(d + 0.5)), s, linear, u, v, value);
    } else {
        // Blends the two levels around d. A lod of 1.25 takes 0.75 of level 1 and 0.25 of level 2.
        // At the end of the chain l1 is held to last and f is 0, so no level past the chain is
        // read.
        const auto l0 = static_cast<uint32_t>(std::floor(d));
        const uint32_t l1 = std::min(l0 + 1, last);
        const double f = d - l0;
        double a[4], b[4];
        sample_level(*this, l0, s, linear, u, v, a);
        sample_level(*this, l1, s, linear, u, v, b);
        for (int c = 0; c < 4; ++c) value[c] = a[c] * (1 - f) + b[c] * f;
    }
    // Channels are packed in the texture's own byte order, channel c at bit 8 * c, each rounded to
    // the nearest byte. For bgra8 the low byte is therefore blue.
    uint32_t word = 0;
    for (int c = 0; c < 4; ++c)
        word |= static_cast<uint32_t>(std::clamp(value[c] + 0.5, 0.0, 255.0)) << (8 * c);
    return word;
}

// --- shaders ---

std::shared_ptr<Function> Library::new_function(const std::string& name) const {
    // An entry point is a name declared after "vertex", "fragment" or "kernel" on its line.
    size_t at = 0;
    // Goes through every occurrence of the name, as earlier ones may be calls, comments or parts
    // of longer names.
    while ((at = source_.find(name, at)) != std::string::npos) {
        const size_t end = at + name.size();
        // The name must stand alone: for "blur", both "my_blur(" and "blur2(" are passed over,
        // while "blur(" and "blur (" match.
        const bool whole = (at == 0 || !(std::isalnum(static_cast<unsigned char>(source_[at - 1])) || source_[at - 1] == '_')) &&
                           end < source_.size() && (source_[end] == '(' || source_[end] == ' ');
        const size_t line = source_.rfind('\n', at);
        const std::string before = source_.substr(line == std::string::npos ? 0 : line + 1,
                                                  at - (line == std::string::npos ? 0 : line + 1));
        if (whole && (before.find("vertex") != std::string::npos || before.find("fragment") != std::string::npos ||
                      before.find("kernel") != std::string::npos)) {
            // A requested failure is used up only after the entry point has been found, so looking
            // up a missing name leaves the count as it was.
            if (creation_fails(controls::Creation::function)) return nullptr;
            return std::make_shared<Function>(name, std::map<uint32_t, bool>{});
        }
        at = end;
    }
    return nullptr;
}

std::shared_ptr<Function> Library::new_function(const std::string& name, const std::map<uint32_t, bool>& constants,
                                                Error& error) const {
    std::string reason;
    // Asked for here first because the plain overload returns null without a reason, and this one
    // has to report the text.
    if (creation_fails(controls::Creation::function, &reason)) {
        error.description = reason;
        return nullptr;
    }
    // Used just to prove that the entry point exists. The function returned at the end is a new
    // one that carries the constants.
    auto plain = new_function(name);
    if (plain == nullptr) {
        error.description = "function " + name + " was not found in the library";
        return nullptr;
    }
    for (const auto& [index, value] : constants) {
        (void)value;
        // A plain text search for exactly this spelling, such as "function_constant(3)"; a
        // declaration written with spaces inside the brackets is not recognised.
        const std::string mark = "function_constant(" + std::to_string(index) + ")";
        if (source_.find(mark) == std::string::npos) {
            error.description = "function constant " + std::to_string(index) + " is not declared";
            return nullptr;
        }
    }
    return std::make_shared<Function>(name, constants);
}

// --- encoders ---

void RenderEncoder::set_pipeline(std::shared_ptr<RenderPipeline> pipeline) {
    // The record needs just the label, but the pipeline itself is kept as well, because draw()
    // looks at its vertex function's name.
    state_.pipeline = pipeline ? pipeline->descriptor().label : std::string();
    pipeline_ = std::move(pipeline);
}
void RenderEncoder::set_depth_stencil(std::shared_ptr<DepthStencilState> state) {
    state_.depth_stencil = state ? state->descriptor().label : std::string();
}
void RenderEncoder::set_viewport(double x, double y, double width, double height, double near_z, double far_z) {
    const double v[6] = {x, y, width, height, near_z, far_z};
    std::copy(v, v + 6, state_.viewport);
}
void RenderEncoder::set_scissor(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    state_.scissor[0] = x, state_.scissor[1] = y, state_.scissor[2] = width, state_.scissor[3] = height;
}
void RenderEncoder::set_vertex_bytes(const void* bytes, uint64_t length, uint32_t index) {
    const auto* b = static_cast<const uint8_t*>(bytes);
    // Index 1 fills the uniforms and 2 the lighting data; any other index lands in vertex buffer
    // 0. The bytes are copied, so the caller may reuse its memory straight after the call.
    auto& slot = index == 1 ? state_.vertex_uniforms : index == 2 ? state_.lighting : state_.vertex_bytes;
    slot.assign(b, b + length);
}
void RenderEncoder::set_vertex_buffer(std::shared_ptr<Buffer> buffer, uint64_t offset, uint64_t length) {
    // The vertices are copied now and not when the buffer runs, so later writes to the Buffer
    // don't reach draws already set up. A null buffer, or an offset past its end, leaves the
    // previous vertex bytes in place.
    if (buffer == nullptr || offset > buffer->length()) return;
    // Cuts the range to what the buffer holds: 256 bytes with offset 192 and length 128 gives 64
    // bytes.
    length = std::min(length, buffer->length() - offset);
    state_.vertex_bytes.assign(buffer->contents() + offset, buffer->contents() + offset + length);
}
void RenderEncoder::set_fragment_bytes(const void* bytes, uint64_t length) {
    const auto* b = static_cast<const uint8_t*>(bytes);
    state_.fragment_bytes.assign(b, b + length);
}
void RenderEncoder::set_fragment_texture(std::shared_ptr<Texture> texture) {
    // The record gets a bare address that tells which texture was bound. Kept records can outlive
    // that texture, so compare the address and don't follow it. The owning reference is held in
    // texture_.
    state_.texture = texture.get();
    texture_ = std::move(texture);
}
void RenderEncoder::set_fragment_sampler(std::shared_ptr<Sampler> sampler) {
    state_.sampler = sampler ? sampler->descriptor().label : std::string();
}
void RenderEncoder::set_stencil_reference(uint32_t reference) { state_.stencil_reference = reference; }
void RenderEncoder::set_blend_color(float red, float green, float blue, float alpha) {
    state_.blend_color[0] = red, state_.blend_color[1] = green, state_.blend_color[2] = blue,
    state_.blend_color[3] = alpha;
}
void RenderEncoder::set_cull_mode(uint32_t mode, bool clockwise) {
    state_.cull_mode = mode;
    state_.clockwise = clockwise;
}
void RenderEncoder::set_depth_clamp(bool clamp) { state_.depth_clamp = clamp; }
void RenderEncoder::draw(uint32_t primitive, uint32_t vertex_start, uint32_t vertex_count) {
    // Each draw copies the whole current state. Settings carry over to the following draws, and
    // changes made after this call don't alter it.
    DrawRecord record = state_;
    record.primitive = primitive, record.vertex_start = vertex_start, record.vertex_count = vertex_count;
    // The step owns references to both textures, so they live until the worker runs it, even when
    // the encoder is bound to others by then.
    std::shared_ptr<Texture> target = target_, source = texture_;
    // The picture draw is recognised by the name of its vertex function together with its three
    // vertices. Changing either in the shell means changing this test too, or the draw is just
    // recorded and paints nothing.
    const bool picture = pipeline_ && pipeline_->descriptor().vertex &&
                         pipeline_->descriptor().vertex->name() == "shell_vertex" && vertex_count == 3;
    // The lambda is mutable so the record can be moved into the target at the end. That relies on
    // the step running once, which finish() ensures by taking the list of steps away.
    owner_.record([record = std::move(record), target, source, picture]() mutable {
        if (target == nullptr) return;
        if (picture && source != nullptr && !source->bytes().empty() && !target->bytes().empty())
            sample_picture(record, *source, *target);
        target->keep_draw(std::move(record));
    });
}
void RenderEncoder::end() { ended_ = true; }

void BlitEncoder::copy_texture_to_buffer(std::shared_ptr<Texture> texture, uint32_t x, uint32_t y, uint32_t width,
                                         uint32_t height, std::shared_ptr<Buffer> buffer, uint64_t offset,
                                         uint64_t bytes_per_row, uint64_t bytes_per_image, BlitOption option) {
    (void)bytes_per_image;
    // Copying the arguments keeps the texture and buffer alive until the step runs. The texels are
    // read then, after the earlier passes and blits of the same command buffer have written them.
    owner_.record([=] {
        if (texture == nullptr || buffer == nullptr) return;
        // An origin outside the texture gives a size of 0 instead of a wrapped unsigned
        // difference.
        const uint32_t w = x < texture->width() ? std::min(width, texture->width() - x) : 0;
        const uint32_t h = y < texture->height() ? std::min(height, texture->height() - y) : 0;
        const bool depth = option == BlitOption::depth_from_depth_stencil;
        if (depth ? texture->depth().empty() : texture->bytes().empty()) return;
        for (uint32_t r = 0; r < h; ++r) {
            const uint64_t at = offset + r * bytes_per_row;
            // Stops at the first row that would pass the end of the buffer; rows already copied
            // stay there.
            if (at + static_cast<uint64_t>(w) * 4 > buffer->length()) return;
            const uint64_t texel = (static_cast<uint64_t>(y) + r) * texture->width() + x;
            // A depth value is a 4-byte float, the same size as a colour texel, so one row length
            // and one stride serve both planes.
            const void* from = depth ? static_cast<const void*>(texture->depth().data() + texel)
                                     : static_cast<const void*>(texture->bytes().data() + texel * 4);
            std::memcpy(buffer->contents() + at, from, static_cast<size_t>(w) * 4);
        }
    });
}

void BlitEncoder::copy_buffer_to_texture(std::shared_ptr<Buffer> buffer, uint64_t offset, uint64_t bytes_per_row,
                                         std::shared_ptr<Texture> texture, uint32_t x, uint32_t y, uint32_t width,
                                         uint32_t height) {
    owner_.record([=] {
        if (texture == nullptr || buffer == nullptr || texture->bytes().empty()) return;
        // Needed before the unsigned subtractions in the next line, which would wrap for an origin
        // outside the texture.
        if (x >= texture->width() || y >= texture->height()) return;
        const uint32_t w = std::min(width, texture->width() - x), h = std::min(height, texture->height() - y);
        for (uint32_t r = 0; r < h; ++r) {
            const uint64_t at = offset + r * bytes_per_row;
            // The whole row must lie inside the buffer before any of it is read; otherwise the
            // copy ends with the rows done so far.
            if (at + static_cast<uint64_t>(w) * 4 > buffer->length()) return;
            std::memcpy(texture->bytes().data() + ((static_cast<uint64_t>(y) + r) * texture->width() + x) * 4,
                        buffer->contents() + at, static_cast<size_t>(w) * 4);
        }
    });
}

void BlitEncoder::copy_texture_to_texture(std::shared_ptr<Texture> source, std::shared_ptr<Texture> destination) {
    owner_.record([=] {
        if (source == nullptr || destination == nullptr) return;
        // The vectors are assigned whole, so unequal sizes would leave the destination's storage
        // out of step with its descriptor. Levels past 0 are not part of this copy.
        if (source->width() != destination->width() || source->height() != destination->height()) return;
        destination->bytes() = source->bytes();
        destination->depth() = source->depth();
        destination->stencil() = source->stencil();
    });
}
void BlitEncoder::end() { ended_ = true; }

// --- command buffers ---

RenderEncoder& CommandBuffer::render_encoder(const RenderPassDescriptor& pass) {
    // The constructor is private to this friend class, so make_unique can't be used. Holding
    // encoders by pointer keeps the returned reference valid when the vector grows.
    render_encoders_.push_back(std::unique_ptr<RenderEncoder>(new RenderEncoder(*this)));
    RenderEncoder& encoder = *render_encoders_.back();
    encoder.target_ = pass.color;
    // The load action is a step too, recorded before the pass's draws, so the clear runs in its
    // place among the buffer's other work and not when the encoder is requested.
    record([pass] {
        if (pass.color != nullptr && pass.color_load == LoadAction::clear && !pass.color->bytes().empty()) {
            uint8_t texel[4];
            color_bytes(pass.color->format(), pass.clear_color, texel);
            auto& bytes = pass.color->bytes();
            for (size_t i = 0; i + 4 <= bytes.size(); i += 4) std::memcpy(bytes.data() + i, texel, 4);
            // The kept records describe what is in the picture, so they go with the cleared
            // pixels. The running total in draw_count() is not reset, and a pass that loads its
            // target keeps both.
            pass.color->draws().clear();
        }
        if (pass.depth_stencil != nullptr && pass.depth_load == LoadAction::clear) {
            // One load action governs both planes: depth_load decides for the stencil as well as
            // the depth.
            std::fill(pass.depth_stencil->depth().begin(), pass.depth_stencil->depth().end(),
                      static_cast<float>(pass.clear_depth));
            std::fill(pass.depth_stencil->stencil().begin(), pass.depth_stencil->stencil().end(), pass.clear_stencil);
        }
    });
    return encoder;
}

BlitEncoder& CommandBuffer::blit_encoder() {
    blit_encoders_.push_back(std::unique_ptr<BlitEncoder>(new BlitEncoder(*this)));
    return *blit_encoders_.back();
}

void CommandBuffer::add_completed_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
}

void CommandBuffer::present(std::shared_ptr<Drawable> drawable, double at_media_time) {
    record([drawable, at_media_time] {
        if (drawable == nullptr) return;
        if (auto layer = drawable->owner.lock()) layer->show(*drawable->texture());
        // A requested time is passed on as it is, without waiting for it: 12.5 reports 12.5 at
        // once. Zero or a negative value reports the media clock instead.
        drawable->presented(at_media_time > 0 ? at_media_time : media_time());
    });
}

void CommandBuffer::record(Step step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
}

void CommandBuffer::commit() {
    {
        std::lock_guard lock(mutex_);
        // A second commit does nothing, so a buffer can't be queued twice. The status changes
        // before the submit, because the worker may finish the buffer before submit() returns and
        // its final status must not be overwritten.
        if (status_ != CommandStatus::not_enqueued) return;
        status_ = CommandStatus::committed;
    }
    // This needs the buffer to be owned by a shared_ptr, as those from
    // CommandQueue::command_buffer() are.
    Worker::get().submit(shared_from_this());
}

void CommandBuffer::finish(bool failed, std::string reason) {
    std::vector<Step> steps;
    {
        std::lock_guard lock(mutex_);
        // The steps are taken out under the lock and run without it. They run once, and what they
        // captured is released when this call ends.
        steps.swap(steps_);
    }
    // A failed buffer runs none of its steps: no clears, draws, copies or presents take place,
    // though its completion handlers are still called.
    if (!failed)
        for (auto& step : steps) step();
    std::vector<Handler> handlers;
    {
        std::lock_guard lock(mutex_);
        // The outcome is stored before the handlers run, so they can read it through status() and
        // error(). Those take the same mutex, which is why the handlers are called after it is
        // released.
        status_ = failed ? CommandStatus::error : CommandStatus::completed;
        if (failed && !reason.empty()) error_ = std::make_unique<Error>(Error{std::move(reason)});
        handlers.swap(handlers_);
    }
    for (auto& handler : handlers) handler(*this);
    std::lock_guard lock(mutex_);
    done_.notify_all();
}

void CommandBuffer::wait_until_completed() {
    std::unique_lock lock(mutex_);
    // An uncommitted buffer counts as nothing to wait for, so the call returns at once instead of
    // blocking on work that was never queued.
    done_.wait(lock, [&] {
        return status_ == CommandStatus::completed || status_ == CommandStatus::error ||
               status_ == CommandStatus::not_enqueued;
    });
}

CommandStatus CommandBuffer::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

const Error* CommandBuffer::error() const {
    std::lock_guard lock(mutex_);
    // The pointer refers to an object owned by the command buffer, so it must not be used after
    // the buffer is gone.
    return error_.get();
}

std::shared_ptr<CommandBuffer> CommandQueue::command_buffer() { return std::make_shared<CommandBuffer>(); }

// --- the device ---

std::shared_ptr<Device> create_system_default_device() {
    StandIn& s = standin();
    std::lock_guard lock(s.mutex);
    if (!s.device_present) return nullptr;
    return std::make_shared<Device>("Skelda host-memory GPU");
}

std::shared_ptr<CommandQueue> Device::new_command_queue() { return std::make_shared<CommandQueue>(); }

std::shared_ptr<Buffer> Device::new_buffer(uint64_t length, Storage) {
    if (creation_fails(controls::Creation::buffer)) return nullptr;
    // Relaxed order is enough for a bare count, as no other data is published through it. Buffers
    // constructed directly, without a device, are not counted.
    standin().buffers_made.fetch_add(1, std::memory_order_relaxed);
    return std::make_shared<Buffer>(length);
}

std::shared_ptr<Texture> Device::new_texture(const TextureDescriptor& descriptor) {
    // Sizes outside 1 to 16384 are turned away before the failure count is consulted, so such a
    // request doesn't use up a failure meant for a valid one.
    if (descriptor.width == 0 || descriptor.height == 0 || descriptor.width > 16384 || descriptor.height > 16384)
        return nullptr;
    if (creation_fails(controls::Creation::texture)) return nullptr;
    return std::make_shared<Texture>(descriptor);
}

std::shared_ptr<Sampler> Device::new_sampler(const SamplerDescriptor& descriptor) {
    if (creation_fails(controls::Creation::sampler)) return nullptr;
    return std::make_shared<Sampler>(descriptor);
}

std::shared_ptr<DepthStencilState> Device::new_depth_stencil_state(const DepthStencilDescriptor& descriptor) {
    if (creation_fails(controls::Creation::depth_stencil)) return nullptr;
    return std::make_shared<DepthStencilState>(descriptor);
}

std::shared_ptr<Library> Device::new_library(const std::string& source, bool safe_math, Error& error) {
    std::string reason;
    if (creation_fails(controls::Creation::library, &reason)) {
        error.description = reason;
        return nullptr;
    }
    // Nothing is compiled here: an "#error" anywhere in the source stands for a compile failure,
    // and the text from it to the end of its line becomes the reason.
    const size_t mark = source.find("#error");
    if (mark != std::string::npos) {
        const size_t end = source.find('\n', mark);
        error.description = source.substr(mark, end == std::string::npos ? std::string::npos : end - mark);
        return nullptr;
    }
    return std::make_shared<Library>(source, safe_math);
}

std::shared_ptr<RenderPipeline> Device::new_render_pipeline(const RenderPipelineDescriptor& descriptor, Error& error) {
    std::string reason;
    // Covers the waiting form only. The background form draws on its own count in async_pipelines,
    // so the two can be made to fail separately.
    if (creation_fails(controls::Creation::pipeline, &reason)) {
        error.description = reason;
        return nullptr;
    }
    if (descriptor.vertex == nullptr || descriptor.fragment == nullptr) {
        error.description = "the pipeline has no vertex or fragment function";
        return nullptr;
    }
    return std::make_shared<RenderPipeline>(descriptor);
}

void Device::new_render_pipeline_async(const RenderPipelineDescriptor& descriptor, PipelineHandler handler) {
    StandIn& s = standin();
    std::chrono::milliseconds delay;
    bool failed = false;
    std::string reason;
    {
        // Delay and outcome are fixed when the request is made, so changing the controls
        // afterwards doesn't affect requests already under way.
        std::lock_guard lock(s.mutex);
        delay = s.pipeline_delay;
        if (s.async_pipelines.count > 0) {
            --s.async_pipelines.count;
            failed = true;
            reason = s.async_pipelines.reason;
        }
    }
    // Each request gets its own detached thread, so handlers may overlap and finish in any order.
    // Nothing joins these threads, so what a handler uses must stay alive until it has run.
    std::thread([descriptor, handler = std::move(handler), delay, failed, reason] {
        std::this_thread::sleep_for(delay);
        if (failed) {
            // The error lives on this thread's stack, so a handler that wants the reason later has
            // to copy it.
            Error error{reason};
            handler(nullptr, &error);
        } else {
            handler(std::make_shared<RenderPipeline>(descriptor), nullptr);
        }
    }).detach();
}

double media_time() {
    std::function<double()> clock;
    {
        StandIn& s = standin();
        std::lock_guard lock(s.mutex);
        // The clock is copied and called after the lock is released, so a clock supplied by a test
        // may itself use the controls.
        clock = s.media_clock;
    }
    if (clock) return clock();
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// --- drawables and the window ---

void Drawable::add_presented_handler(std::function<void(double)> handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
}

void Drawable::presented(double time) {
    std::vector<std::function<void(double)>> handlers;
    {
        std::lock_guard lock(mutex_);
        // Handlers are taken out before they are called, so each runs once, and one that adds
        // another handler doesn't deadlock on the mutex.
        handlers.swap(handlers_);
    }
    for (auto& handler : handlers) handler(time);
}

void DisplayLayer::set_drawable_size(uint32_t width, uint32_t height) {
    drawable_width_ = width;
    drawable_height_ = height;
}

std::shared_ptr<Drawable> DisplayLayer::next_drawable() {
    // Comes before the size check, so a picture that is already waiting reaches the window even
    // when no drawable can be made.
    flush_shown();
    if (drawable_width_ == 0 || drawable_height_ == 0) return nullptr;
    TextureDescriptor descriptor;
    descriptor.format = pixel_format;
    descriptor.width = drawable_width_;
    descriptor.height = drawable_height_;
    descriptor.render_target = true;
    // Every call makes a new texture instead of waiting for a pooled one. It starts zeroed, and a
    // failure asked for through fail_creations() leads to a null drawable.
    auto texture = device ? device->new_texture(descriptor) : nullptr;
    if (texture == nullptr) return nullptr;
    auto drawable = std::make_shared<Drawable>(std::move(texture));
    return drawable;
}

void DisplayLayer::show(const Texture& texture) {
    std::lock_guard lock(shown_mutex_);
    // Keeps a copy, so the texture can change or go away before the window is updated. A second
    // picture stored before the next flush replaces the first.
    shown_ = texture.bytes();
    shown_width_ = texture.width();
    shown_height_ = texture.height();
    shown_pending_ = true;
}

// Windows are drawn from the main thread: the drawable shown last reaches the window here.
void DisplayLayer::flush_shown() {
    std::vector<uint8_t> bytes;
    uint32_t width = 0, height = 0;
    {
        std::lock_guard lock(shown_mutex_);
        if (!shown_pending_) return;
        shown_pending_ = false;
        // Swapping moves the pixels out without copying, and the slower SDL calls below then run
        // without the lock, so show() is not held up by them.
        bytes.swap(shown_);
        width = shown_width_, height = shown_height_;
    }
    if (window == nullptr || width == 0 || height == 0) return;
    SDL_Surface* surface = SDL_GetWindowSurface(window);
    if (surface == nullptr) return;
    // Both are SDL's byte-order formats, which match the layer's bytes in memory on machines of
    // either endianness.
    const SDL_PixelFormat format = pixel_format == PixelFormat::bgra8 ? SDL_PIXELFORMAT_BGRA32 : SDL_PIXELFORMAT_RGBA32;
    // SDL doesn't copy these pixels, so bytes has to outlive the surface; the surface is destroyed
    // below before the vector goes out of scope.
    SDL_Surface* picture = SDL_CreateSurfaceFrom(static_cast<int>(width), static_cast<int>(height), format,
                                                 bytes.data(), static_cast<int>(width * 4));
    if (picture != nullptr) {
        SDL_BlitSurfaceScaled(picture, nullptr, surface, nullptr, SDL_SCALEMODE_NEAREST);
        SDL_DestroySurface(picture);
        SDL_UpdateWindowSurface(window);
    }
}

std::unique_ptr<View> create_view(SDL_Window* window) {
    if (window == nullptr) {
        SDL_SetError("there is no window for the view");
        return nullptr;
    }
    // The window shows host bytes: SDL's plain X11 surface, not one through a GL driver.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    auto view = std::make_unique<View>();
    view->window = window;
    view->layer = std::make_shared<DisplayLayer>();
    view->layer->window = window;
    return view;
}

void destroy_view(std::unique_ptr<View> view) {
    // The layer is shared and may outlive its view. Without a window, flush_shown() drops the
    // pictures instead of drawing into one that may be gone.
    if (view != nullptr && view->layer != nullptr) view->layer->window = nullptr;
}

uint64_t window_flag() { return 0; }

namespace ui {
bool init_for_window(SDL_Window* window) { return window != nullptr; }
// As the Metal renderer of the interface does, it makes the textures the interface asks
// for itself; here they are names without pixels.
bool init(const std::shared_ptr<Device>& device) {
    if (device == nullptr) return false;
    // Tells ImGui that this renderer handles texture requests. Having set it, render() must answer
    // the requests that arrive with the draw data.
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    return true;
}
void new_frame(const RenderPassDescriptor&) {}
void render(ImDrawData* data, CommandBuffer&, RenderEncoder& encoder) {
    if (data == nullptr) return;
    halvard::ui::answer_texture_requests(data);
    // Leaves one record for each draw list, with no vertices. The zero count also keeps these
    // draws from being taken for the picture draw, which needs three.
    for (int i = 0; i < data->CmdListsCount; ++i) encoder.draw(3, 0, 0);
}
void shutdown() {}
void shutdown_window() {}
}  // namespace ui

// --- controls ---

namespace controls {
void set_device_present(bool present) {
    std::lock_guard lock(standin().mutex);
    standin().device_present = present;
}
void fail_creations(Creation kind, uint32_t count, std::string reason) {
    std::lock_guard lock(standin().mutex);
    // Replaces what is left of an earlier request and doesn't add to it: asking for 3 and then 1
    // fails one creation, and a count of 0 cancels.
    standin().creations[static_cast<int>(kind)] = Failures{count, std::move(reason)};
}
void fail_command_buffers(uint32_t count, std::string reason) {
    std::lock_guard lock(standin().mutex);
    standin().command_buffers = Failures{count, std::move(reason)};
}
void hold_completions(bool hold) { Worker::get().hold(hold); }
void drain() { Worker::get().drain(); }
void set_pipeline_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(standin().mutex);
    standin().pipeline_delay = delay;
}
void fail_async_pipelines(uint32_t failures, std::string reason) {
    std::lock_guard lock(standin().mutex);
    standin().async_pipelines = Failures{failures, std::move(reason)};
}
void set_media_clock(std::function<double()> clock) {
    std::lock_guard lock(standin().mutex);
    standin().media_clock = std::move(clock);
}
uint64_t buffers_made() { return standin().buffers_made.load(); }
}  // namespace controls

}  // namespace skelda::metal::layer
