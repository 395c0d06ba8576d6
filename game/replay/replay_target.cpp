/*
 * Plays recorded calls on a set of targets, each with its own backend and guest memory and, where
 * the backend needs one, a window renderer. start_target must succeed before a target gets
 * records; apply_record then plays one record at a time, and present_target shows the frame,
 * captures it if asked and begins the next. A transfer goes to the backend at once, but its copy
 * within guest memory waits in the target until the next record other than Memory, or the next
 * present.
 */
#include "game/replay/replay_target.h"

#include <chrono>
#include <cstring>

#include "game/replay/gerec_format.h"
#include "kit/gpu/backend_registry.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/settings.h"

namespace skelda::replay {

namespace {

using gerec::PayloadReader;
using gerec::RecordKind;
using Clock = std::chrono::steady_clock;

// A function-local static is built at first use, so a maker can be set even during static
// initialization. It is empty until then, which start_target tests for.
ReplayRendererMaker& renderer_maker() {
    static ReplayRendererMaker maker;
    return maker;
}

double elapsed_ms(Clock::time_point start) {
    // Nanoseconds to milliseconds: 2500000 becomes 2.5.
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
           1e6;
}

// Runs `work` and adds its time to the target's frame.
template <typename Work>
void timed(ReplayTarget& target, Work&& work) {
    const Clock::time_point start = Clock::now();
    work();
    target.frame_ms += elapsed_ms(start);
}

}  // namespace

BadFile::BadFile(uint64_t record, uint8_t kind, const std::string& message)
    : std::runtime_error("record " + std::to_string(record) + " (" + std::string(gerec::kind_name(kind)) +
                         "): " + message) {}

void set_replay_renderer_maker(ReplayRendererMaker maker) { renderer_maker() = std::move(maker); }

ReplayTarget::~ReplayTarget() {
    // Only a backend whose initialize succeeded is shut down. It goes before the renderer, because
    // its configuration handed it that renderer.
    if (backend && started) backend->shutdown();
    started = false;
    backend.reset();
    renderer.reset();
    memory.reset();
}

// On failure the target may already hold a backend or a renderer, but `started` stays unset, so
// the destructor releases them without calling shutdown.
bool start_target(ReplayTarget& target, const std::string& backend_name, uint32_t scale, std::string& error) {
    target.backend = halvard::gpu::make_backend(backend_name);
    if (!target.backend) {
        error = "there is no GE backend " + backend_name + " (there are:";
        for (const std::string& name : halvard::gpu::backend_names()) error += " " + name;
        error += ")";
        return false;
    }
    const auto& settings = halvard::settings::current();
    halvard::gpu::BackendConfig config;
    // A scale of 0 means the one from the settings.
    config.internal_scale = scale != 0 ? scale : settings.internal_scale;
    config.sharp_textures = settings.sharp_textures;
    if (target.backend->needs_renderer()) {
        // This text stands when no maker has been set; otherwise the maker and initialize are
        // given the string for their own reason.
        std::string renderer_error = "this build has no window renderer";
        target.renderer.reset();
        if (renderer_maker()) target.renderer = renderer_maker()(renderer_error);
        const char* app = halvard::game().app_name;
        if (target.renderer &&
            !target.renderer->initialize(std::string(app != nullptr ? app : "") + " ge_replay (" + target.label + ")",
                                         renderer_error))
            target.renderer.reset();
        if (!target.renderer) {
            error = "the window shell cannot be made (" + renderer_error + ")";
            return false;
        }
        // The low 32 bits of target_size are compared as the width: scale 2 asks for 960, and the
        // renderer is resized only when it has another width.
        if (scale != 0 && uint64_t{scale} * 480 != (target.renderer->target_size() & 0xFFFFFFFFu))
            target.renderer->set_internal_scale(scale);
        config.renderer = target.renderer->renderer();
    }
    if (!target.backend->initialize(config, error)) return false;
    target.started = true;
    // Opens the first frame; present_target opens each later one, so records find a frame begun.
    target.backend->begin_frame();
    const uint32_t ram = halvard::game().ram_size;
    // A profile that gives no RAM size gets 32 MiB.
    target.memory = std::make_unique<corvane::GuestMemory>(ram != 0 ? ram : 0x2000000u);
    return true;
}

bool present_target(ReplayTarget& target, uint32_t frame_buffer, const std::string& capture_path,
                    uint32_t scale) {
    const Clock::time_point start = Clock::now();
    // The guest memory copy of a last transfer must be done before the frame is presented, as no
    // further record may come to trigger it.
    flush_pending_transfer(target);
    (void)target.backend->present_image(frame_buffer);
    if (target.renderer) target.renderer->present(frame_buffer);
    if (scale != 0 && target.backend->supports_internal_scale()) target.backend->set_internal_scale(scale);
    // Captured before begin_frame starts the next frame. Without a capture path the result is
    // true.
    const bool result = capture_path.empty() || target.backend->capture_frame(capture_path);
    target.backend->begin_frame();
    if (target.renderer) target.renderer->pump_events();
    target.frame_ms += elapsed_ms(start);
    return result;
}

void flush_pending_transfer(ReplayTarget& target) {
    if (!target.pending) return;
    // Cleared first, so the transfer is dealt with once even when the copy stops early.
    target.pending = false;
    timed(target, [&] {
        const halvard::gpu::BlockTransfer& t = target.pending_transfer;
        corvane::GuestMemory& memory = *target.memory;
        const uint64_t bpp = t.bytes_per_pixel;
        const uint64_t row_bytes = uint64_t{t.width} * bpp;
        // The guest's own address arithmetic is 32-bit.
        uint32_t source = static_cast<uint32_t>(t.source_address + bpp * (t.source_x + uint64_t{t.source_stride} * t.source_y));
        // The 64-bit sum is cut to 32 bits. With 4 bytes a pixel, x 16, y 2 and a stride of 512,
        // the start lies 4 * (16 + 1024) = 4160 bytes past the base.
        uint32_t dest = static_cast<uint32_t>(t.dest_address + bpp * (t.dest_x + uint64_t{t.dest_stride} * t.dest_y));
        for (uint32_t row = 0; row < t.height; ++row) {
            const uint8_t* from = memory.raw_pointer(source, row_bytes);
            uint8_t* to = memory.raw_pointer(dest, row_bytes);
            // A row without a pointer ends the copy: the transfer counts once as left out, and
            // rows already copied stay. Rows of no bytes need no pointer.
            if (row_bytes != 0 && (from == nullptr || to == nullptr)) {
                ++target.transfers_left_out;
                return;
            }
            // Source and destination lie in the same guest memory and a row may overlap itself,
            // which memcpy does not allow.
            if (row_bytes != 0) std::memmove(to, from, row_bytes);
            source += static_cast<uint32_t>(uint64_t{t.source_stride} * bpp);
            dest += static_cast<uint32_t>(uint64_t{t.dest_stride} * bpp);
        }
    });
}

// The payload is parsed and checked once, before the loop over the targets, so a malformed record
// throws BadFile without its own call reaching any of them. Transfers still pending may have been
// copied by then. Memory records don't trigger that copy: those that follow a transfer are written
// first, and the copy then reads the bytes they brought.
void apply_record(uint64_t index, const RecordView& record, Targets& targets) {
    const auto kind = static_cast<RecordKind>(record.kind);
    if (kind != RecordKind::Memory)
        for (auto& target : targets) flush_pending_transfer(*target);
    PayloadReader reader(record.payload, record.length);
    const uint64_t length = record.length;
    switch (kind) {
    case RecordKind::Memory: {
        const uint32_t address = reader.u32();
        const uint32_t count = reader.u32();
        // The length is tested first because `length - 8` is unsigned and would wrap for a shorter
        // payload. With a length of 24, at most 16 bytes may follow.
        if (length < 8 || count > length - 8) throw BadFile(index, record.kind, "the bytes are cut short");
        const uint8_t* bytes = record.payload + 8;
        for (auto& target : targets)
            timed(*target, [&] {
                uint8_t* to = target->memory->raw_pointer(address, count);
                // Memory is written whole or not at all; a range without a pointer adds its full
                // count to the bytes left out.
                if (to != nullptr) std::memcpy(to, bytes, count);
                else target->bytes_left_out += count;
            });
        break;
    }
    case RecordKind::Words: {
        const uint32_t address = reader.u32();
        const uint32_t step = reader.u32();
        const uint32_t count = reader.u32();
        // Widened before multiplying: a count of 0x40000000 times 4 would be 0 in 32 bits and pass
        // the check.
        if (length < 12 || uint64_t{count} * 4 > length - 12) throw BadFile(index, record.kind, "the words are cut short");
        const uint8_t* words = record.payload + 12;
        for (auto& target : targets)
            timed(*target, [&] {
                for (uint32_t i = 0; i < count; ++i) {
                    // Each word is looked up by itself, so one without a pointer costs 4 bytes and
                    // the others are still written. From 0x1000 with a step of 16, word 2 goes to
                    // 0x1020.
                    uint8_t* to = target->memory->raw_pointer(address + i * step, 4);
                    if (to != nullptr) std::memcpy(to, words + size_t{i} * 4, 4);
                    else target->bytes_left_out += 4;
                }
            });
        break;
    }
    case RecordKind::DisplayList:
        for (auto& target : targets) timed(*target, [&] { target->backend->begin_display_list(); });
        break;
    case RecordKind::Draw: {
        gerec::RecordedDraw draw;
        gerec::read_draw(reader, draw);
        if (reader.failed()) throw BadFile(index, record.kind, "the draw does not parse");
        for (auto& target : targets) timed(*target, [&] { target->backend->submit(draw.draw, *target->memory); });
        break;
    }
    case RecordKind::Transfer: {
        halvard::gpu::BlockTransfer transfer;
        if (!gerec::read_transfer(reader, transfer)) throw BadFile(index, record.kind, "the transfer does not parse");
        for (auto& target : targets) {
            // The backend sees the transfer while guest memory still holds what was there before
            // the copy. The flush at the top has already emptied the pending slot, so no earlier
            // transfer is overwritten.
            timed(*target, [&] { target->backend->block_transfer(transfer, *target->memory); });
            target->pending_transfer = transfer;
            target->pending = true;
        }
        break;
    }
    case RecordKind::ReadBack: {
        const uint32_t address = reader.u32();
        if (reader.failed()) throw BadFile(index, record.kind, "no address");
        for (auto& target : targets)
            timed(*target, [&] { target->backend->read_back_framebuffer(address, *target->memory); });
        break;
    }
    case RecordKind::WriteBackFrame:
        for (auto& target : targets) timed(*target, [&] { target->backend->write_back_frame(*target->memory); });
        break;
    case RecordKind::WriteBackDepth: {
        const uint32_t frame_buffer = reader.u32();
        const uint32_t depth = reader.u32();
        const uint32_t stride = reader.u32();
        (void)reader.u8();
        // The byte read and dropped above sits between the stride and the reason; without that
        // read the string would start one byte early.
        const std::string reason = reader.string();
        if (reader.failed()) throw BadFile(index, record.kind, "the arguments do not parse");
        for (auto& target : targets)
            timed(*target, [&] {
                (void)target->backend->write_back_depth(frame_buffer, depth, stride, *target->memory, reason.c_str());
            });
        break;
    }
    case RecordKind::Upload: {
        const uint32_t address = reader.u32();
        const uint32_t width = reader.u32();
        const uint32_t height = reader.u32();
        if (length < 12 || uint64_t{width} * height * 4 > length - 12)
            throw BadFile(index, record.kind, "the pixels are cut short");
        // The pixels follow the three header words at 4 bytes each, so a 480x272 picture needs
        // 522240 bytes after the first 12.
        const uint8_t* pixels = record.payload + 12;
        for (auto& target : targets)
            timed(*target, [&] { target->backend->upload_frame(address, pixels, width, height, width); });
        break;
    }
    case RecordKind::Resolution: {
        const uint32_t width = reader.u32();
        const uint32_t height = reader.u32();
        if (reader.failed()) throw BadFile(index, record.kind, "the size does not parse");
        // A size that is no whole multiple of 480x272 no replay draws at (the tool says so).
        const uint32_t scale = gerec::scale_of_size(width, height);
        if (scale != 0)
            for (auto& target : targets)
                if (target->backend->supports_internal_scale())
                    timed(*target, [&] { target->backend->set_internal_scale(scale); });
        break;
    }
    // A kind without a case does nothing beyond the flush at the top.
    default: break;
    }
}

}  // namespace skelda::replay
