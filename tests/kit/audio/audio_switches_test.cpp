// The switches, each read once per process: every test here runs in a process of its own with
// AUDIO_TEST_SWITCH naming it and the variable set (see CMakeLists.txt), and skips elsewhere.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio_fixture.h"
#include "kit/audio/audio_sink.h"
#include "kit/audio/sas_core.h"
#include "kit/audio/sas_reverb.h"
#include "kit/audio/wav_dump.h"
#include "runtime/guest_memory.h"
#include "tests/support/guest_runtime_test.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using halvard::audio::SasCore;

// Must come first in a test, before anything reads a switch. It is a macro because GTEST_SKIP
// returns from the function it stands in; inside a helper it would leave only the helper and the
// test would run on. The do/while lets it be used as one statement.
#define RUNS_WITH(name)                                                                            \
    do {                                                                                           \
        const char* under_test = std::getenv("AUDIO_TEST_SWITCH");                                 \
        if (under_test == nullptr || std::string(under_test) != (name))                            \
            GTEST_SKIP() << "runs in its own process with AUDIO_TEST_SWITCH=" << (name);           \
    } while (0)

constexpr uint32_t kVag = 0x08800000;

// Voice `voice` plays a looping block of one constant sample (nibble at shift 0).
void constant_voice(corvane::GuestMemory& memory, SasCore& core, uint32_t voice, uint8_t nibble) {
    const uint32_t at = kVag + 16 * voice;
    uint8_t* block = memory.raw_pointer(at, 16);
    block[0] = 0x00;
    block[1] = 0x04;
    // Two samples per byte, both the same nibble: 14 bytes give 28 equal samples. At shift 0 the
    // nibble lands in the top four bits, so 1 becomes 4096 and 9 becomes 0x9000, which is -28672
    // as a signed sample.
    std::memset(block + 2, nibble | (nibble << 4), 14);
    core.set_voice(voice, at, 16, true);
    core.key_on(voice);
}

std::vector<int16_t> render(corvane::GuestMemory& memory, SasCore& core, size_t frames) {
    std::vector<int16_t> out(2 * frames);
    core.render(memory, out.data(), frames);
    return out;
}

TEST(AudioSwitch, NoAudioStillDumpsEveryMixedFrame) {
    RUNS_WITH("no_audio");
    test_support::use_data_folder(test_support::process_folder("audio-tests"));
    const std::string path = std::getenv("SKELDA_AUDIO_DUMP");
    // Removes what an earlier run left, so the file read below must come from this one.
    fs::remove(path);
    halvard::audio::AudioSink sink;
    testing::internal::CaptureStdout();
    sink.initialize();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Audio: writing the mix to " + path + "\nAudio: disabled by SKELDA_NO_AUDIO\n");
    EXPECT_FALSE(sink.has_device());
    std::vector<int16_t> block(2 * 1000);
    // The block has 2000 values, so this is a plain ramp from 0 to 1999 and the last value of the
    // dump must be 1999.
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = int16_t(i % 2000);
    uint64_t position = 0;
    for (int i = 0; i < 10; ++i) {
        // The call advances position by 1000 frames. With no device to consume the ring, mixing
        // itself moves the reader: at position 3000 it stands at 952.
        sink.mix(position, block.data(), 1000, 0x8000, 0x8000);
        // At most 2048 frames behind the writers.
        EXPECT_EQ(sink.core().read_position(), position > 2048 ? position - 2048 : 0);
    }
    // The stop takes the last 2048 frames too.
    sink.shutdown();
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    // 44 header bytes and four bytes for each of 10000 stereo frames. The reader stood at 7952
    // before the stop, so the size also proves that the rest was written.
    ASSERT_EQ(bytes.size(), 44u + 4u * 10000u);
    const auto header = halvard::audio::wav_header(2 * 10000);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
    int16_t last;
    std::memcpy(&last, &bytes[bytes.size() - 2], 2);
    EXPECT_EQ(last, int16_t(1999));
    EXPECT_FALSE(fs::exists(path + ".part"));
}

TEST(AudioSwitch, WithoutADriverTheSinkRunsSilentButWhole) {
    RUNS_WITH("no_driver");
    test_support::use_data_folder(test_support::process_folder("audio-tests"));
    halvard::audio::AudioSink sink;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    sink.initialize();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    // rfind with position 0 tests for a prefix. SDL's own error text stands between the prefix and
    // the ending and is left unchecked.
    EXPECT_EQ(err.rfind("Audio: SDL_InitSubSystem failed (", 0), 0u) << err;
    EXPECT_NE(err.find("); running silent\n"), std::string::npos) << err;
    EXPECT_FALSE(sink.has_device());
    std::vector<int16_t> block(2 * 4096, 3);
    uint64_t position = 0;
    sink.mix(position, block.data(), 4096, 0x8000, 0x8000);
    EXPECT_EQ(sink.core().read_position(), 4096u - 2048u);
    sink.shutdown();
}

TEST(AudioSwitch, SnapMovesAWriterCloseToTheDevice) {
    RUNS_WITH("snap");
    test_support::use_data_folder(test_support::process_folder("audio-tests"));
    halvard::audio::AudioSink sink;
    testing::internal::CaptureStdout();
    sink.initialize();
    testing::internal::GetCapturedStdout();
    std::vector<int16_t> block(2 * 16, 9);
    for (int i = 0; i < 3; ++i) {
        // Each round starts a new writer 100 frames ahead of the reader, and each one is counted
        // as a resync rather than as late.
        uint64_t position = sink.core().read_position() + 100;
        sink.mix(position, block.data(), 16, 0x8000, 0x8000);
        // The two 2048s cancel, leaving the 16 frames just written as the least lead over the
        // reader.
        EXPECT_GE(position, sink.core().read_position() + 2048 - 2048 + 16);
    }
    EXPECT_EQ(sink.core().totals().resyncs, 3u);
    EXPECT_EQ(sink.core().totals().lates, 0u);
    sink.shutdown();
}

TEST(AudioSwitch, TraceAudioPrintsTheSasSecondAndTheSinkTotals) {
    RUNS_WITH("trace_audio");
    corvane::GuestMemory memory(0x2000000);
    SasCore core;
    constant_voice(memory, core, 0, 1);
    testing::internal::CaptureStdout();
    // 173 × 256 = 44288 is the first total past one second of 44100 frames; 172 calls reach only
    // 44032. The peak is 4096 × 32767 >> 15 = 4095.
    for (int i = 0; i < 173; ++i)
        render(memory, core, 256);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[sas] frames=44288 peak=4095 voices=1 key_ons=1 clipped=0 reverb=0 reverb_us=0\n");
    halvard::audio::SinkCore sink;
    halvard::audio::AudioSink device;
    test_support::use_data_folder(test_support::process_folder("audio-tests"));
    testing::internal::CaptureStdout();
    device.initialize();
    device.shutdown();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\n[audio] total frames="), std::string::npos) << out;
}

TEST(AudioSwitch, NoEnvelopePlaysAtFullHeightAndKeyOffStopsAtOnce) {
    RUNS_WITH("no_env");
    corvane::GuestMemory memory(0x2000000);
    SasCore core;
    core.set_simple_adsr(0, 0x7F00, 0x1FDF);  // would climb for ever
    constant_voice(memory, core, 0, 1);
    // Key on alone sets the full height, before a frame is rendered.
    EXPECT_EQ(core.voices[0].height, 0x7FFF);
    EXPECT_EQ(render(memory, core, 4)[0], int16_t((4096 * 32767) >> 15));
    core.key_off(0);
    EXPECT_FALSE(core.voices[0].playing);
    // A set bit marks a voice that is not playing, so all ones means voice 0 has ended without a
    // release phase.
    EXPECT_EQ(core.end_flag(), 0xFFFFFFFFu);
}

TEST(AudioSwitch, NoReverbLeavesOnlyTheDrySound) {
    RUNS_WITH("no_reverb");
    corvane::GuestMemory memory(0x2000000);
    SasCore core;
    core.reverb.set_type(1);
    core.set_reverb_volume(0x1000, 0x1000);
    // The dry side is off, so any sound in the output could come only from the reverb. Rendering
    // 2048 frames leaves room for a delayed echo to show.
    core.set_reverb_switches(false, true);
    constant_voice(memory, core, 0, 3);
    core.set_volume(0, 0x1000, 0x1000, 0x1000, 0x1000);
    EXPECT_EQ(render(memory, core, 2048), std::vector<int16_t>(4096, 0));
}

TEST(AudioSwitch, SpuRateRunsTheReverbAtHalfRate) {
    RUNS_WITH("spu_rate");
    halvard::audio::SasReverb reverb;
    EXPECT_TRUE(reverb.half_rate);
    reverb.set_type(2);
    std::vector<int32_t> send(4, 1000), out(4);
    // Four values are two stereo frames, and at half rate two frames advance the reverb by one
    // step.
    reverb.process(send.data(), out.data(), 2);
    EXPECT_EQ(reverb.position(), 1u);
}

TEST(AudioSwitch, ClampEachClampsTheDryMixAfterEveryVoice) {
    RUNS_WITH("clamp_each");
    corvane::GuestMemory memory(0x2000000);
    SasCore core;
    // 0x7000 = 28672 twice, then -28672 (nibble 9 << 12 = 0x9000 at shift 0).
    constant_voice(memory, core, 0, 7);
    constant_voice(memory, core, 1, 7);
    constant_voice(memory, core, 2, 9);
    // up is 28671 and down -28672, since the shift rounds toward minus infinity. Clamping after
    // voice 1 gives 32767 - 28672 = 4095; clamping only the final sum would give 28670. The
    // negative voice has to come last, or the sum would not overflow.
    const int32_t up = (0x7000 * 32767) >> 15;
    const int32_t down = (int16_t(0x9000) * 32767) >> 15;
    EXPECT_EQ(render(memory, core, 4)[0], int16_t(std::min(2 * up, 32767) + down));
}

}  // namespace

namespace audio_test {
namespace {

TEST_F(AudioTest, TraceSasLogsChangesOnly) {
    RUNS_WITH("trace_sas");
    constexpr uint32_t h = 0x08A00000;
    testing::internal::CaptureStderr();
    sas("__sceSasInit", {h, 256, 32, 0});
    sas("__sceSasSetVoice", {h, 2, 0x08A10000, 32, 1});
    // 0xFFFFF000 is read as signed, giving the -4096 in the log. The repeat on the next line adds
    // nothing.
    sas("__sceSasSetVolume", {h, 2, 0x1000, 0x1000, 0x800, 0xFFFFF000});
    sas("__sceSasSetVolume", {h, 2, 0x1000, 0x1000, 0x800, 0xFFFFF000});
    sas("__sceSasSetKeyOn", {h, 2});
    // Key on cleared bit 2, hence 0xFFFFFFFB; asking again with the flags unchanged logs nothing.
    sas("__sceSasGetEndFlag", {h});
    sas("__sceSasGetEndFlag", {h});
    sas("__sceSasSetKeyOff", {h, 2});
    sas("__sceSasRevParam", {h, 10, 20});
    sas("__sceSasRevParam", {h, 10, 20});
    sas("__sceSasRevType", {h, 5});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[sas] voice 2 vag=0x08A10000 size=32 loop=1\n"
              "[sas] voice 2 effect sends 2048 -4096\n"
              "[sas] key on 2\n"
              "[sas] end flags 0xFFFFFFFB\n"
              "[sas] key off 2\n"
              "[sas] RevParam 10 20\n"
              "[sas] RevType 5 0\n");
}

}  // namespace
}  // namespace audio_test
