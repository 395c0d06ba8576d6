// The sink's ring without a device: positions, resyncs, the lead and the slowed device, the
// cap and overruns, clipping, the device requests and the per-second report.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kit/audio/sink_core.h"
#include "tests/support/temp_folder.h"

namespace {

using halvard::audio::SinkCore;

// Drives SinkCore from both ends without a device: mix plays the part of a writer and advances the
// position passed to it, while fill plays the device and hands the frames to a callback. Positions
// are running frame counts that do not wrap at the ring's 8192 frames, so the expected values are
// plain sums. set_has_stream merely tells the core that a device is there, and comes before the
// mixing because it changes how leads are judged. constant_block makes interleaved stereo input,
// and play takes frames and discards them.
std::vector<int16_t> constant_block(size_t frames, int16_t left, int16_t right) {
    std::vector<int16_t> block(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        block[2 * i] = left;
        block[2 * i + 1] = right;
    }
    return block;
}

// A core with a stream whose device has already taken `played` frames.
void play(SinkCore& core, size_t frames) {
    // Takes the frames in requests of at most 4096, at 4 bytes a frame: 5000 frames become
    // requests of 16384 and 3616 bytes, and zero frames make no request.
    while (frames > 0) {
        const size_t now = std::min<size_t>(frames, 4096);
        core.fill(int(4 * now), [](const void*, int) {});
        frames -= now;
    }
}

TEST(SinkCore, WritersArePlacedAgainstTheReadPosition) {
    struct Case {
        const char* name;
        bool snap;
        bool stream;
        uint64_t played;    // frames the device took before the block
        uint64_t position;  // the writer's position before
        size_t frames;
        uint64_t after;     // the writer's position after
        uint64_t resyncs;
        // The distance a resync moved the writer, before the block itself is added.
        uint64_t resynced;
        uint64_t lates;
        // How far behind the read position a late writer was; 0 when its lead was merely short.
        uint64_t late;
    };
    // A resync goes to read + 2048 = 7048 and the block follows: from 4743 that is a move of 2305,
    // then 10 frames, ending at 7058. The rows sit on both sides of each limit: 256 and 257
    // behind, leads of 2048 and less, and 511 and 512 ahead with snap.
    const Case cases[] = {
        {"a first block after a while is moved to read + 2048", false, true, 5000, 0, 100, 7148, 1, 7048, 0, 0},
        {"256 frames behind is still in time (late)", false, true, 5000, 4744, 300, 5044, 0, 0, 1, 256},
        {"257 frames behind resyncs", false, true, 5000, 4743, 10, 7058, 1, 2305, 0, 0},
        {"a lead under 2048 with a stream is late", false, true, 5000, 6000, 10, 6010, 0, 0, 1, 0},
        {"a lead of 2048 is in time", false, true, 5000, 7048, 10, 7058, 0, 0, 0, 0},
        {"without a stream a short lead is not late", false, false, 0, 100, 10, 110, 0, 0, 0, 0},
        {"snap moves a writer under 512 ahead", true, true, 5000, 5511, 10, 7058, 1, 1537, 0, 0},
        {"snap leaves a writer 512 ahead", true, true, 5000, 5512, 10, 5522, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SinkCore core;
        core.configure(false, c.snap);
        core.set_has_stream(c.stream);
        // The device has to take its frames first, since mix judges the writer against the read
        // position at that moment.
        play(core, c.played);
        const std::vector<int16_t> block = constant_block(c.frames, 100, -100);
        uint64_t position = c.position;
        // A volume of 0x8000 is unity, so the samples arrive in the ring unchanged.
        core.mix(position, block.data(), c.frames, 0x8000, 0x8000);
        EXPECT_EQ(position, c.after);
        const auto totals = core.totals();
        EXPECT_EQ(totals.resyncs, c.resyncs);
        EXPECT_EQ(totals.resynced, c.resynced);
        EXPECT_EQ(totals.lates, c.lates);
        EXPECT_EQ(totals.late, c.late);
        // The last frame of the block is ahead of the read position in each row. The late block
        // has 300 frames for this reason: 256 fall behind 5000, and its end at 5044 does not.
        EXPECT_EQ(core.ring_frame(c.after - 1), std::make_pair(int16_t(100), int16_t(-100)));
    }
}

TEST(SinkCore, ABlockOfMoreThan8192FramesKeepsItsLast8192) {
    SinkCore core;
    core.set_has_stream(true);
    std::vector<int16_t> block(2 * 10000);
    for (size_t i = 0; i < 10000; ++i)
        block[2 * i] = block[2 * i + 1] = int16_t(i < 1808 ? 1 : 2);
    uint64_t position = 2048;
    core.mix(position, block.data(), 10000, 0x8000, 0x8000);
    EXPECT_EQ(position, 2048u + 10000u);
    // The kept frames start at 2048 + 1808 and reach past the ring's 8192 frames ahead of
    // the read position: the first 1808 + 2048 ... are dropped to make room.
    EXPECT_EQ(core.totals().dropped, 2048u + 10000u - 8192u);
    // The first frame that survives, at 12048 - 8192 = 3856. A 1 here would mean that the block's
    // beginning was kept instead of its end.
    EXPECT_EQ(core.ring_frame(2048 + 1808).first, 2);
    EXPECT_EQ(core.ring_frame(position - 1).first, 2);
}

TEST(SinkCore, AnOverrunDropsExactlyTheFramesInTheWay) {
    // Drops are what the block's end exceeds the ring by: 8000 + 1000 - 0 - 8192 = 808. An end
    // exactly 8192 ahead of the read position still fits, and one frame more drops one.
    struct Case {
        uint64_t read;
        uint64_t position;
        size_t frames;
        uint64_t dropped;  // P + N - R - 8192
    };
    for (const Case& c : {Case{0, 8000, 1000, 808}, Case{1000, 9000, 1024, 832}, Case{0, 2048, 6144, 0},
                          Case{0, 2048, 6145, 1}}) {
        SCOPED_TRACE(c.position);
        SinkCore core;
        core.set_has_stream(true);
        play(core, c.read);
        const std::vector<int16_t> block = constant_block(c.frames, 7, 7);
        uint64_t position = c.position;
        core.mix(position, block.data(), c.frames, 0x8000, 0x8000);
        EXPECT_EQ(core.totals().dropped, c.dropped);
        // Room is made by moving the read position forward, so the oldest frames are the ones
        // lost.
        EXPECT_EQ(core.read_position(), c.read + c.dropped);
    }
}

TEST(SinkCore, WritersAddUpAndClipAndVolumesAboveUnityActAsUnity) {
    struct Case {
        int16_t a, b;
        uint32_t volume;
        int16_t sum;
    };
    // 20000 + 20000 clips to 32767, and -3 at half volume is -1.5, which the shift rounds down to
    // -2. The row with 0x10000 would clip even if the volume were doubled; the last row, with its
    // sum of 2000, is the one that shows the limit at unity.
    for (const Case& c : {Case{20000, 20000, 0x8000, 32767}, Case{-20000, -20000, 0x8000, -32768},
                          Case{20000, 20000, 0x10000, 32767}, Case{1000, 3000, 0x4000, 2000},
                          Case{-1, 0, 0x8000, -1}, Case{-3, 0, 0x4000, -2}, Case{1000, 1000, 0xFFFFFFFF, 2000}}) {
        SCOPED_TRACE(c.sum);
        SinkCore core;
        core.set_has_stream(true);
        const std::vector<int16_t> first = constant_block(4, c.a, c.a);
        const std::vector<int16_t> second = constant_block(4, c.b, c.b);
        // Two writers with positions of their own start at the same frame, so their blocks overlap
        // and add up.
        uint64_t one = 2048, two = 2048;
        core.mix(one, first.data(), 4, c.volume, c.volume);
        core.mix(two, second.data(), 4, c.volume, c.volume);
        EXPECT_EQ(core.ring_frame(2049), std::make_pair(c.sum, c.sum));
    }
}

TEST(SinkCore, ALateWriterSlowsTheDeviceFor204800FramesInSmallSteps) {
    SinkCore core;
    core.set_has_stream(true);
    const std::vector<int16_t> block = constant_block(1024, 1, 1);
    uint64_t position = 1000;  // lead 1000 < 2048: late
    // The ratio given to the stream after each block, nothing when it stayed.
    auto next = [&] { return core.mix(position = core.read_position() + 4096, block.data(), 16, 0x8000, 0x8000); };
    // The lead of 1000 makes this block late. That takes the first step down and sets the end of
    // the slowing to the read position, still 0, plus 204800.
    const std::optional<float> first = core.mix(position, block.data(), 1024, 0x8000, 0x8000);
    ASSERT_TRUE(first.has_value());
    EXPECT_FLOAT_EQ(*first, 0.999f) << "0.1 % a block, not the whole way at once";
    EXPECT_EQ(core.slow_until(), 204800u);
    // In time from now on: nine more blocks reach 0.99, which stays until the device has
    // played past slow-until.
    for (int i = 2; i <= 10; ++i) {
        // Each call places the writer 4096 ahead of the device, well over the lead of 2048, so no
        // further block is late and the slowing is not prolonged.
        const std::optional<float> step = next();
        ASSERT_TRUE(step.has_value()) << i;
        EXPECT_NEAR(*step, 1.0f - 0.001f * float(i), 1e-6f) << i;
    }
    // Compared exactly, as the ratio has to land on the limit itself and not on the rounded sum of
    // ten steps.
    EXPECT_EQ(core.ratio(), 0.99f);
    // Stops one frame short, at 204799, where the ratio must still hold. The single frame played
    // next reaches 204800 and lets the ratio climb.
    play(core, 204800 - 1 - core.read_position());
    EXPECT_FALSE(next().has_value());
    EXPECT_EQ(core.ratio(), 0.99f);
    play(core, 1);
    for (int i = 1; i <= 10; ++i) {
        const std::optional<float> step = next();
        ASSERT_TRUE(step.has_value()) << i;
        EXPECT_NEAR(*step, 0.99f + 0.001f * float(i), 1e-6f) << i;
        EXPECT_EQ(core.slow_until(), 0u);
    }
    EXPECT_EQ(core.ratio(), 1.0f);
    // At unity there is nothing left to change, so mix returns no ratio for the stream.
    EXPECT_FALSE(next().has_value());
}

TEST(SinkCore, DeviceRequestsTakeWholeFrames) {
    struct Case {
        int request;
        uint64_t frames;
        int handed;
    };
    // Requests are in bytes and are rounded down to whole frames: 4098 gives 1024 frames and 4096
    // bytes. Below 4 bytes the callback is not called, which leaves handed at -1.
    for (const Case& c : {Case{3, 0, -1}, Case{0, 0, -1}, Case{4, 1, 4}, Case{4098, 1024, 4096}, Case{4096, 1024, 4096}}) {
        SCOPED_TRACE(c.request);
        SinkCore core;
        core.set_has_stream(true);
        int handed = -1;
        core.fill(c.request, [&](const void*, int bytes) { handed = bytes; });
        EXPECT_EQ(handed, c.handed);
        EXPECT_EQ(core.read_position(), c.frames);
        // Nothing was mixed, so each frame taken counts as silent.
        EXPECT_EQ(core.totals().silent, c.frames);
    }
}

TEST(SinkCore, TheDeviceReceivesTheMixAndLeavesSilenceBehind) {
    SinkCore core;
    core.set_has_stream(true);
    const std::vector<int16_t> block = constant_block(8, 300, -300);
    uint64_t position = 2048;
    // Unity on the left and half on the right, so the ring holds 300 and -150.
    core.mix(position, block.data(), 8, 0x8000, 0x4000);
    std::vector<int16_t> got;
    // Asks for the 2048 frames before the block and its 8 frames in one request.
    core.fill(4 * 2056, [&](const void* data, int bytes) {
        const int16_t* samples = static_cast<const int16_t*>(data);
        got.assign(samples, samples + bytes / 2);
    });
    ASSERT_EQ(got.size(), 2u * 2056);
    EXPECT_EQ(got[2 * 2047], 0);
    // At the headroom's 0.55: 300 × 18022 >> 15 and -150 × 18022 >> 15.
    EXPECT_EQ(got[2 * 2048], 164);
    // The product is about -82.5 after scaling, and the arithmetic shift rounds it down to -83.
    EXPECT_EQ(got[2 * 2048 + 1], -83);
    // Silence counts only past the written end: frames below it were there to be played.
    EXPECT_EQ(core.totals().silent, 0u);
    // Frames are cleared once taken. Since mix adds to what the ring holds, leftovers would sound
    // again when the ring comes round.
    EXPECT_EQ(core.ring_frame(2048), std::make_pair(int16_t(0), int16_t(0)));
    // The peak is that of the mix before the headroom is applied: 300, not 164.
    EXPECT_EQ(core.peak(), 300);
}

TEST(SinkCore, WithoutAStreamTheRingDrainsItselfToALeadOf2048) {
    SinkCore core;
    const std::vector<int16_t> block = constant_block(1024, 5, 5);
    uint64_t position = 0;
    for (int i = 0; i < 5; ++i)
        core.mix(position, block.data(), 1024, 0x8000, 0x8000);
    EXPECT_EQ(core.written_end(), 5120u);
    // Frames beyond the lead are taken as if played: 5120 - 2048 = 3072, which count as frames and
    // not as dropped.
    EXPECT_EQ(core.read_position(), 5120u - 2048u);
    EXPECT_EQ(core.totals().dropped, 0u);
    EXPECT_EQ(core.totals().frames, 3072u);
}

TEST(SinkCore, TheStopTakesTheWholeLeadIntoTheDump) {
    struct Case {
        const char* name;
        bool stream;
        size_t played;  // frames the device took before the stop
    };
    const Case cases[] = {
        {"without a stream", false, 0},
        {"with a stream that took nothing", true, 0},
        {"with a stream that took part of it", true, 3000},
    };
    for (const Case& c : cases) {
        test_support::TempFolder folder;
        const std::filesystem::path path = folder.path() / "mix.wav";
        SinkCore core;
        core.set_has_stream(c.stream);
        testing::internal::CaptureStdout();
        // Opening the dump prints a line, hence the capture around it.
        ASSERT_TRUE(core.open_dump(path.string())) << c.name;
        testing::internal::GetCapturedStdout();
        // Writers 5000 frames ahead of the device, well past its lead of 2048.
        std::vector<int16_t> block(2 * 1000);
        uint64_t position = 0;
        for (int i = 0; i < 5; ++i) {
            // The samples run from 1 to 5000 over the five blocks, so a frame that is lost,
            // doubled or out of place shows by its value.
            for (size_t f = 0; f < 1000; ++f)
                block[2 * f] = block[2 * f + 1] = int16_t(1000 * i + f + 1);
            core.mix(position, block.data(), 1000, 0x8000, 0x8000);
        }
        play(core, c.played);
        // Takes what is still in the ring: 2000 frames after a device that played 3000, or the
        // remaining 2048 without a stream.
        core.finish();
        EXPECT_EQ(core.read_position(), 5000u) << c.name;
        EXPECT_EQ(core.totals().frames, 5000u) << c.name;
        std::ifstream in(path, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
        ASSERT_EQ(bytes.size(), 44u + 4u * 5000u) << c.name;
        for (size_t f = 0; f < 5000; ++f) {
            int16_t left;
            std::memcpy(&left, &bytes[44 + 4 * f], 2);
            // Equality also shows that the dump gets the mix without the headroom's scaling.
            ASSERT_EQ(left, int16_t(f + 1)) << c.name << " frame " << f;
        }
    }
}

TEST(SinkCore, TheOneSecondReportPrintsTheFiguresAndStartsAgain) {
    SinkCore core;
    core.configure(true, false);
    core.set_has_stream(true);
    const std::vector<int16_t> block = constant_block(1000, 3000, -4000);
    uint64_t position = 2048;
    // Fills frames 2048 to 3047. The written end of 3048 leaves 44100 - 3048 = 41052 silent frames
    // in the second played below.
    core.mix(position, block.data(), 1000, 0x8000, 0x8000);
    testing::internal::CaptureStdout();
    // 44100 frames make up one second, which brings the first line; finish adds the line with the
    // totals.
    play(core, 44100);
    core.finish();
    const std::string out = testing::internal::GetCapturedStdout();
    // rms = sqrt(1000 × (3000² + 4000²) / (2 × 44100)); silent: the frames past the written end.
    EXPECT_EQ(out,
              "[audio] 1s frames=44100 peak=4000 rms=532.4 silent=41052 dropped=0 resyncs=0 resynced=0 lead=0 "
              "lates=0 late=0 ratio=1.000\n"
              "[audio] total frames=44100 silent=41052 dropped=0 resyncs=0 resynced=0 lates=0 late=0\n");
    EXPECT_EQ(core.seconds(), 1u);
    // The figures of the second and the peak start again after the report, while the totals keep
    // counting.
    EXPECT_EQ(core.second().frames, 0u);
    EXPECT_EQ(core.peak(), 0);
}

TEST(SinkCore, GainIsClampedToZeroToOne) {
    SinkCore core;
    // set_gain returns the gain that took effect, not the one asked for.
    EXPECT_FLOAT_EQ(core.set_gain(1.5f), 1.0f);
    EXPECT_FLOAT_EQ(core.set_gain(-1.0f), 0.0f);
    EXPECT_FLOAT_EQ(core.set_gain(0.25f), 0.25f);
    EXPECT_FLOAT_EQ(core.gain(), 0.25f);
}

}  // namespace
