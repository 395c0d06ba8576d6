// The ATRAC guest program of tests/guest/atrac_demo through the real
// SkeldaNative, headless and without sound: disc0:/MUSIC.AT3 plays with one
// loop, set whole and then streamed through a 4 KiB buffer.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/child_process.h"
#include "tests/support/guest_lines.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

#if defined(SKELDA_NATIVE) && defined(ATRAC_DEMO_ELF) && defined(ATRAC_DEMO_ISO)

using test_support::guest_lines;

TEST(AtracDemoProgram, PlaysTheMusicWholeAndStreamedWithOneLoop) {
    test_support::TempFolder folder;
    const fs::path game = folder.path() / "game";
    const fs::path data = folder.path() / "data";
    fs::create_directories(game / "ms0");
    fs::create_directories(data);
    fs::copy_file(ATRAC_DEMO_ELF, game / "EBOOT.ELF");
    fs::copy_file(ATRAC_DEMO_ISO, game / "disc.iso");

    const test_support::ChildRun run = test_support::run_child(SKELDA_NATIVE, {game.string()},
                                                               {{"SKELDA_DATA_DIR", data.string()},
                                                                {"SKELDA_NO_RENDER", "1"},
                                                                {"SKELDA_GE_BACKEND", "null"},
                                                                {"SKELDA_NO_AUDIO", "1"},
                                                                {"SKELDA_TRACE_ATRAC", "1"},
                                                                {"SDL_AUDIO_DRIVER", "dummy"},
                                                                {"CORVANE_MAX_DISPATCHES", "50000000"}},
                                                               std::chrono::seconds(120));
    const std::string shown = "\n--- stdout ---\n" + run.out + "--- stderr ---\n" + run.err;
    EXPECT_EQ(run.exit_code, 4) << shown;
    EXPECT_NE(run.out.find("Runtime stopped: guest called sceKernelExitGame\n"), std::string::npos) << shown;
    std::string expected;
    for (const char* how : {"whole", "streamed"}) {
        const std::string prefix = std::string("[guest] atrac_demo: ") + how + " ";
        expected += prefix + "id 0, end sample 40890, loop 10240..20479\n" + prefix +
                    "first decode gives 955 samples\n" + prefix + "51 decodes give 51131 samples\n" + prefix +
                    "after the end 0x80630024, samples 0\n";
    }
    expected += "[guest] atrac_demo: streamed refilled from the file\n";
    expected += "[guest] atrac_demo: done\n";
    EXPECT_EQ(guest_lines(run.err), expected) << shown;
    EXPECT_EQ(run.err.find(" (silent)"), std::string::npos) << "every frame decoded" << shown;
    EXPECT_EQ(run.err.find("underrun"), std::string::npos) << shown;
    EXPECT_EQ(run.err.find("past the data the game had added"), std::string::npos) << shown;
    EXPECT_NE(run.err.find("[atrac] sceAtracAddStreamData("), std::string::npos) << "the streamed run refilled";
}

#else

TEST(AtracDemoProgram, PlaysTheMusicWholeAndStreamedWithOneLoop) {
    GTEST_SKIP() << "the guest program atrac_demo or SkeldaNative is not built";
}

#endif

}  // namespace
