// The sceAudio module: reserving channels, the output calls' waits in virtual time, the
// blocks they mix into the sink, and hostile counts, addresses, channels and volumes.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "audio_fixture.h"
#include "kit/audio/audio_output.h"
#include "kit/audio/audio_sink.h"
#include "kit/kernel/kernel.h"

namespace audio_test {
namespace {

using halvard::audio::audio_output_state;
using halvard::audio::AudioSink;
// Answered for refused channels and channel counts, and by the output2 calls that need a
// reservation when there is none.
constexpr uint32_t kError = 0x80260002;
constexpr uint32_t kOutput2Count = 0x80000104;
constexpr uint32_t kOutput2Reserved = 0x80268002;
constexpr uint32_t kBlock = 0x08900000;

TEST_F(AudioTest, ReservingTakesTheLowestFreeChannelAndRefusesTakenOrBadOnes) {
    std::vector<uint32_t> got;
    // 0xFFFFFFFF asks for any free channel. There are eight, so the ninth request is refused.
    for (int i = 0; i < 9; ++i)
        got.push_back(audio("sceAudioChReserve", {0xFFFFFFFF, 1024, 0}));
    EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, kError}));
    audio("sceAudioChRelease", {3});
    // Once released, channel 3 can be asked for by number. The same request straight after fails
    // because a held channel cannot be reserved again.
    EXPECT_EQ(audio("sceAudioChReserve", {3, 512, 0x10}), 3u);
    EXPECT_EQ(audio("sceAudioChReserve", {3, 512, 0x10}), kError);
    EXPECT_EQ(audio("sceAudioChReserve", {8, 512, 0}), kError);
    EXPECT_EQ(audio_output_state().channels[3].sample_count, 512u);
    EXPECT_EQ(audio_output_state().channels[3].format, 0x10u);
    // The setters and the release ignore bad channels and answer 0.
    for (const char* name : {"sceAudioChRelease", "sceAudioSetChannelDataLen", "sceAudioChangeChannelConfig"})
        EXPECT_EQ(audio(name, {8, 7}), 0u) << name;
    EXPECT_EQ(audio("sceAudioChangeChannelVolume", {0, 1, 2}), 0u);
    // Unlike the setters above, this query reports a bad channel as an error.
    EXPECT_EQ(audio("sceAudioGetChannelRestLength", {8}), kError);
}

TEST_F(AudioTest, Output2TakesOneChannelRefusesASecondReserveAndRefusesWithoutOne) {
    EXPECT_EQ(audio("sceAudioOutput2OutputBlocking", {0x8000, kBlock}), kError);
    EXPECT_EQ(audio("sceAudioOutput2ChangeLength", {256}), kError);
    // Occupying channel 0 pushes output2 onto channel 1, which shows that it draws from the same
    // pool of channels.
    EXPECT_EQ(audio("sceAudioChReserve", {0, 1024, 0}), 0u);
    EXPECT_EQ(audio("sceAudioOutput2Reserve", {512}), 0u);
    // The refused reserve asks for 768, so finding 512 below proves that it left the holder's
    // length alone.
    EXPECT_EQ(audio("sceAudioOutput2Reserve", {768}), kOutput2Reserved);
    EXPECT_EQ(audio_output_state().output2, 1);
    EXPECT_EQ(audio_output_state().channels[1].sample_count, 512u);
    EXPECT_EQ(audio("sceAudioOutput2ChangeLength", {735}), 0u);
    EXPECT_EQ(audio_output_state().channels[1].sample_count, 735u);
    EXPECT_EQ(audio("sceAudioOutput2OutputBlocking", {0x8000, kBlock}), 735u);
    EXPECT_EQ(audio("sceAudioOutput2Release", {}), 0u);
    EXPECT_EQ(audio_output_state().output2, -1);
    EXPECT_FALSE(audio_output_state().channels[1].reserved);
    // The release cleared both the index and the channel's reservation, so this reserve succeeds
    // and lands on channel 1 again, channel 0 still being held.
    EXPECT_EQ(audio("sceAudioOutput2Reserve", {768}), 0u);
    EXPECT_EQ(audio_output_state().output2, 1);
}

TEST_F(AudioTest, EachBlockWaitsForThePlayingTimeOfTheOneBefore) {
    const uint32_t reserve = stub_for("sceAudio", "sceAudioChReserve");
    const uint32_t output = stub_for("sceAudio", "sceAudioOutputBlocking");
    const uint32_t rest = stub_for("sceAudio", "sceAudioGetChannelRestLength");
    std::vector<std::string> seen;
    // Used before a step loads new arguments, so v0 still holds the result of the call that ended
    // the previous step, and the time is the virtual one at which the guest resumed.
    auto note = [&](const char* what, Context& ctx) {
        seen.push_back(std::string(what) + " " + std::to_string(ctx.gpr[reg::v0]) + " at " + std::to_string(k().now_us));
    };
    auto out = [&, output](Context& ctx, uint32_t next) {
        ctx.gpr[reg::a0] = 0;
        ctx.gpr[reg::a1] = 0x8000;
        ctx.gpr[reg::a2] = kBlock;
        call(ctx, output, next);
    };
    // Each step ends in a call that continues at next, so a blocking output suspends the guest
    // thread between two steps and the note in the later step sees the time after the wait. The
    // steps run inside run(main), while the locals they capture by reference still exist.
    const uint32_t main = routine({
        [&, reserve](Context& ctx, uint32_t next) {
            ctx.gpr[reg::a0] = 0;
            ctx.gpr[reg::a1] = 1024;
            ctx.gpr[reg::a2] = 0;
            call(ctx, reserve, next);
        },
        out,
        [&, rest](Context& ctx, uint32_t next) {
            note("first", ctx);
            ctx.gpr[reg::a0] = 0;
            call(ctx, rest, next);
        },
        [&](Context& ctx, uint32_t next) {
            // The clock has not moved, yet the rest is 1023 and not 1024: the block's time was cut
            // to 23219 µs, and 23219 × 44100 / 1000000 is 1023.96, cut again.
            note("rest", ctx);
            out(ctx, next);
        },
        [&](Context& ctx, uint32_t next) {
            note("second", ctx);
            out(ctx, next);
        },
        [&](Context& ctx, uint32_t next) {
            note("third", ctx);
            call(ctx, stop_stub, next);
        },
    });
    run(main);
    EXPECT_EQ(runtime->stop_reason(), "done");
    // A block of 1024 frames lasts 1024 × 1000000 / 44100 = 23219 µs, rounded down. The first
    // finds the channel idle and returns at 0, the second waits until 23219, the third until 2 ×
    // 23219 = 46438. Rounding is per block; 2048 frames taken together would give 46439.
    EXPECT_EQ(seen, (std::vector<std::string>{"first 1024 at 0", "rest 1023 at 0", "second 1024 at 23219",
                                              "third 1024 at 46438"}));
}

TEST_F(AudioTest, ALateWriterRestartsTheChainFromThePresent) {
    audio("sceAudioChReserve", {2, 1024, 0});
    // Address 0 supplies no samples, but the block still takes its playing time. There is no guest
    // thread to suspend here, so the test moves the clock itself.
    EXPECT_EQ(audio("sceAudioOutputPannedBlocking", {2, 0x8000, 0x8000, 0}), 1024u);
    EXPECT_EQ(audio_output_state().channels[2].free_at, 23219u);
    k().now_us = 100000;
    // The previous block ended at 23219, well before 100000, so this one starts now: 100000 +
    // 23219 = 123219, not 2 × 23219.
    EXPECT_EQ(audio("sceAudioOutputPannedBlocking", {2, 0x8000, 0x8000, 0}), 1024u);
    EXPECT_EQ(audio_output_state().channels[2].free_at, 123219u);
    // Exactly at the end of the previous block, starting now and continuing the chain agree:
    // 123219 + 23219 = 146438.
    k().now_us = 123219;
    EXPECT_EQ(audio("sceAudioOutputPannedBlocking", {2, 0x8000, 0x8000, 0}), 1024u);
    EXPECT_EQ(audio_output_state().channels[2].free_at, 146438u);
    EXPECT_EQ(audio("sceAudioGetChannelRestLength", {2}), 1023u);
}

TEST_F(AudioTest, MonoBlocksPlayOnBothSidesAtTheirVolume) {
    // The shortest block, 64 frames, starting with four marked samples.
    audio("sceAudioChReserve", {0, 64, 0x10});
    // Mono has one value per frame, so 64 values fill the block; those after the fourth are zero.
    int16_t mono[64] = {1000, -1000, 2000, 32767};
    std::memcpy(memory().raw_pointer(kBlock, sizeof mono), mono, sizeof mono);
    EXPECT_EQ(audio("sceAudioOutputBlocking", {0, 0x4000, kBlock}), 64u);
    // The write position stands just past the block, so its frame n is at after - 64 + n. Volume
    // 0x4000 is half of 0x8000, which turns 1000 into 500 on both sides.
    const uint64_t after = audio_output_state().channels[0].write_position;
    EXPECT_EQ(AudioSink::instance().core().ring_frame(after - 64), std::make_pair(int16_t(500), int16_t(500)));
    EXPECT_EQ(AudioSink::instance().core().ring_frame(after - 63), std::make_pair(int16_t(-500), int16_t(-500)));
    // A volume of 0x10000 plays at unity.
    audio("sceAudioChReserve", {1, 64, 0x10});
    // Away from channel 0's frames, so the two blocks do not add up.
    audio_output_state().channels[1].write_position = after + 100;
    EXPECT_EQ(audio("sceAudioOutputPannedBlocking", {1, 0x10000, 0x10000, kBlock}), 64u);
    // one - 62 is the block's third frame, sample 2000. Scaling by 0x10000 / 0x8000 would have
    // given 4000.
    const uint64_t one = audio_output_state().channels[1].write_position;
    EXPECT_EQ(AudioSink::instance().core().ring_frame(one - 62), std::make_pair(int16_t(2000), int16_t(2000)));
}

TEST_F(AudioTest, SampleCountsOutsideThePspsRangeAreRefused) {
    struct Case {
        uint32_t count;
        bool taken;
    };
    // Accepted counts are the multiples of 64 from 64 to 65472 = 1023 × 64. The refused ones sit
    // just beside the bounds, between two steps, or at the extremes of 32 bits.
    const Case cases[] = {{64, true},     {128, true},     {65472, true},       {0, false},
                          {1, false},     {63, false},     {65, false},         {1000, false},
                          {65536, false}, {65473, false},  {0x7FFFFFFF, false}, {0xFFFFFFFF, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count));
        audio_output_state() = halvard::audio::AudioOutputState{};
        const uint32_t refused_or = c.taken ? 0 : kError;
        EXPECT_EQ(audio("sceAudioChReserve", {0, c.count, 0}), c.taken ? 0u : kError);
        EXPECT_EQ(audio_output_state().channels[0].reserved, c.taken);
        // Channel 0 is held by now if the count is good, so the lowest free one is 1.
        EXPECT_EQ(audio("sceAudioChReserve", {0xFFFFFFFF, c.count, 0}), c.taken ? 1u : kError);

        ASSERT_EQ(audio("sceAudioChReserve", {2, 1024, 0}), 2u);
        EXPECT_EQ(audio("sceAudioSetChannelDataLen", {2, c.count}), refused_or);
        // A refused length leaves the old 1024 in place.
        EXPECT_EQ(audio_output_state().channels[2].sample_count, c.taken ? c.count : 1024u);

    }
    // So no block holds its caller longer than 65472 frames: the wait after the longest one.
    audio_output_state() = halvard::audio::AudioOutputState{};
    ASSERT_EQ(audio("sceAudioChReserve", {0, 0x7FFFFFFF, 0}), kError);
    // This succeeds only because the refused reserve before it left channel 0 free.
    ASSERT_EQ(audio("sceAudioChReserve", {0, 65472, 0}), 0u);
    k().now_us = 0;
    EXPECT_EQ(audio("sceAudioOutputBlocking", {0, 0x8000, 0}), 65472u);
    EXPECT_EQ(audio_output_state().channels[0].free_at, 1484625u);  // 65472 × 1000000 / 44100 µs
}

// The output2 channel takes any count from 17 to 4111 frames, not the channels' steps of 64.
TEST_F(AudioTest, Output2TakesAnySampleCountFrom17To4111) {
    struct Case {
        uint32_t count;
        bool taken;
    };
    // 17 and 4111 are paired with 16 and 4112 just outside. 100 and 735 would fail the channels'
    // rule of 64, while 4160 = 65 × 64 would pass it but is refused here.
    const Case cases[] = {{17, true},      {64, true},     {100, true},         {735, true},
                          {1100, true},    {4096, true},   {4111, true},        {0, false},
                          {1, false},      {16, false},    {4112, false},       {4160, false},
                          {65472, false},  {0x7FFFFFFF, false}, {0xFFFFFFFF, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count));
        audio_output_state() = halvard::audio::AudioOutputState{};
        EXPECT_EQ(audio("sceAudioOutput2Reserve", {c.count}), c.taken ? 0u : kOutput2Count);
        EXPECT_EQ(audio_output_state().output2, c.taken ? 0 : -1);
        if (c.taken) {
            k().now_us = 0;
            EXPECT_EQ(audio("sceAudioOutput2OutputBlocking", {0x8000, kBlock}), c.count);
        }

        audio_output_state() = halvard::audio::AudioOutputState{};
        // Starting over at 1024 lets the length check below tell a changed count from a refused
        // one, which must leave 1024.
        ASSERT_EQ(audio("sceAudioOutput2Reserve", {1024}), 0u);
        EXPECT_EQ(audio("sceAudioOutput2ChangeLength", {c.count}), c.taken ? 0u : kOutput2Count);
        EXPECT_EQ(audio_output_state().channels[0].sample_count, c.taken ? c.count : 1024u);
        // The channel calls keep their own rule.
        EXPECT_EQ(audio("sceAudioChReserve", {1, c.count, 0}),
                  halvard::audio::valid_sample_count(c.count) ? 1u : kError);
    }
}

// The output2 reserve judges its count without the top bit, and the channel's blocks then
// carry the count so read, not the argument.
TEST_F(AudioTest, Output2ReserveReadsItsCountWithoutTheTopBit) {
    struct Case {
        uint32_t argument;
        uint32_t frames;  // 0: refused
    };
    // Without the top bit 0x8000100F reads as 0x100F = 4111 and 0x80000011 as 17. The others
    // become 16, 4112 and 0x7FFFFFFF, which fall outside 17 to 4111.
    const Case cases[] = {{0x8000100F, 4111}, {0x80000011, 17}, {0x80000010, 0}, {0x80001010, 0}, {0xFFFFFFFF, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(corvane::hex32(c.argument));
        audio_output_state() = halvard::audio::AudioOutputState{};
        EXPECT_EQ(audio("sceAudioOutput2Reserve", {c.argument}), c.frames != 0 ? 0u : kOutput2Count);
        EXPECT_EQ(audio_output_state().output2, c.frames != 0 ? 0 : -1);
        if (c.frames != 0) {
            EXPECT_EQ(audio_output_state().channels[0].sample_count, c.frames);
            k().now_us = 0;
            EXPECT_EQ(audio("sceAudioOutput2OutputBlocking", {0x8000, kBlock}), c.frames);
        }
    }
}

TEST_F(AudioTest, HostileBlocksNeitherThrowNorAllocateNorTouchAnotherChannel) {
    // RAM starts at 0x08000000, so this is the first address past it; from two bytes earlier not
    // even one stereo frame of four bytes can be read.
    const uint32_t end_of_ram = 0x08000000 + memory().size();
    // Counts the reserve refuses leave the channel without one: its blocks are empty and don't wait.
    const uint32_t counts[] = {0, 1, 64, 65472, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF};
    // A good block, none, one past RAM (segment bits set), and the last two bytes of RAM.
    const uint32_t addresses[] = {kBlock, 0, 0x2A000000, end_of_ram - 2};
    for (uint32_t format : {0u, 0x10u, 0x3u, 0xFFFFFFFFu}) {
        for (uint32_t count : counts) {
            for (uint32_t address : addresses) {
                SCOPED_TRACE(std::to_string(format) + " " + std::to_string(count) + " " + std::to_string(address));
                audio_output_state() = halvard::audio::AudioOutputState{};
                audio("sceAudioChReserve", {5, 64, 0});
                // A copy, not a reference, taken before channel 4 is used; the live channel 5 is
                // compared with it afterwards.
                const halvard::audio::AudioChannel neighbour = audio_output_state().channels[5];
                // Expected frames depend on the count alone: an odd format or an unreadable
                // address changes neither the result nor the wait. For 64 frames free_at becomes
                // 1451, for a refused count it stays 0.
                const uint32_t played = halvard::audio::valid_sample_count(count) ? count : 0;
                EXPECT_EQ(audio("sceAudioChReserve", {4, count, format}), played ? 4u : kError);
                k().now_us = 0;
                uint32_t result = 0;
                EXPECT_NO_THROW(result = audio("sceAudioOutputPannedBlocking", {4, 0xFFFFFFFF, 0x12345, address}));
                EXPECT_EQ(result, played);
                EXPECT_EQ(audio_output_state().channels[4].free_at, uint64_t(played) * 1000000 / 44100);
                // The scratch grows only for a block that is mapped.
                EXPECT_LE(audio_output_state().scratch.capacity(), 2u * 0x10000u);
                const halvard::audio::AudioChannel& now = audio_output_state().channels[5];
                EXPECT_EQ(now.free_at, neighbour.free_at);
                EXPECT_EQ(now.write_position, neighbour.write_position);
                EXPECT_EQ(now.sample_count, neighbour.sample_count);
            }
        }
    }
    for (uint32_t channel : {8u, 0xFFFFFFFFu}) {
        EXPECT_EQ(audio("sceAudioOutputPannedBlocking", {channel, 0x8000, 0x8000, kBlock}), kError);
        EXPECT_EQ(audio("sceAudioOutputBlocking", {channel, 0x8000, kBlock}), kError);
    }
}

TEST_F(AudioTest, AnUnmappedBlockLogsOnceAndStillWaits) {
    audio("sceAudioChReserve", {0, 1024, 0});
    testing::internal::CaptureStderr();
    audio("sceAudioOutputBlocking", {0, 0x8000, 0x0A000000});
    audio("sceAudioOutputBlocking", {0, 0x8000, 0x0A000000});
    const std::string err = testing::internal::GetCapturedStderr();
    // The line is logged once per process; another test may have logged it already.
    EXPECT_TRUE(err.empty() || err == "[audio] output buffer is not a single mapped range; dropping it\n") << err;
    // Both dropped blocks count, the second queued behind the first, so a guest with a bad pointer
    // still keeps its pace.
    EXPECT_EQ(audio_output_state().channels[0].free_at, 2u * 23219u);
}

}  // namespace
}  // namespace audio_test
