// FIFOs where the program reads or writes: in place of the disc image, the WAV dump, the live
// input file and a file the guest opens on the memory stick. None of them holds the run, each
// stays as it was, and a stop signal ends a long run that reads a live FIFO.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "program_run.h"
#include "tests/kit/install/dialog_driver.h"

namespace app_test {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> headless(const fs::path& data) {
    return {{"SKELDA_DATA_DIR", data.string()},
            {"SKELDA_NO_RENDER", "1"},
            {"SKELDA_GE_BACKEND", "null"},
            {"SDL_AUDIO_DRIVER", "dummy"}};
}

bool still_a_fifo(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

TEST(HostilePaths, FifosWhereTheRunReadsAndWritesNeverHoldIt) {
    TempFolder root;
    const auto [game, data] = make_game_folders(root.path(), DEMO_ELF, DEMO_ISO);
    const fs::path dump = root.path() / "dump.wav";
    const fs::path live = root.path() / "live";
    const fs::path guest_file = game / "ms0" / "demo_frames.txt";
    for (const fs::path& fifo : {dump, live, guest_file}) ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << fifo;
    auto environment = headless(data);
    environment["SKELDA_AUDIO_DUMP"] = dump.string();
    environment["SKELDA_INPUT_LIVE"] = live.string();
    const RunResult run = run_program(SKELDA_NATIVE, {game.string()}, environment, 60s);
    EXPECT_EQ(run.exit_code, 4) << shown(run);
    EXPECT_NE(run.err.find("[audio] not writing the dump: " + dump.string() + " is not a regular file\n"),
              std::string::npos)
        << shown(run);
    EXPECT_NE(run.out.find("Runtime stopped: guest called sceKernelExitGame"), std::string::npos) << shown(run);
    for (const fs::path& fifo : {dump, live, guest_file}) EXPECT_TRUE(still_a_fifo(fifo)) << fifo;
}

TEST(HostilePaths, AFifoInPlaceOfTheDiscImageIsRefusedAtOnce) {
    TempFolder root;
    const auto [game, data] = make_game_folders(root.path(), DEMO_ELF);
    ASSERT_EQ(::mkfifo((game / "disc.iso").c_str(), 0644), 0);
    const RunResult run = run_program(SKELDA_NATIVE, {game.string()}, headless(data), 60s);
    EXPECT_NE(run.exit_code, 0) << shown(run);
    EXPECT_NE((run.out + run.err).find("disc.iso (it is not a regular file)"), std::string::npos) << shown(run);
    EXPECT_TRUE(still_a_fifo(game / "disc.iso"));
}

// A paced window run that would go on for long, reading a live FIFO no one writes to: the
// first SIGTERM ends it through the run's own stop.
TEST(HostilePaths, ASignalEndsARunThatReadsALiveFifo) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "DISPLAY is not set (run the tests under xvfb-run)";
    TempFolder root;
    const auto [game, data] = make_game_folders(root.path(), DEMO_ELF, DEMO_ISO);
    std::ofstream(game / "ms0" / "demo_frames.txt") << "1000000";
    const fs::path live = root.path() / "live";
    ASSERT_EQ(::mkfifo(live.c_str(), 0644), 0);
    const std::map<std::string, std::string> environment = {{"SKELDA_DATA_DIR", data.string()},
                                                             {"SKELDA_SHELL", "vulkan"},
                                                             {"SKELDA_GE_BACKEND", "vulkan"},
                                                             {"SKELDA_NO_RENDER", "<unset>"},
                                                             {"SKELDA_INPUT_LIVE", live.string()},
                                                             {"SDL_AUDIO_DRIVER", "dummy"}};
    const dialog_test::DisplayLock lock;  // its window takes the focus
    const RunResult run = test_support::run_child(SKELDA_NATIVE, {game.string()}, environment, 60s,
                                                  {{1500ms, SIGTERM}});
    EXPECT_NE(run.out.find("terminated (SIGTERM)"), std::string::npos) << shown(run);
    EXPECT_NE(run.exit_code, 128 + SIGTERM) << "the second-signal path ended it" << shown(run);
    EXPECT_NE(run.exit_code, 128 + SIGKILL) << shown(run);
    std::cout << "[ figure ] the run ended " << run.lasted.count() - 1500 << " ms after SIGTERM\n";
}

}  // namespace
}  // namespace app_test
