// The GE recording of a guest program of ours, replayed into the Metal backend over the
// host-memory layer: the draws the layer records, what the frame and depth write-backs do
// to the replay's guest memory, the shutdown lines, and a recording whose depth write-back
// has a stride far past the end of VRAM.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "game/metal/layer/metal_layer_controls.h"
#include "game/metal/metal_backend.h"
#include "game/metal/metal_shared.h"
#include "game/replay/gerec_format.h"
#include "game/replay/replay_target.h"
#include "game/replay/replay_tool.h"
#include "kit/gpu/ge_backend.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace replay = skelda::replay;
using skelda::gpu::metal_backend::MetalGeBackend;

// VRAM as the checks see it: 0x100000 halfwords, so 2 MiB from 0x04000000.
constexpr uint32_t kVram = 0x04000000, kVramHalfwords = 0x100000;
// The depth buffer starts 0x88000 bytes into VRAM. A buffer of 272 rows of 512 halfwords takes
// 0x44000 bytes, so the frame at offset 0 ends long before the depth begins, and no halfword can
// belong to both.
constexpr uint32_t kDepth = kVram + 0x88000, kStride = 512;
// Even counted in bytes, one row of this stride is over three times the 2 MiB of VRAM, so the
// second row of a write-back already lies outside it.
constexpr uint32_t kBadStride = 7895161;

// The guest program's halfword k of VRAM.
uint16_t pattern(uint32_t k) { return static_cast<uint16_t>(0x5A00u | ((k * 37u + (k >> 9)) & 0xFFu)); }

// A file that cannot be opened gives an empty vector rather than an error. For a failed recording
// that means zero edited records, and SetUp then reports the child's output.
std::vector<uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The same recording with the stride of every depth write-back replaced; how many it changed.
uint32_t edit_depth_strides(std::vector<uint8_t>& bytes, uint32_t stride) {
    uint32_t edited = 0;
    size_t at = skelda::gerec::kHeaderSize;
    // The walk goes on only while a whole record header fits, so an empty buffer or one shorter
    // than the file header gives 0 edits.
    while (at + skelda::gerec::kRecordHeaderSize <= bytes.size()) {
        const uint8_t kind = bytes[at];
        uint32_t length;
        // The length follows the one-byte kind directly and so may be unaligned, which is why it
        // is copied out instead of read through a pointer.
        std::memcpy(&length, &bytes[at + 1], 4);
        const size_t payload = at + skelda::gerec::kRecordHeaderSize;
        // The stride takes bytes 8 to 11 of the payload, so a shorter payload has no such field
        // and is left as it is.
        if (kind == static_cast<uint8_t>(skelda::gerec::RecordKind::WriteBackDepth) && length >= 12) {
            std::memcpy(&bytes[payload + 8], &stride, 4);
            ++edited;
        }
        // Records of other kinds are stepped over by their own length. The edit replaces four
        // bytes in place, so no length or later position changes.
        at = payload + length;
    }
    return edited;
}

// Halfwords of VRAM that no longer hold the pattern, counted in three places: the
// 480 x 272 pixels of a buffer at `first`, the rest of its 512-pixel rows, and the rest of VRAM.
struct Changes {
    // A halfword written with the value it already had is not counted. Exact totals therefore need
    // every drawn colour and depth to differ from the guest's pattern at its place.
    uint64_t frame = 0, frame_margin = 0, depth = 0, depth_margin = 0, elsewhere = 0;
};

Changes changes_in(const corvane::GuestMemory& memory) {
    Changes c;
    const uint8_t* vram = memory.raw_pointer(kVram, kVramHalfwords * 2);
    // The failure has to be recorded here, because the zero counts returned would satisfy the
    // checks that expect no changes.
    if (vram == nullptr) {
        ADD_FAILURE() << "the replay has no VRAM";
        return c;
    }
    const uint32_t rows_bytes = kStride * 2 * 272;
    for (uint32_t k = 0; k < kVramHalfwords; ++k) {
        uint16_t value;
        std::memcpy(&value, vram + size_t{k} * 2, 2);
        if (value == pattern(k)) continue;
        const uint32_t offset = k * 2;
        // Adds the halfword to a buffer's pixels or to its margin by its column. From the buffer's
        // start, halfword 490 is column 490 and goes to the margin, while halfword 512 is column 0
        // of the second row and counts as a pixel. Both return true, so that a margin hit is not
        // counted again as elsewhere.
        auto in_buffer = [&](uint32_t start, uint64_t& inside, uint64_t& margin) {
            if (offset < start || offset >= start + rows_bytes) return false;
            ((offset - start) / 2 % kStride < 480 ? inside : margin) += 1;
            return true;
        };
        if (!in_buffer(0, c.frame, c.frame_margin) && !in_buffer(kDepth - kVram, c.depth, c.depth_margin))
            c.elsewhere += 1;
    }
    return c;
}

// What is left of a replay after its target is gone: copies of the draws and counts, with nothing
// pointing into the backend.
struct InProcessReplay {
    std::vector<skelda::metal::layer::DrawRecord> draws;
    Changes changes;
    std::string shutdown;
};

// The recording replayed here as `SkeldaNative --replay FILE --backend metal` replays it,
// with the replay's guest memory and the layer's draws kept for inspection.
InProcessReplay replay_here(const fs::path& path) {
    InProcessReplay result;
    replay::Recording recording;
    replay::read_recording(path.string(), recording);
    skelda::metal::set_drawable_size(0, 0);
    skelda::metal::set_fill(false);
    replay::Targets targets;
    targets.push_back(std::make_unique<replay::ReplayTarget>("metal"));
    std::string error;
    // The start-up output is captured and dropped. This capture must end before the one around the
    // shutdown begins, since GoogleTest allows one stdout capture at a time.
    testing::internal::CaptureStdout();
    const bool started = replay::start_target(*targets[0], "metal", 0, error);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(started) << error;
    // With no draws in the result, the callers' checks for nine draws fail too.
    if (!started) return result;
    // A frame's records run from first_record up to but not including end_record, and the frame is
    // presented once all of them are applied.
    for (const replay::FrameSpan& frame : recording.frames) {
        for (uint64_t r = frame.first_record; r < frame.end_record; ++r)
            replay::apply_record(r, recording.records[r], targets);
        replay::present_target(*targets[0], frame.frame_buffer, "");
    }
    // The cast is unchecked. It holds because the target was started under the name "metal", which
    // the suite's setup registered for this backend.
    auto& backend = static_cast<MetalGeBackend&>(*targets[0]->backend);
    // Draws and write-backs still queued would be missing from what is read below, so the commit
    // and the drain come first.
    backend.commit(true);
    skelda::metal::layer::controls::drain();
    // The draws are those kept by the colour target at the start of VRAM with a 512-pixel stride.
    // They are copied because the target does not outlive the clear below.
    const auto& kept = backend.target_for({kVram, kStride, 0}).color->draws();
    result.draws.assign(kept.begin(), kept.end());
    result.changes = changes_in(*targets[0]->memory);
    testing::internal::CaptureStdout();
    // Destroying the target makes the backend print its totals, so the capture surrounds just this
    // step. The guest memory goes with it, so the changes must be counted before.
    targets.clear();
    result.shutdown = testing::internal::GetCapturedStdout();
    return result;
}

class MetalReplay : public testing::Test {
protected:
    // Records the guest program once for the whole suite, in a child process, then derives the
    // second recording by editing a copy. The tests only read the two files, so they can run in
    // any order.
    static void SetUpTestSuite() {
        skelda::gpu::metal_backend::register_metal_backend();
        folder_ = new test_support::TempFolder();
        const fs::path game = folder_->path() / "game", data = folder_->path() / "data";
        fs::create_directories(game / "ms0");
        fs::create_directories(data);
        fs::copy_file(GE_DEPTH_DEMO_ELF, game / "EBOOT.ELF");
        fs::copy_file(GE_DEPTH_DEMO_ISO, game / "disc.iso");
        recording_ = folder_->path() / "depth.gerec";
        record_run_ = new test_support::ChildRun(test_support::run_child(
            SKELDA_NATIVE_METAL, {game.string()},
            {{"SKELDA_DATA_DIR", data.string()},
             {"SKELDA_NO_RENDER", "1"},
             {"SKELDA_GE_BACKEND", "record"},
             {"SKELDA_GE_RECORD_INNER", "null"},
             {"SKELDA_GE_RECORD", recording_.string()},
             {"SDL_AUDIO_DRIVER", "dummy"}},
            std::chrono::seconds(60)));
        std::vector<uint8_t> bytes = read_bytes(recording_);
        edited_ = edit_depth_strides(bytes, kBadStride);
        bad_stride_ = folder_->path() / "bad_stride.gerec";
        write_bytes(bad_stride_, bytes);
    }
    static void TearDownTestSuite() {
        delete record_run_;
        delete folder_;
    }
    void SetUp() override {
        // A failed ASSERT in SetUp skips the test's body, so a bad recording shows up as the
        // child's output and not as confusing replay counts.
        ASSERT_NE(record_run_->out.find("[gerec] saved 3 frames, "), std::string::npos)
            << record_run_->out << record_run_->err;
        ASSERT_NE(record_run_->err.find("[guest] ge_depth_demo: 3 frames, 3 signals, 3 finishes\n"), std::string::npos)
            << record_run_->err;
    }

    static inline test_support::TempFolder* folder_ = nullptr;
    static inline test_support::ChildRun* record_run_ = nullptr;
    static inline fs::path recording_, bad_stride_;
    static inline uint32_t edited_ = 0;
};

// Nine draws are three for each of three frames, so k % 3 picks the expected vertex count: draw 4
// is the second of its frame and has 6. Both buffers must change in all 130,560 visible pixels,
// with the 32 spare columns of each row and the rest of VRAM untouched.
TEST_F(MetalReplay, DrawsTheDemoAndWritesBackExactlyTheFrameAndDepthPixels) {
    const InProcessReplay r = replay_here(recording_);
    ASSERT_EQ(r.draws.size(), 9u);
    const uint32_t counts[3] = {3, 6, 6};  // the triangle, the sprite's two, the strip's two
    for (size_t k = 0; k < r.draws.size(); ++k) {
        EXPECT_EQ(r.draws[k].primitive, 3u) << k;  // triangle lists
        EXPECT_EQ(r.draws[k].vertex_count, counts[k % 3]) << k;
    }
    EXPECT_EQ(r.changes.frame, 480u * 272u);
    EXPECT_EQ(r.changes.depth, 480u * 272u);
    EXPECT_EQ(r.changes.frame_margin, 0u);
    EXPECT_EQ(r.changes.depth_margin, 0u);
    EXPECT_EQ(r.changes.elsewhere, 0u);
    EXPECT_NE(r.shutdown.find("[metal] 3 frames, 9 draws, "), std::string::npos) << r.shutdown;
    // In this regex a dot does not match a line break, so all the counters must stand on one line
    // and in this order.
    EXPECT_TRUE(std::regex_search(r.shutdown, std::regex(R"(\[metal\] stencil: 0 draws, 0 copies into the alpha; )"
                                                         R"(guest memory written/asked: transfers 0/0 .* frames 2/3 )"
                                                         R"(.* depths 3/3 )")))
        << r.shutdown;
}

// Only the depth write-backs are refused: draws and frame pixels must match the intact recording.
// Not even the first row may be written, although it alone would fit in VRAM.
TEST_F(MetalReplay, ADepthStrideFarPastVramWritesNoDepth) {
    // One edit per frame; with none, the replay below would be of an unchanged recording.
    EXPECT_EQ(edited_, 3u);
    const InProcessReplay r = replay_here(bad_stride_);
    EXPECT_EQ(r.draws.size(), 9u);
    EXPECT_EQ(r.changes.frame, 480u * 272u);
    EXPECT_EQ(r.changes.depth, 0u);
    EXPECT_EQ(r.changes.depth_margin + r.changes.frame_margin + r.changes.elsewhere, 0u);
    EXPECT_TRUE(std::regex_search(r.shutdown, std::regex(R"( frames 2/3 .* depths 0/3 )"))) << r.shutdown;
}

// Replays both files through the real program, which must exit with 0 even when every depth
// write-back is refused.
TEST_F(MetalReplay, TheProgramReplaysBothRecordingsToTheEnd) {
    struct Case {
        fs::path recording;
        const char* depths;
        bool depth_line;
    } cases[] = {{recording_, " depths 3/3 ", true}, {bad_stride_, " depths 0/3 ", false}};
    for (const Case& c : cases) {
        const auto run = test_support::run_child(SKELDA_NATIVE_METAL,
                                                 {"--replay", c.recording.string(), "--backend", "metal"},
                                                 {{"SDL_AUDIO_DRIVER", "dummy"}}, std::chrono::seconds(60));
        const std::string shown = c.recording.string() + "\n" + run.out + run.err;
        EXPECT_EQ(run.exit_code, 0) << shown;
        for (int frame = 1; frame <= 3; ++frame)
            EXPECT_NE(run.out.find("[replay] frame " + std::to_string(frame) + ": 3 draws, "), std::string::npos)
                << shown;
        EXPECT_NE(run.out.find("[replay] summary: 3 frames replayed into metal ("), std::string::npos) << shown;
        EXPECT_NE(run.out.find("[metal] 3 frames, 9 draws, "), std::string::npos) << shown;
        EXPECT_NE(run.out.find("[metal] stencil: 0 draws, 0 copies into the alpha; guest memory written/asked: "),
                  std::string::npos)
            << shown;
        EXPECT_NE(run.out.find(c.depths), std::string::npos) << shown;
        // Compares presence with the expectation, so the line must appear for the intact recording
        // and must be absent for the edited one. The address is kDepth.
        EXPECT_EQ(run.out.find("[metal] depth written back to guest memory at 0x4088000 for signal 0x123") !=
                      std::string::npos,
                  c.depth_line)
            << shown;
    }
}

}  // namespace
