/*
 * Wraps another GPU backend, passes its calls on and, while recording, writes what those calls
 * take to a .gerec file. begin_frame() drives the states: it compares the inner backend's count of
 * presented frames with the last boundary, closes a finished frame, and starts the recording when
 * the first wanted frame is due. Draws and transfers put the guest memory they read in front of
 * their own record, skipping ranges whose hash has not changed. finish() ends the file after the
 * last frame or when the backend is shut down early.
 */
#include "game/replay/record_backend.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "game/replay/file_bytes.h"
#include "game/replay/gerec_format.h"
#include "game/replay/private_folder.h"
#include "game/replay/recording_file.h"
#include "kit/gpu/backend_registry.h"
#include "kit/gpu/texture_decoder.h"
#include "kit/settings/env.h"
#include "kit/settings/game_profile.h"
#include "runtime/guest_memory.h"

namespace skelda::gerec {

namespace {

using halvard::gpu::BackendConfig;
using halvard::gpu::BlockTransfer;
using halvard::gpu::DrawCall;
using halvard::gpu::GeBackend;
using halvard::gpu::PresentImage;

constexpr uint32_t kVramAddress = 0x04000000;
constexpr uint32_t kVramBytes = 0x200000;
// Distance in bytes between the words sampled from a render target.
constexpr uint32_t kWordStep = 256;

// Leading decimal digits; none read as 0; 0 and 1 both mean 1.
uint64_t frames_setting(const char* name, uint64_t fallback) {
    const char* value = halvard::env(name);
    // An unset or empty variable gives the fallback as it is. Otherwise "12x" gives 12, while "x"
    // has no digits and ends as 1.
    if (value == nullptr || *value == '\0') return fallback;
    uint64_t n = 0;
    for (const char* p = value; *p >= '0' && *p <= '9'; ++p) n = n * 10 + static_cast<uint64_t>(*p - '0');
    return std::max<uint64_t>(n, 1);
}

// "4 GiB", or the bytes of a limit that is no whole number of GiB.
std::string size_text(uint64_t bytes) {
    if (bytes != 0 && bytes % (uint64_t{1} << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
    return std::to_string(bytes) + " bytes";
}

class RecordBackend final : public GeBackend {
public:
    RecordBackend(std::unique_ptr<GeBackend> inner, std::string inner_name, uint64_t replayable_bytes)
        : inner_(std::move(inner)), inner_name_(std::move(inner_name)), replayable_bytes_(replayable_bytes) {}

    // Does the work of shutdown() for an owner that did not call it. Both clear initialized_
    // first, so the recording is finished and the inner backend shut down once.
    ~RecordBackend() override {
        if (initialized_) {
            initialized_ = false;
            if (state_ == kRecording) {
                std::cout << "[gerec] the run ended while recording\n";
                finish();
            }
            inner_->shutdown();
        }
    }

    bool needs_renderer() const override { return inner_->needs_renderer(); }

    bool initialize(const BackendConfig& config, std::string& error) override {
        // When the inner backend fails, initialized_ stays false and neither shutdown() nor the
        // destructor touches it again.
        if (!inner_->initialize(config, error)) return false;
        initialized_ = true;
        const char* path = halvard::env("GE_RECORD");
        first_ = frames_setting("GE_RECORD_AT", 1);
        count_ = frames_setting("GE_RECORD_FRAMES", 3);
        if (path != nullptr && *path != '\0') {
            path_ = path;
            // The last frame is included: first 10 with a count of 3 prints 10-12.
            std::cout << "[gerec] recording frames " << first_ << "-" << (first_ + count_ - 1) << " drawn by "
                      << inner_name_ << " to " << path_ << "\n";
        } else {
            std::cout << "[gerec] " << halvard::env_name("GE_RECORD") << " names no file: " << inner_name_
                      << " draws, nothing is recorded\n";
            // With no file to write, kDone turns this class into a plain pass-through.
            state_ = kDone;
        }
        return true;
    }

    void shutdown() override {
        if (!initialized_) return;
        initialized_ = false;
        if (state_ == kRecording) {
            std::cout << "[gerec] the run ended while recording\n";
            finish();
        }
        inner_->shutdown();
    }

    // A frame is closed here, at the start of the next one, once its present has raised the inner
    // count. With first 10 and count 3, recording starts at n = 9 with the boundary at 9; n = 10,
    // 11 and 12 each close a frame, and the last one ends the recording. A repeated call without a
    // present in between closes nothing.
    void begin_frame() override {
        const uint64_t n = inner_->frames_presented();
        if (state_ == kRecording && n > boundary_frame_) {
            // A renderer resizes after its present: the capture below is already of the new size.
            const bool resized = inner_->target_size() != size_;
            end_frame(n);
            // Must directly follow the FrameEnd record, as that position gives before_capture its
            // meaning. If end_frame() just ended the recording, nothing is written.
            if (resized) note_resolution(ResolutionPlacement::before_capture);
        }
        // Runs after the closing step, so a recording that starts now does not also close a frame.
        // The comparison is >= so that a first frame already passed starts it at once.
        if (state_ == kWaiting && n + 1 >= first_) start(n);
        inner_->begin_frame();
        // Comes after the inner call to catch a resize made by begin_frame() itself. Most other
        // methods check before they forward, which places the change ahead of their own record.
        note_resolution(ResolutionPlacement::in_place);
    }

    void begin_display_list() override {
        note_resolution(ResolutionPlacement::in_place);
        if (state_ == kRecording) write_record(RecordKind::DisplayList, {});
        inner_->begin_display_list();
    }

    bool gpu_decode() const override { return inner_->gpu_decode(); }
    bool check_gpu_decode() const override { return inner_->check_gpu_decode(); }

    void submit(const DrawCall& draw, const corvane::GuestMemory& memory) override {
        note_resolution(ResolutionPlacement::in_place);
        // Recorded before the inner backend draws, so the file holds memory as the draw finds it.
        if (state_ == kRecording) record_draw_inputs(draw, memory);
        inner_->submit(draw, memory);
    }

    void block_transfer(const BlockTransfer& t, corvane::GuestMemory& memory) override {
        note_resolution(ResolutionPlacement::in_place);
        if (state_ == kRecording) {
            // Has to come before the payload is cleared and filled, because record_memory() uses
            // the same payload_ buffer.
            record_vram_once(memory);
            payload_.clear();
            write_transfer(payload_, t);
            write_record(RecordKind::Transfer, payload_);
        }
        inner_->block_transfer(t, memory);
        // The inner backend gets the memory as writable, so the source is looked at again after
        // the transfer and recorded if it differs. The zero tests keep height - 1 from wrapping.
        if (state_ == kRecording && t.width != 0 && t.height != 0) {
            const uint32_t bpp = t.bytes_per_pixel;
            // The last row counts only to the width. With 4 bytes a pixel, stride 512 and size
            // 480x272 the length is 4 * (512 * 271 + 480) = 556928, not the 557056 of full rows.
            record_memory(memory, t.source_address + bpp * (t.source_x + t.source_stride * t.source_y),
                          bpp * (t.source_stride * (t.height - 1) + t.width));
        }
    }

    void write_back_frame(corvane::GuestMemory& memory) override {
        note_resolution(ResolutionPlacement::in_place);
        if (state_ == kRecording) write_record(RecordKind::WriteBackFrame, {});
        inner_->write_back_frame(memory);
    }

    void read_back_framebuffer(uint32_t address, corvane::GuestMemory& memory) override {
        note_resolution(ResolutionPlacement::in_place);
        if (state_ == kRecording) {
            payload_.clear();
            ByteWriter(payload_).u32(address);
            write_record(RecordKind::ReadBack, payload_);
        }
        inner_->read_back_framebuffer(address, memory);
    }

    bool write_back_depth(uint32_t frame_buffer, uint32_t depth_address, uint32_t depth_width,
                          corvane::GuestMemory& memory, const char* reason) override {
        note_resolution(ResolutionPlacement::in_place);
        // The inner call goes first here because the record contains its result.
        const bool result = inner_->write_back_depth(frame_buffer, depth_address, depth_width, memory, reason);
        if (state_ == kRecording) {
            payload_.clear();
            ByteWriter w(payload_);
            w.u32(frame_buffer);
            w.u32(depth_address);
            w.u32(depth_width);
            w.boolean(result);
            w.string(reason != nullptr ? reason : "");
            write_record(RecordKind::WriteBackDepth, payload_);
        }
        return result;
    }

    void upload_frame(uint32_t address, const uint8_t* pixels, uint32_t width, uint32_t height,
                      uint32_t stride) override {
        note_resolution(ResolutionPlacement::in_place);
        upload_frame_record(address, pixels, width, height, stride);
        inner_->upload_frame(address, pixels, width, height, stride);
    }

    PresentImage present_image(uint32_t frame_buffer) override {
        note_resolution(ResolutionPlacement::in_place);
        const PresentImage image = inner_->present_image(frame_buffer);
        // Presenting writes no record of its own; end_frame() puts the buffer address and the
        // image's kind and size into FrameEnd.
        last_frame_buffer_ = frame_buffer;
        last_image_ = image;
        return image;
    }

    bool capture_frame(const std::string& path) override { return inner_->capture_frame(path); }
    uint64_t draws_submitted() const override { return inner_->draws_submitted(); }
    uint64_t frames_presented() const override { return inner_->frames_presented(); }
    bool supports_internal_scale() const override { return inner_->supports_internal_scale(); }
    void set_internal_scale(uint32_t scale) override {
        // Forwarded first, since it is this call that may change the size. A change that takes
        // effect later is noted by a later call.
        inner_->set_internal_scale(scale);
        note_resolution(ResolutionPlacement::in_place);
    }
    uint64_t target_size() const override { return inner_->target_size(); }

private:
    enum State : uint8_t { kWaiting = 0, kRecording = 1, kDone = 2 };

    // Each record goes through here: a kind byte, the length with its lowest byte first, then the
    // payload. A Transfer is 6, 44, 0, 0, 0 and its 44 bytes. Outside kRecording the record is
    // dropped without a message, so the state has to be set before the first record and changed
    // only after the last.
    void write_record(RecordKind kind, const std::vector<uint8_t>& payload) {
        if (state_ != kRecording) return;
        uint8_t header[kRecordHeaderSize];
        header[0] = static_cast<uint8_t>(kind);
        const uint32_t length = static_cast<uint32_t>(payload.size());
        for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<uint8_t>(length >> (8 * i));
        file_.write(header, sizeof header);
        if (length != 0) file_.write(payload.data(), payload.size());
        ++records_;
        ++frame_records_;
        bytes_ += sizeof header + length;
        // Reported once per recording, and writing goes on. The boundary is the last closed frame,
        // so the frame in progress is one higher.
        if (!size_reported_ && bytes_ > replayable_bytes_) {
            size_reported_ = true;
            std::cout << "[gerec] " << path_ << " passes " << size_text(replayable_bytes_) << " in frame "
                      << (boundary_frame_ + 1)
                      << ": the replay tool reads no larger recording (record fewer frames with "
                      << halvard::env_name("GE_RECORD_FRAMES") << ")" << std::endl;
        }
    }

    // A change of the inner backend's render size becomes a Resolution record, so that the
    // replay changes its scale at the same place.
    void note_resolution(ResolutionPlacement placement) {
        if (state_ != kRecording) return;
        const uint64_t size = inner_->target_size();
        if (size == size_) return;
        size_ = size;
        payload_.clear();
        ByteWriter w(payload_);
        // target_size() holds the width in its low 32 bits and the height in the high ones.
        w.u32(static_cast<uint32_t>(size));
        w.u32(static_cast<uint32_t>(size >> 32));
        w.u8(static_cast<uint8_t>(placement));
        write_record(RecordKind::Resolution, payload_);
    }

    void start(uint64_t n) {
        if (!file_.open(path_)) {
            std::cerr << "[gerec] cannot write " << path_ << " (" << file_.why() << "); nothing is recorded\n";
            // The run continues with drawing only; opening the file is not tried again.
            state_ = kDone;
            return;
        }
        static constexpr uint8_t kHeader[kHeaderSize] = {'H', 'V', 'G', 'E', 'R', 'E', 'C', 0, kFormatVersion, 0, 0, 0};
        file_.write(kHeader, sizeof kHeader);
        bytes_ = sizeof kHeader;
        size_reported_ = false;
        // Set before Begin is written, since write_record() drops records in any other state.
        state_ = kRecording;
        // n frames are already presented, so the first recorded frame is n + 1 and closes when the
        // count passes n.
        boundary_frame_ = n;
        records_ = 0;
        frames_recorded_ = 0;
        contents_.clear();
        vram_recorded_ = false;
        payload_.clear();
        ByteWriter w(payload_);
        w.u32(static_cast<uint32_t>(n + 1));
        w.u32(static_cast<uint32_t>(count_));
        w.string(inner_name_);
        const char* key = halvard::game().env_key;
        w.string(key != nullptr ? key : "");
        w.u64(inner_->frames_presented());
        w.u64(inner_->draws_submitted());
        write_record(RecordKind::Begin, payload_);
        // The replay starts at the scale of the first pictures; only changes are recorded.
        size_ = inner_->target_size();
        // Leaves the Begin record out of the first frame's count. The target pictures uploaded
        // below are counted in it.
        frame_records_ = 0;
        frame_draws_ = 0;
        targets_.clear();
        std::cout << "[gerec] recording from frame " << (n + 1) << "\n";
        // What the targets hold from the frames before is in no guest memory: the recording
        // begins with their pictures, so its first frame replays whole.
        if (inner_->frames_presented() != 0)
            for (const auto& picture : inner_->target_pictures())
                upload_frame_record(picture.address, picture.rgba.data(), picture.width, picture.height, picture.width);
    }

    // Closes frame n with its counters and a picture taken by the inner backend. The picture
    // passes through a temporary file because capture_frame() writes to a path. If the folder, the
    // capture or the reading fails, the frame is still recorded, with a picture size of 0.
    void end_frame(uint64_t n) {
        std::vector<uint8_t> picture;
        const std::string capture = capture_folder_.file("capture.bmp");
        if (!capture.empty()) {
            if (inner_->capture_frame(capture) && !read_file_bytes(capture, picture)) picture.clear();
            // The folder lives only as long as the capture: a run killed while recording leaves none.
            capture_folder_.remove();
        }
        const uint64_t frames = inner_->frames_presented();
        const uint64_t draws = inner_->draws_submitted();
        // Taken before FrameEnd is written, as write_record() raises the counter; the stored
        // number leaves FrameEnd out.
        const uint32_t records_before = frame_records_;
        payload_.clear();
        ByteWriter w(payload_);
        w.u32(static_cast<uint32_t>(n));
        w.u32(last_frame_buffer_);
        w.u64(frames);
        w.u64(draws);
        w.u32(frame_draws_);
        w.u32(records_before);
        w.u8(last_image_.kind);
        w.u32(last_image_.width);
        w.u32(last_image_.height);
        w.u32(static_cast<uint32_t>(picture.size()));
        w.bytes(picture.data(), picture.size());
        write_record(RecordKind::FrameEnd, payload_);
        std::cout << "[render] frame " << frames << " (" << draws << " draws) recorded: " << frame_draws_
                  << " draws, " << records_before << " records, image ";
        if (picture.empty()) std::cout << "missing\n";
        else std::cout << picture.size() << " bytes\n";
        ++frames_recorded_;
        boundary_frame_ = n;
        // A Resolution record written right after this FrameEnd counts towards the next frame.
        frame_records_ = 0;
        frame_draws_ = 0;
        targets_.clear();
        if (n + 1 >= first_ + count_) finish();
    }

    // When a run ends in the middle of a frame, that frame's records are in the file without a
    // FrameEnd, and frames_recorded_ does not include it. The End payload takes the record count
    // before End itself is added; the message below includes it.
    void finish() {
        payload_.clear();
        ByteWriter w(payload_);
        w.u32(frames_recorded_);
        w.u64(records_);
        write_record(RecordKind::End, payload_);
        // Only after End is written, which write_record() would otherwise drop.
        state_ = kDone;
        capture_folder_.remove();
        if (!file_.finish()) {
            std::cerr << "[gerec] cannot write " << path_ << " (" << file_.why() << "); nothing is recorded\n";
            return;
        }
        std::cout << "[gerec] saved " << frames_recorded_ << " frames, " << records_ << " records to " << path_;
        if (left_out_ != 0)
            std::cout << " (" << left_out_ << " inputs not in one run of guest memory were left out)";
        std::cout << std::endl;
    }

    // Writes a guest range unless the same address and length had the same hash when last
    // recorded. Content that goes from A to B and back to A is therefore written three times. Only
    // the newest hash is kept, not the bytes, and a different length at the same address is a
    // separate entry.
    void record_memory(const corvane::GuestMemory& memory, uint32_t address, uint32_t length) {
        if (length == 0) return;
        const uint8_t* bytes = memory.raw_pointer(address, length);
        // The range does not lie in one run of guest memory; it is counted for the closing message
        // and the recording continues.
        if (bytes == nullptr) {
            ++left_out_;
            return;
        }
        const uint64_t value = content_hash(bytes, length);
        // Dropping the top three address bits makes aliases share an entry: 0x44000000 and
        // 0x04000000 have the same key. The record keeps the address as it was given.
        const auto key = std::make_pair(address & 0x1FFFFFFFu, length);
        auto [it, inserted] = contents_.try_emplace(key, value);
        if (!inserted) {
            if (it->second == value) return;
            it->second = value;
        }
        payload_.clear();
        ByteWriter w(payload_);
        w.u32(address);
        w.u32(length);
        w.bytes(bytes, length);
        write_record(RecordKind::Memory, payload_);
    }

    // Used for uploads and for the pictures start() takes from the targets. The stride is in
    // pixels of 4 bytes; a stride below the width is refused, since its rows would overlap.
    void upload_frame_record(uint32_t address, const uint8_t* pixels, uint32_t width, uint32_t height,
                             uint32_t stride) {
        if (state_ != kRecording || pixels == nullptr || stride < width) return;
        payload_.clear();
        ByteWriter w(payload_);
        w.u32(address);
        w.u32(width);
        w.u32(height);
        // Rows are packed without their padding: at width 480 and stride 512, 1920 of every 2048
        // bytes are kept, so the record needs no stride.
        for (uint32_t row = 0; row < height; ++row) w.bytes(pixels + size_t{row} * stride * 4, size_t{width} * 4);
        write_record(RecordKind::Upload, payload_);
    }

    void record_vram_once(const corvane::GuestMemory& memory) {
        if (vram_recorded_) return;
        // Set before the attempt, so a range that cannot be reached counts as left out once and
        // not on each draw.
        vram_recorded_ = true;
        record_memory(memory, kVramAddress, kVramBytes);
    }

    // Writes whatever the draw reads from memory first and the Draw record last, so a reader meets
    // the inputs before the draw that needs them. Vertices and indices travel inside the Draw
    // payload.
    void record_draw_inputs(const DrawCall& draw, const corvane::GuestMemory& memory) {
        record_vram_once(memory);
        const auto& t = draw.texture;
        if (t.enabled) {
            auto level_bytes = [&](uint32_t w, uint32_t h, uint32_t bw) {
                // A size over 32 bits is held at the maximum, where a plain cast could turn it
                // into a small, wrong length. Formats that cannot be sized give 0, which
                // record_memory() skips.
                return static_cast<uint32_t>(std::min<uint64_t>(texture_level_bytes(t.format, w, h, bw), UINT32_MAX));
            };
            record_memory(memory, t.address, level_bytes(t.width, t.height, t.buffer_width));
            // Smaller levels are recorded only when bit 2 of the minifying filter is set and there
            // is more than one level.
            if ((t.min_filter & 4) != 0 && t.level_count >= 2) {
                const uint32_t levels = std::min<uint32_t>(t.level_count, 8);
                for (uint32_t i = 1; i < levels; ++i) {
                    // Level 0 is described by the texture itself, so entry 0 is level 1. The cap
                    // of 8 keeps the index at 6 or below.
                    const auto& level = t.levels[i - 1];
                    record_memory(memory, level.address, level_bytes(level.width, level.height, level.buffer_width));
                }
            }
            // The CLUT matters only to indexed formats.
            if (halvard::gpu::indexed(static_cast<halvard::gpu::TextureFormat>(t.format)))
                record_memory(memory, t.clut_address, clut_record_bytes(t.clut_format));
        }
        // insert() reports whether the address is new, so a target is sampled at its first draw in
        // a frame; end_frame() clears the set.
        if (targets_.insert(draw.target_address).second) {
            // Assumes 272 rows, with 4 bytes a pixel for format 3 and 2 for the others.
            const uint64_t b = uint64_t{draw.target_stride} * 272 * (draw.target_format == 3 ? 4 : 2);
            if (b != 0 && memory.contains(draw.target_address, b)) {
                // Counts the steps whose 4-byte word still fits: 512 * 272 * 4 = 557056 bytes give
                // (557052 >> 8) + 1 = 2176 words. The size is not 0 here, so subtracting 4 cannot
                // wrap.
                const uint32_t count = static_cast<uint32_t>(((b - 4) >> 8) + 1);
                payload_.clear();
                payload_.reserve(12 + size_t{count} * 4);
                ByteWriter w(payload_);
                w.u32(draw.target_address);
                w.u32(kWordStep);
                w.u32(count);
                for (uint32_t i = 0; i < count; ++i) w.u32(memory.load32(draw.target_address + kWordStep * i));
                write_record(RecordKind::Words, payload_);
            }
        }
        payload_.clear();
        write_draw(payload_, draw);
        write_record(RecordKind::Draw, payload_);
        ++frame_draws_;
    }

    std::unique_ptr<GeBackend> inner_;
    std::string inner_name_;
    uint64_t replayable_bytes_;
    uint64_t bytes_ = 0;  // of the recording so far
    bool size_reported_ = false;
    uint64_t size_ = 0;  // the inner backend's render size when last recorded
    bool initialized_ = false;
    std::string path_;
    uint64_t first_ = 1;
    uint64_t count_ = 3;
    State state_ = kWaiting;
    RecordingFile file_;
    // The inner backend's count of presented frames when the open frame began.
    uint64_t boundary_frame_ = 0;
    uint32_t frames_recorded_ = 0;
    uint64_t records_ = 0;
    uint32_t frame_records_ = 0;
    uint32_t frame_draws_ = 0;
    uint32_t last_frame_buffer_ = 0;
    PresentImage last_image_;
    bool vram_recorded_ = false;
    uint64_t left_out_ = 0;
    // From masked address and length to the hash last recorded for that range.
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> contents_;
    std::set<uint32_t> targets_;
    PrivateFolder capture_folder_{"gerec-capture-"};
    // One buffer shared by the methods that build records, which saves an allocation per record. A
    // method must write its record before it calls another that fills the buffer.
    std::vector<uint8_t> payload_;
};

}  // namespace

std::unique_ptr<GeBackend> make_record_backend() { return make_record_backend(kLargestRecording); }

std::unique_ptr<GeBackend> make_record_backend(uint64_t replayable_bytes) {
    const char* value = halvard::env("GE_RECORD_INNER");
    std::string name = value != nullptr && *value != '\0' ? value : "vulkan";
    // Asking the registry for this backend's own name would lead back into this function without
    // end, so another one is used.
    if (name == kRecordBackendName) {
        std::cerr << "[gerec] the record backend cannot record itself; recording vulkan\n";
        name = "vulkan";
    }
    std::unique_ptr<GeBackend> inner = halvard::gpu::make_backend(name);
    if (!inner) {
        std::cerr << "[gerec] " << halvard::env_name("GE_RECORD_INNER") << "=" << name << ": there is no such backend\n";
        // The null result is the only sign of failure for the caller.
        return nullptr;
    }
    return std::make_unique<RecordBackend>(std::move(inner), std::move(name), replayable_bytes);
}

void register_record_backend() {
    // The lambda picks the overload without arguments, so a backend made by name uses
    // kLargestRecording as its limit.
    halvard::gpu::register_backend(kRecordBackendName, [] { return make_record_backend(); }, kRecordBackendDescription);
}

}  // namespace skelda::gerec
