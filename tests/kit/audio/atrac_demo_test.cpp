// The ATRAC guest program of tests/guest/atrac_demo through the real
// SkeldaNative, headless and without sound: disc0:/MUSIC.AT3 plays with one
// loop, set whole and then streamed through a 4 KiB buffer; and again with
// FFmpeg's libraries there at build time but unloadable at run time.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kit/audio/ffmpeg_library.h"
#include "tests/support/child_process.h"
#include "tests/support/guest_lines.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

#if defined(SKELDA_NATIVE) && defined(ATRAC_DEMO_ELF) && defined(ATRAC_DEMO_ISO)

using test_support::guest_lines;

// Lays out a game folder with the guest program and the disc image, beside a separate data folder,
// and runs SkeldaNative on it for up to 120 seconds. copy_file fails if the target exists, so each
// run needs a fresh TempFolder.
test_support::ChildRun run_demo(const test_support::TempFolder& folder, std::map<std::string, std::string> extra = {}) {
    const fs::path game = folder.path() / "game";
    const fs::path data = folder.path() / "data";
    fs::create_directories(game / "ms0");
    fs::create_directories(data);
    fs::copy_file(ATRAC_DEMO_ELF, game / "EBOOT.ELF");
    fs::copy_file(ATRAC_DEMO_ISO, game / "disc.iso");
    std::map<std::string, std::string> env = {{"SKELDA_DATA_DIR", data.string()},
                                              {"SKELDA_NO_RENDER", "1"},
                                              {"SKELDA_GE_BACKEND", "null"},
                                              {"SKELDA_NO_AUDIO", "1"},
                                              {"SKELDA_TRACE_ATRAC", "1"},
                                              {"SDL_AUDIO_DRIVER", "dummy"},
                                              {"CORVANE_MAX_DISPATCHES", "50000000"}};
    // insert keeps existing keys, so `extra` can add variables but can't override the ones above.
    env.insert(extra.begin(), extra.end());
    return test_support::run_child(SKELDA_NATIVE, {game.string()}, env, std::chrono::seconds(120));
}

// What the guest prints, whatever the samples hold.
std::string demo_lines() {
    std::string expected;
    for (const char* how : {"whole", "streamed"}) {
        const std::string prefix = std::string("[guest] atrac_demo: ") + how + " ";
        expected += prefix + "id 0, end sample 40890, loop 10240..20479\n" + prefix +
                    "first decode gives 955 samples\n" + prefix + "51 decodes give 51131 samples\n" + prefix +
                    "after the end 0x80630024, samples 0\n";
    }
    expected += "[guest] atrac_demo: streamed refilled from the file\n";
    expected += "[guest] atrac_demo: done\n";
    return expected;
}

TEST(AtracDemoProgram, PlaysTheMusicWholeAndStreamedWithOneLoop) {
    test_support::TempFolder folder;
    const test_support::ChildRun run = run_demo(folder);
    const std::string shown = "\n--- stdout ---\n" + run.out + "--- stderr ---\n" + run.err;
    EXPECT_EQ(run.exit_code, 4) << shown;
    EXPECT_NE(run.out.find("Runtime stopped: guest called sceKernelExitGame\n"), std::string::npos) << shown;
    // The guest's own lines are picked out of stderr, where the emulator's trace is mixed in, and
    // have to match in full and in order.
    EXPECT_EQ(guest_lines(run.err), demo_lines()) << shown;
    EXPECT_EQ(run.err.find(" (silent)"), std::string::npos) << "every frame decoded" << shown;
    EXPECT_EQ(run.err.find("underrun"), std::string::npos) << shown;
    EXPECT_EQ(run.err.find("past the data the game had added"), std::string::npos) << shown;
    EXPECT_NE(run.err.find("[atrac] sceAtracAddStreamData("), std::string::npos) << "the streamed run refilled";
}

TEST(AtracDemoProgram, WithFfmpegUnloadableTheMusicIsSilentAndTheGameGoesOn) {
    test_support::TempFolder folder;
    // The loader stops at the first file of the name it finds: an empty one ends the load.
    const fs::path libraries = folder.path() / "lib";
    fs::create_directories(libraries);
    // The major version comes from the headers the test was built with, so the name matches the
    // library the program asks for. A different name would let the real library load.
    const std::string avcodec = "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR);
    std::ofstream(libraries / avcodec).close();
    // LD_LIBRARY_PATH is searched before the system's default folders, so the empty file is found
    // ahead of the installed library.
    const test_support::ChildRun run = run_demo(folder, {{"LD_LIBRARY_PATH", libraries.string()}});
    const std::string shown = "\n--- stdout ---\n" + run.out + "--- stderr ---\n" + run.err;
    EXPECT_EQ(run.exit_code, 4) << shown;
    // The same text as with working decoders: sample counts, loop and end code must not depend on
    // whether FFmpeg loaded.
    EXPECT_EQ(guest_lines(run.err), demo_lines()) << shown;
    const std::string said = "[audio] FFmpeg's decoders can't be loaded (";
    const size_t at = run.err.find(said);
    ASSERT_NE(at, std::string::npos) << shown;
    // Searching from at + 1 finds a second copy of the message, which would mean it is repeated
    // for further frames or streams.
    EXPECT_EQ(run.err.find(said, at + 1), std::string::npos) << "said once" << shown;
    EXPECT_NE(run.err.find(avcodec, at), std::string::npos) << shown;
    EXPECT_EQ(run.err.find("decoder refused"), std::string::npos) << shown;
    EXPECT_EQ(run.err.find("past the data the game had added"), std::string::npos) << shown;
    EXPECT_NE(run.err.find(" (no decoder: silent)"), std::string::npos) << shown;
    // Every decoded frame is silent: each decode's note says so.
    size_t decodes = 0, silent = 0;
    for (size_t p = run.err.find("[atrac] sceAtracDecodeData("); p != std::string::npos;
         p = run.err.find("[atrac] sceAtracDecodeData(", p + 1)) {
        const std::string line = run.err.substr(p, run.err.find('\n', p) - p);
        ++decodes;
        // The call after the end returns 0x80630024 and yields no samples, so it has no silence
        // note and is accepted by its code instead.
        silent += line.find(" (silent)") != std::string::npos || line.find("-> 0x80630024") != std::string::npos;
    }
    // Two passes of 51 decodes make 102, so this holds when both ran. Without it, a trace with no
    // decode lines would pass the next check as 0 equal to 0.
    EXPECT_GT(decodes, 100u) << shown;
    EXPECT_EQ(silent, decodes) << shown;
}

#else

// Used when any of the three build definitions is absent. The test names stay the same, so the run
// reports them as skipped instead of losing them.
TEST(AtracDemoProgram, PlaysTheMusicWholeAndStreamedWithOneLoop) {
    GTEST_SKIP() << "the guest program atrac_demo or SkeldaNative is not built";
}

TEST(AtracDemoProgram, WithFfmpegUnloadableTheMusicIsSilentAndTheGameGoesOn) {
    GTEST_SKIP() << "the guest program atrac_demo or SkeldaNative is not built";
}

#endif

}  // namespace
