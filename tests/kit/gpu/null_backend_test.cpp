// The null backend: its start line, periodic report and totals under a driven clock, the
// black picture it presents and captures, and counting after shutdown.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "kit/gpu/null_backend.h"
#include "runtime/guest_memory.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Checks the null backend's printed text, counters and black picture without any real time
// passing. make() hands a backend the fixture's own time and stream, frames() submits draws, moves
// the time and presents, and lines() takes away what has been printed so far, so a comparison sees
// just the output since the call before. The backend still reads `now` and writes to `out` in its
// destructor, so the tests hold it in a local, which goes before the fixture does.
class NullBackendTest : public ::testing::Test {
protected:
    std::unique_ptr<halvard::gpu::GeBackend> make() {
        return halvard::gpu::make_null_backend([this] { return now; }, &out);
    }
    // The lines printed since the last call.
    std::vector<std::string> lines() {
        std::vector<std::string> result;
        std::istringstream in(out.str());
        for (std::string line; std::getline(in, line);)
            result.push_back(line);
        // The loop read a copy of the text, so emptying the buffer here is what keeps these lines
        // out of the next call's result.
        out.str("");
        return result;
    }
    void frames(halvard::gpu::GeBackend& backend, int count, int draws_each, Clock::duration step) {
        halvard::gpu::DrawCall draw;
        for (int i = 0; i < count; ++i) {
            for (int d = 0; d < draws_each; ++d)
                backend.submit(draw, memory);
            // Time moves before the present, so a run of 600 frames has 600 whole steps behind it
            // when its last present makes the report.
            now += step;
            backend.present_image(0x04000000);
        }
    }

    // The start is far from zero, so a duration taken from the raw time instead of the difference
    // since initialize() would show in the totals.
    Clock::time_point now{std::chrono::seconds(5000)};
    std::ostringstream out;
    corvane::GuestMemory memory{32 * 1024 * 1024};
};

TEST_F(NullBackendTest, ReportsAtStartEverySixHundredFramesAndAtTheEnd) {
    auto backend = make();
    std::string error;
    ASSERT_TRUE(backend->initialize({}, error));
    EXPECT_EQ(lines(), std::vector<std::string>{"[render] GE backend null: draws nothing, presents black"});

    // 600 frames of 5 draws in 10 seconds.
    frames(*backend, 599, 5, std::chrono::microseconds(10'000'000 / 600));
    EXPECT_TRUE(lines().empty());
    halvard::gpu::DrawCall draw;
    for (int d = 0; d < 5; ++d)
        backend->submit(draw, memory);
    // 10'000'000 / 600 is cut to 16666 µs, and 599 such steps make 9.982934 s. Setting the time
    // outright puts frame 600 at exactly 10 s, which gives 60 fps.
    now = Clock::time_point(std::chrono::seconds(5010));
    backend->present_image(0);
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "[render] null backend: frame 600, 3000 draws submitted (3000 in the last 600 frames, 60 fps)"});

    // The next window counts from the report: 600 frames of 1 draw in 3 seconds.
    frames(*backend, 600, 1, std::chrono::milliseconds(5));
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "[render] null backend: frame 1200, 3600 draws submitted (600 in the last 600 frames, 200 fps)"});

    halvard::gpu::BlockTransfer transfer;
    backend->block_transfer(transfer, memory);
    backend->upload_frame(0x08000000, nullptr, 480, 272, 512);
    backend->upload_frame(0x08000000, nullptr, 480, 272, 512);
    // Two windows of 10 s and 3 s have passed since 5000 s. Stopping at 5015.5 s shows that the
    // totals run to the shutdown, not to the last report at 5013 s.
    now = Clock::time_point(std::chrono::milliseconds(5015'500));
    backend->shutdown();
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "[render] null backend: 1200 frames, 3600 draws submitted, 1 block transfers, 2 uploads in 15.5 s"});

    // Counting goes on; neither a second shutdown nor the destructor prints again.
    backend->submit(draw, memory);
    backend->present_image(0);
    EXPECT_EQ(backend->draws_submitted(), 3601u);
    EXPECT_EQ(backend->frames_presented(), 1201u);
    backend->shutdown();
    backend.reset();
    EXPECT_TRUE(lines().empty());
}

TEST_F(NullBackendTest, TheDestructorPrintsTheTotalsOfARunningBackend) {
    auto backend = make();
    std::string error;
    backend->initialize({}, error);
    // Drops the start line, so the comparison below sees the totals alone.
    lines();
    now += std::chrono::seconds(2);
    backend.reset();
    EXPECT_EQ(lines(), std::vector<std::string>{
                           "[render] null backend: 0 frames, 0 draws submitted, 0 block transfers, 0 uploads in 2 s"});
    // Never initialised: nothing to report.
    make().reset();
    EXPECT_TRUE(lines().empty());
}

TEST_F(NullBackendTest, PresentsAndCapturesOpaqueBlack) {
    // The process id keeps test processes running at the same time out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("null-backend-tests-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string file = (folder / "frame.bmp").string();

    auto backend = make();
    std::string error;
    backend->initialize({}, error);
    EXPECT_FALSE(backend->capture_frame(file)) << "nothing presented yet";
    EXPECT_FALSE(fs::exists(file));

    const halvard::gpu::PresentImage image = backend->present_image(0x12345678);
    EXPECT_EQ(image.kind, halvard::gpu::PresentImage::cpu_pixels);
    EXPECT_EQ(image.width, 480u);
    EXPECT_EQ(image.height, 272u);
    EXPECT_EQ(image.texture, 0u);
    ASSERT_NE(image.pixels, nullptr);
    const std::vector<uint8_t> picture(image.pixels, image.pixels + 480 * 272 * 4);
    // Four bytes a pixel: the fourth is alpha at 255, the other three are 0.
    for (size_t i = 0; i < picture.size(); ++i)
        ASSERT_EQ(picture[i], i % 4 == 3 ? 255 : 0) << "byte " << i;

    ASSERT_TRUE(backend->capture_frame(file));
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A 54-byte header and 272 rows of 480 x 3 = 1440 bytes make 391734. 1440 divides by four, so
    // the rows need no padding.
    ASSERT_EQ(bytes.size(), 391734u);
    EXPECT_EQ(bytes[0], 'B');
    EXPECT_EQ(std::count(bytes.begin() + 54, bytes.end(), 0), 1440 * 272);
    fs::remove_all(folder);
}

TEST_F(NullBackendTest, AnswersOfTheOtherOperations) {
    auto backend = make();
    std::string error;
    EXPECT_TRUE(backend->initialize({}, error));
    EXPECT_TRUE(error.empty());
    EXPECT_FALSE(backend->needs_renderer());
    EXPECT_FALSE(backend->gpu_decode());
    EXPECT_FALSE(backend->check_gpu_decode());
    EXPECT_FALSE(backend->write_back_depth(0x04000000, 0x04110000, 512, memory, "signal 0x1"));
    EXPECT_FALSE(backend->supports_internal_scale());
    backend->set_internal_scale(4);
    // The height is in the upper 32 bits and the width in the lower: 0x110 is 272 and 0x1E0 is
    // 480. The scale of 4 asked for above leaves both as they were.
    EXPECT_EQ(backend->target_size(), 0x00000110000001E0u);
}

}  // namespace
