// The record backend: its factory, its window of frames, what it records of guest
// memory, and the file it leaves.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "game/replay/gerec_format.h"
#include "game/replay/record_backend.h"
#include "game/replay/replay_tool.h"
#include "paint_backend.h"
#include "recording_fixture.h"
#include "tests/support/hostile_names.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

namespace replay_test {
namespace {

namespace fs = std::filesystem;
using skelda::replay::Recording;
using test_support::ScopedEnv;
using test_support::TempFolder;

// Lists the record kinds in file order, so one comparison checks both which records were written
// and their sequence. In the expected lists 1 is Begin, 4 a display list, 2 a block of memory, 3
// the target words, 5 a draw, 11 closes a frame and 12 is End.
std::vector<uint8_t> kinds(const Recording& recording) {
    std::vector<uint8_t> out;
    for (const auto& r : recording.records) out.push_back(r.kind);
    return out;
}

// The paint backends are registered first, so the null results come from the names asked for and
// not from an empty registry. Asking for the recorder itself falls back to vulkan, which then
// fails the same lookup; an unknown name such as x gets no fallback.
TEST(RecordBackend, FactoryRefusesItselfAndUnknownInnerBackends) {
    register_paint_backends();
    {
        ScopedEnv inner("SKELDA_GE_RECORD_INNER", "record");
        testing::internal::CaptureStderr();
        auto backend = skelda::gerec::make_record_backend();
        // There is no vulkan backend in this binary, so the fallback finds none either.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[gerec] the record backend cannot record itself; recording vulkan\n"
                  "[gerec] SKELDA_GE_RECORD_INNER=vulkan: there is no such backend\n");
        EXPECT_EQ(backend, nullptr);
    }
    ScopedEnv inner("SKELDA_GE_RECORD_INNER", "x");
    testing::internal::CaptureStderr();
    EXPECT_EQ(skelda::gerec::make_record_backend(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[gerec] SKELDA_GE_RECORD_INNER=x: there is no such backend\n");
}

// Separates what is written once from what is written per frame: VRAM and the unchanged texture
// appear only in the first frame of a recording, while the list, target words, draws and closing
// record appear in both.
TEST(RecordBackend, RecordsTheWindowOfFramesAndTheTexturesThatChanged) {
    TempFolder folder;
    const std::string path = (folder.path() / "t.gerec").string();
    corvane::GuestMemory memory(0x2000000);
    memory.store32(0x08100000, 0x11223344);
    // The same texture under two segment addresses shares one entry: recorded once.
    const std::vector<std::vector<halvard::gpu::DrawCall>> frames = {
        {simple_draw(0, 0x08100000), simple_draw(1, 0x48100000)},
        {simple_draw(2, 0x08100000)},
    };
    const std::string out = record_frames(path, frames, memory);
    EXPECT_NE(out.find("[gerec] recording frames 1-2 drawn by paint to " + path + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[gerec] recording from frame 1\n"), std::string::npos) << out;
    // The picture has the size of a 24-bit BMP: 480 x 272 x 3 + 54 header bytes = 391734. The 6
    // records are list, VRAM, texture, target words and two draws; the one that closes the frame
    // is not in that count.
    EXPECT_NE(out.find("[render] frame 1 (2 draws) recorded: 2 draws, 6 records, image 391734 bytes\n"),
              std::string::npos)
        << out;
    // The 3 in brackets is the running total of draws, 2 + 1, while the count after "recorded" is
    // this frame's own.
    EXPECT_NE(out.find("[render] frame 2 (3 draws) recorded: 1 draws, 3 records, image 391734 bytes\n"),
              std::string::npos)
        << out;
    // Begin, 6 + 1 for the first frame, 3 + 1 for the second and End make 13.
    EXPECT_NE(out.find("[gerec] saved 2 frames, 13 records to " + path + "\n"), std::string::npos) << out;

    Recording rec;
    skelda::replay::read_recording(path, rec);
    EXPECT_TRUE(rec.ended);
    EXPECT_EQ(rec.inner_backend, "paint");
    // Begin; frame 1: list, VRAM, texture, target words, draw, draw; frame 2: list, words, draw; End.
    EXPECT_EQ(kinds(rec), (std::vector<uint8_t>{1, 4, 2, 2, 3, 5, 5, 11, 4, 3, 5, 11, 12}));
    ASSERT_EQ(rec.frames.size(), 2u);
    EXPECT_EQ(rec.frames[0].number, 1u);
    EXPECT_EQ(rec.frames[1].draws.size(), 1u);
    // No temporary file is left beside the recording.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

    // A byte of the texture changes: it is recorded again at its next draw.
    memory.store8(0x08100003, 0x99);
    // A new backend writes this recording, so the list starts again with Begin, and its first
    // frame holds VRAM and the texture. The second frame draws the same unchanged bytes, so no
    // further record of kind 2 follows.
    record_frames(path, {{simple_draw(0, 0x08100000)}, {simple_draw(0, 0x08100000)}}, memory);
    Recording again;
    skelda::replay::read_recording(path, again);
    EXPECT_EQ(kinds(again), (std::vector<uint8_t>{1, 4, 2, 2, 3, 5, 11, 4, 3, 5, 11, 12}));
}

// Each frame's picture passes through a private folder that is gone again once the frame
// is recorded, so a run that is killed while recording leaves no folder behind.
TEST(RecordBackend, TheCaptureFolderLivesOnlyAsLongAsOneCapture) {
    register_paint_backends();
    TempFolder folder;
    const std::string path = (folder.path() / "long.gerec").string();
    ScopedEnv inner("SKELDA_GE_RECORD_INNER", "paint");
    ScopedEnv file("SKELDA_GE_RECORD", path.c_str());
    ScopedEnv at("SKELDA_GE_RECORD_AT", nullptr);
    // Ten frames are asked for and three drawn, so the recorder is still recording at each check
    // below.
    ScopedEnv count("SKELDA_GE_RECORD_FRAMES", "10");
    corvane::GuestMemory memory(0x2000000);
    testing::internal::CaptureStdout();
    auto backend = skelda::gerec::make_record_backend();
    std::string error;
    ASSERT_TRUE(backend->initialize({}, error));
    backend->begin_frame();
    for (int i = 0; i < 3; ++i) {
        backend->submit(simple_draw(0), memory);
        backend->present_image(0x04000000);
        backend->begin_frame();
        // Checked after the next begin_frame, when the presented frame has been recorded.
        // own_folders counts only folders carrying this process's id, so another run on the same
        // machine does not upset it.
        EXPECT_EQ(own_folders("gerec-capture-"), 0) << i;
    }
    backend->shutdown();
    const std::string out = testing::internal::GetCapturedStdout();
    // Matches the first frame: VRAM, target words and one draw. There is no list record because
    // begin_display_list is not called, and no texture because simple_draw(0) leaves it off.
    EXPECT_NE(out.find("recorded: 1 draws, 3 records, image 391734 bytes\n"), std::string::npos) << out;
}

// The window is counted from the requested start, not from where recording could begin. A start of
// 0 is taken as frame 1 and an unset count as 3, which gives frames 1-3. Five frames have already
// been presented, so recording opens at frame 6, beyond that window, and still gets one frame
// before the next begin_frame ends it.
TEST(RecordBackend, StartsAfterFramesAlreadyPresentedAndStopsAtItsCount) {
    register_paint_backends();
    TempFolder folder;
    const std::string path = (folder.path() / "late.gerec").string();
    ScopedEnv inner("SKELDA_GE_RECORD_INNER", "paint");
    ScopedEnv file("SKELDA_GE_RECORD", path.c_str());
    ScopedEnv at("SKELDA_GE_RECORD_AT", "0");
    ScopedEnv count("SKELDA_GE_RECORD_FRAMES", nullptr);
    corvane::GuestMemory memory(0x2000000);
    testing::internal::CaptureStdout();
    auto backend = skelda::gerec::make_record_backend();
    std::string error;
    ASSERT_TRUE(backend->initialize({}, error));
    for (int i = 0; i < 5; ++i) backend->present_image(0x04000000);  // 5 frames before the first begin_frame
    backend->begin_frame();
    backend->submit(simple_draw(0), memory);
    backend->present_image(0x04000000);
    backend->begin_frame();  // 6 + 1 >= 1 + 3: done after one frame
    // The file is finished by now: these calls and the second shutdown must neither add a frame
    // nor print that the run ended while recording.
    backend->present_image(0x04000000);
    backend->begin_frame();
    backend->shutdown();
    backend->shutdown();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[gerec] recording frames 1-3 drawn by paint"), std::string::npos) << out;
    EXPECT_NE(out.find("[gerec] recording from frame 6\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[gerec] saved 1 frames, "), std::string::npos) << out;
    EXPECT_EQ(out.find("the run ended while recording"), std::string::npos) << out;
}

// Covers destruction without shutdown in mid-window, a path whose folder does not exist, and a
// path already taken by something other than a plain file. In the last two initialize still
// returns true and only the recording is given up.
TEST(RecordBackend, ARunEndingWhileRecordingFinishesTheFileAndAnUnwritableOneRecordsNothing) {
    register_paint_backends();
    TempFolder folder;
    const std::string path = (folder.path() / "cut.gerec").string();
    ScopedEnv inner("SKELDA_GE_RECORD_INNER", "paint");
    ScopedEnv file("SKELDA_GE_RECORD", path.c_str());
    ScopedEnv count("SKELDA_GE_RECORD_FRAMES", "3");
    corvane::GuestMemory memory(0x2000000);
    testing::internal::CaptureStdout();
    {
        auto backend = skelda::gerec::make_record_backend();
        std::string error;
        ASSERT_TRUE(backend->initialize({}, error));
        backend->begin_frame();
        backend->submit(simple_draw(0), memory);
        backend->present_image(0x04000000);
        // Opens a second frame that is never presented. Only the first counts as saved, and the
        // file still gets its End record, which rec.ended checks below.
        backend->begin_frame();
        backend->upload_frame(0x04000000, nullptr, 480, 272, 512);  // not recorded: no pixels
    }  // destroyed while recording
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[gerec] the run ended while recording\n[gerec] saved 1 frames, "), std::string::npos) << out;
    Recording rec;
    skelda::replay::read_recording(path, rec);
    EXPECT_TRUE(rec.ended);

    // The folder "missing" is never created, so the file cannot be opened. The exact match on
    // stderr allows one message over the whole life of the backend.
    ScopedEnv nowhere("SKELDA_GE_RECORD", (folder.path() / "missing" / "x.gerec").c_str());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        auto backend = skelda::gerec::make_record_backend();
        std::string error;
        ASSERT_TRUE(backend->initialize({}, error));
        backend->begin_frame();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[gerec] cannot write " +
                                                          (folder.path() / "missing" / "x.gerec").string() +
                                                          " (No such file or directory); nothing is recorded\n");

    // A device, FIFO, link or folder at the recording's name stays as it was.
    for (const auto& row : test_support::hostile_names()) {
        SCOPED_TRACE(row.label);
        test_support::TempFolder here;
        const fs::path at = here.path() / "x.gerec";
        test_support::HostileEntry entry(row.kind, at);
        // An entry that could not be set up is skipped, not failed.
        if (!entry.made()) continue;
        ScopedEnv hostile("SKELDA_GE_RECORD", at.c_str());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        {
            auto backend = skelda::gerec::make_record_backend();
            std::string error;
            ASSERT_TRUE(backend->initialize({}, error));
            backend->begin_frame();
            backend->shutdown();
        }
        testing::internal::GetCapturedStdout();
        // substr(3) drops the first three characters of the table's reason, which this message
        // does not carry.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[gerec] cannot write " + at.string() + " (" +
                                                              std::string(row.reason).substr(3) +
                                                              "); nothing is recorded\n");
        EXPECT_EQ(entry.changed(), "");
        EXPECT_EQ(test_support::entries_besides(here.path(), {"x.gerec", "x.gerec.outside"}),
                  std::vector<std::string>{});
    }
}

// The replay tool reads no recording past its limit: the recorder says so once, in the
// frame whose records pass it, and goes on recording.
TEST(RecordBackend, SaysOnceWhenTheRecordingPassesWhatTheReplayReads) {
    register_paint_backends();
    TempFolder folder;
    const std::string path = (folder.path() / "big.gerec").string();
    corvane::GuestMemory memory(0x2000000);
    ScopedEnv inner("SKELDA_GE_RECORD_INNER", "paint");
    ScopedEnv file("SKELDA_GE_RECORD", path.c_str());
    ScopedEnv frames("SKELDA_GE_RECORD_FRAMES", "4");
    testing::internal::CaptureStdout();
    {
        // The first frame records VRAM (2 MiB), a texture (1 MiB) and a picture (0.4 MB).
        auto backend = skelda::gerec::make_record_backend(uint64_t{7} << 19);
        std::string error;
        ASSERT_TRUE(backend->initialize({}, error));
        backend->begin_frame();
        // The limit given to the factory is 7 << 19 = 3670016 bytes. Frame 1 comes to about
        // 2097152 + 1048576 + 391734 = 3537462, just below it; frame 2 adds another 1 MiB texture
        // and passes it.
        for (int f = 0; f < 4; ++f) {
            backend->begin_display_list();
            // A new 1 MiB texture every frame.
            memory.store32(0x08100000, static_cast<uint32_t>(f + 1));
            halvard::gpu::DrawCall d = simple_draw(static_cast<float>(f), 0x08100000);
            // 512 x 512 at 4 bytes a pixel is 1 MiB, where the 16 x 16 texture of simple_draw is
            // only 1 KiB.
            d.texture.width = d.texture.buffer_width = 512;
            d.texture.height = 512;
            backend->submit(d, memory);
            backend->present_image(0x04000000);
            backend->begin_frame();
        }
        backend->shutdown();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line = "[gerec] " + path +
                             " passes 3670016 bytes in frame 2: the replay tool reads no larger recording (record "
                             "fewer frames with SKELDA_GE_RECORD_FRAMES)\n";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    // Equal first and last positions mean the text occurs once, though frames 3 and 4 are past the
    // limit too.
    EXPECT_EQ(out.find("passes 3670016 bytes"), out.rfind("passes 3670016 bytes")) << out;  // once
    // Said while recording, before the frame's own line.
    EXPECT_LT(out.find(line), out.find("[render] frame 2 ")) << out;
    EXPECT_NE(out.find("[gerec] saved 4 frames, "), std::string::npos) << out;
}

// With no path the draw still reaches the inner backend, and draws_submitted reports it. The exact
// match on stdout also shows that no window, frame or saved line is printed.
TEST(RecordBackend, WithoutAPathItOnlyForwards) {
    register_paint_backends();
    ScopedEnv inner("SKELDA_GE_RECORD_INNER", "paint");
    ScopedEnv file("SKELDA_GE_RECORD", nullptr);
    testing::internal::CaptureStdout();
    auto backend = skelda::gerec::make_record_backend();
    std::string error;
    ASSERT_TRUE(backend->initialize({}, error));
    corvane::GuestMemory memory(0x2000000);
    backend->begin_frame();
    backend->submit(simple_draw(0), memory);
    EXPECT_EQ(backend->draws_submitted(), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[gerec] SKELDA_GE_RECORD names no file: paint draws, nothing is recorded\n");
}

}  // namespace
}  // namespace replay_test
