// The load tracer's quarter-second lines over a clock the test moves, and its switch.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kit/io/load_trace.h"

namespace {

using halvard::load_trace::Clock;
using halvard::load_trace::LoadTraceState;

// Time stands still unless a test calls advance, so the printed milliseconds can be compared
// exactly. Finished lines are collected in a vector instead of being printed.
class LoadTrace : public ::testing::Test {
protected:
    void advance(double ms) {
        now += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
    }

    Clock::time_point now{std::chrono::seconds(100)};
    std::vector<std::string> lines;
    // Declared last because both functions reach now and lines through this: those are initialised
    // before the trace and destroyed after it.
    LoadTraceState trace{[this] { return now; }, [this](const std::string& line) { lines.push_back(line); }};
};

TEST_F(LoadTrace, ALineCoversTheQuarterSecondWithEveryCounter) {
    trace.run_as("main");
    trace.tick(1'000);  // the first tick only marks the virtual time
    advance(100);
    trace.note_disc_read(1'500);
    trace.note_memory_stick_read(4'096);
    trace.note_memory_stick_read(1'000);
    trace.note_flip();
    trace.note_flip();
    trace.note_audio_peak(500);
    trace.note_audio_peak(12'000);
    trace.note_audio_peak(3);
    trace.note_pacing_sleep(10.25);
    trace.note_pacing_sleep(2.5);
    advance(149);
    trace.tick(200'000);
    EXPECT_TRUE(lines.empty()) << "249 ms after the start";
    advance(1);
    // 250 ms have now passed, which is enough for a line. The virtual clock went from 1'000 to
    // 401'500 microseconds, shown as 400 ms. The 5096 memory stick bytes show as 4 whole KiB, the
    // 12.75 ms of sleep are rounded to 13, and audio gives the largest peak and the number of
    // peaks.
    trace.tick(401'500);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[loadtrace] t=0.25s real=250ms emu=400ms flips=2 disc=1KiB/1 ms0=4KiB pace=13ms "
                        "audio=12000/3 | main=250\n");
}

TEST_F(LoadTrace, ListsTheFiveLargestActivitiesOfAtLeastOneMillisecond) {
    // run_as charges the time since the last change to the activity before it. Six spans reach one
    // millisecond; f, with 10, is the smallest of them and falls out, and g is too short with 0.4.
    const std::pair<const char*, double> spans[] = {{"c", 40},   {"a", 100}, {"idle", 20}, {"f", 10},
                                                    {"d", 30},   {"b", 60},  {"g", 0.4}};
    for (const auto& [name, ms] : spans) {
        trace.run_as(name);
        advance(ms);
    }
    trace.tick(0);
    ASSERT_EQ(lines.size(), 1u);
    const std::string line = lines[0];
    EXPECT_EQ(line.substr(line.find('|')), "| a=100 b=60 c=40 d=30 idle=20\n");
}

TEST_F(LoadTrace, CountersStartAgainButTheCurrentActivityKeepsRunning) {
    trace.run_as("loader");
    trace.note_disc_read(4'096);
    trace.note_audio_peak(9);
    advance(300);
    trace.tick(0);
    advance(100);
    trace.tick(100'000);  // too soon: nothing, and nothing reset
    advance(150);
    // The early tick moved neither mark: real time is 100 + 150 ms and virtual time runs from 0 to
    // 250'000. Only t goes on counting from the start.
    trace.tick(250'000);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[loadtrace] t=0.30s real=300ms emu=0ms flips=0 disc=4KiB/1 ms0=0KiB pace=0ms audio=9/1 "
                        "| loader=300\n");
    EXPECT_EQ(lines[1], "[loadtrace] t=0.55s real=250ms emu=250ms flips=0 disc=0KiB/0 ms0=0KiB pace=0ms audio=0/0 "
                        "| loader=250\n");
    EXPECT_EQ(trace.activity(), "loader");
}

TEST_F(LoadTrace, AnIntervalWithoutActivityOfAMillisecondListsNothing) {
    advance(0.5);
    // brief gets only 0.5 ms before idle takes over, too little to be listed.
    trace.run_as("brief");
    advance(0.5);
    trace.run_as("idle");
    trace.tick(0);
    advance(250);
    // All 250 ms went to idle at the tick's own charge: listed.
    trace.tick(0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(lines[0].find('|')), "| idle=250\n");
}

// The switch is read once per process: these run in processes of their own (see CMakeLists.txt).
TEST(LoadTraceEnv, TheVariableTurnsTheTraceOn) {
    const char* expect = std::getenv("IO_TEST_EXPECT_LOAD_TRACE");
    if (expect == nullptr)
        GTEST_SKIP() << "runs in its own process with IO_TEST_EXPECT_LOAD_TRACE";
    // Any value other than on expects the trace to be off and to print nothing.
    const bool on = std::string(expect) == "on";
    EXPECT_EQ(halvard::load_trace::enabled(), on);
    testing::internal::CaptureStdout();
    halvard::load_trace::run_as("main");
    halvard::load_trace::note_disc_read(2048);
    halvard::load_trace::tick(0);
    // The process-wide trace runs on real time, so the test has to wait out the quarter second.
    std::this_thread::sleep_for(std::chrono::milliseconds(260));
    halvard::load_trace::tick(16'683);
    const std::string out = testing::internal::GetCapturedStdout();
    if (on)
        EXPECT_EQ(out.rfind("[loadtrace] t=", 0), 0u) << out;
    else
        EXPECT_EQ(out, "");
}

}  // namespace
