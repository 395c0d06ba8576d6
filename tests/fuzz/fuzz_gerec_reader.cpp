// deps: skelda_game_replay halvard_host halvard_gpu
// Arbitrary bytes as a GE recording: the reader either refuses them with its own texts or
// hands over records that replay into a backend without breaking what backends rely on
// (indices inside the vertices, raw bytes of count x stride, 1-8 texture levels), and
// nothing reads past the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "game/replay/replay_target.h"
#include "game/replay/replay_tool.h"

namespace {

using halvard::gpu::DrawCall;

// Draws nothing: submit, write_back_depth and upload_frame abort on arguments that break the rules
// or touch the memory they are given, and the other methods do nothing or return fixed answers.
class CheckingBackend final : public halvard::gpu::GeBackend {
public:
    bool initialize(const halvard::gpu::BackendConfig&, std::string&) override { return true; }
    void shutdown() override {}
    void begin_frame() override {}
    void begin_display_list() override {}
    void submit(const DrawCall& d, const corvane::GuestMemory&) override {
        // Indices are bounded by the raw count only when there are no decoded vertices and a raw
        // pointer is set. With neither kind of vertex the bound is 0, so a single index aborts.
        const uint64_t vertices = d.vertices.empty() && d.raw_vertices != nullptr ? d.raw_vertex_count : d.vertices.size();
        for (uint16_t i : d.indices)
            if (i >= vertices) std::abort();
        if (d.texture.level_count == 0 || d.texture.level_count > 8) std::abort();
        if (d.raw_vertices != nullptr) {
            // The volatile sink keeps the compiler from dropping reads whose result is unused. The
            // raw bytes are read even when decoded vertices are present.
            volatile uint8_t sink = 0;
            const uint64_t bytes = uint64_t{d.raw_vertex_count} * d.raw_vertex_stride;
            for (uint64_t b = 0; b < bytes; ++b) sink = sink ^ d.raw_vertices[b];  // ASan sees a short copy
        }
    }
    void block_transfer(const halvard::gpu::BlockTransfer&, corvane::GuestMemory&) override {}
    void write_back_frame(corvane::GuestMemory&) override {}
    void read_back_framebuffer(uint32_t, corvane::GuestMemory&) override {}
    bool write_back_depth(uint32_t, uint32_t, uint32_t, corvane::GuestMemory&, const char* reason) override {
        if (reason == nullptr) std::abort();
        return false;
    }
    void upload_frame(uint32_t, const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride) override {
        if (pixels == nullptr || stride < width) std::abort();
        volatile uint8_t sink = 0;
        // Stride counts pixels of four bytes, and the last row needs only width of them: width 2,
        // height 2, stride 4 reads byte (1 * 4 + 2) * 4 - 1 = 23. The zero test comes first
        // because height - 1 would wrap.
        if (width != 0 && height != 0) sink = pixels[(uint64_t{height - 1} * stride + width) * 4 - 1];
        (void)sink;
    }
    halvard::gpu::PresentImage present_image(uint32_t) override { return {}; }
    bool capture_frame(const std::string&) override { return false; }
    uint64_t draws_submitted() const override { return 0; }
    uint64_t frames_presented() const override { return 0; }
    uint64_t target_size() const override { return uint64_t{272} << 32 | 480; }
};

// Built on the first call and kept for the whole process, so one backend and one 32 MiB guest
// memory serve every input.
skelda::replay::Targets& targets() {
    static skelda::replay::Targets list = [] {
        skelda::replay::Targets made;
        auto target = std::make_unique<skelda::replay::ReplayTarget>("check");
        target->backend = std::make_unique<CheckingBackend>();
        target->memory = std::make_unique<corvane::GuestMemory>(0x2000000);
        made.push_back(std::move(target));
        return made;
    }();
    return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    skelda::replay::Recording recording;
    recording.bytes.assign(data, data + size);
    try {
        skelda::replay::parse_recording("fuzz.gerec", recording);
    } catch (const skelda::replay::BadFile&) {
        // A refused input is a normal result; an exception of another type is not caught and ends
        // the fuzzer.
        return 0;
    }
    try {
        // Records run in order, and the first BadFile ends the replay, skipping the flush as well.
        for (uint64_t i = 0; i < recording.records.size(); ++i)
            skelda::replay::apply_record(i, recording.records[i], targets());
        for (auto& target : targets()) skelda::replay::flush_pending_transfer(*target);
    } catch (const skelda::replay::BadFile&) {
    }
    return 0;
}
