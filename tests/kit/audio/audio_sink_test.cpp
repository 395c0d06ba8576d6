// The sink over SDL's dummy audio driver: the device opens, the gain is set on the stream,
// and pausing, gain changes and mixing from the main thread never block the device callback.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kit/audio/audio_sink.h"
#include "tests/support/guest_runtime_test.h"
#include "tests/support/temp_folder.h"

namespace {

using halvard::audio::AudioSink;

bool switch_process() { return std::getenv("AUDIO_TEST_SWITCH") != nullptr; }

TEST(AudioSinkDevice, TheDummyDeviceOpensAndTakesTheGain) {
    if (switch_process())
        GTEST_SKIP() << "runs in the plain test process";
    test_support::use_data_folder(test_support::process_folder("audio-tests"));
    AudioSink sink;
    testing::internal::CaptureStdout();
    sink.initialize();
    sink.initialize();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Audio: 44100 Hz stereo playback open\n");
    ASSERT_TRUE(sink.has_device());
    testing::internal::CaptureStdout();
    sink.set_volume(0.5f);
    sink.set_volume(1.5f);
    sink.set_volume(-1.0f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Audio: output gain 0.5\nAudio: output gain 1\nAudio: output gain 0\n");
    EXPECT_FLOAT_EQ(sink.core().gain(), 0.0f);

    // The device takes frames from the ring on its own thread while the main thread mixes,
    // pauses and changes the gain; a lock taken in the wrong order would hang here.
    std::vector<int16_t> block(2 * 256, 1000);
    uint64_t position = 0;
    const uint64_t started = sink.core().read_position();
    for (int i = 0; i < 400; ++i) {
        sink.mix(position, block.data(), 256, 0x8000, 0x8000);
        sink.set_paused(i % 2 == 0);
        sink.set_volume(float(i % 10) / 10.0f);
    }
    sink.set_paused(false);
    for (int i = 0; i < 2000 && sink.core().read_position() == started; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(sink.core().read_position(), started);
    sink.shutdown();
    EXPECT_FALSE(sink.has_device());
    sink.shutdown();
}

TEST(AudioSinkDevice, WithoutADeviceTheGainIsStoredQuietly) {
    AudioSink sink;
    testing::internal::CaptureStdout();
    sink.set_volume(1.5f);
    sink.set_paused(true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FLOAT_EQ(sink.core().gain(), 1.0f);
    EXPECT_FALSE(sink.has_device());
}

}  // namespace
