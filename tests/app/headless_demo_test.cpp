// The main road without a window: the demo program is set up from its test disc with
// --install, then runs with the headless shell and the null backend from an input script
// that presses buttons, takes a shot and quits. The frames are drawn, the presses reach the
// guest, the screenshots are written and the run ends with the script's stop reason; the
// translated and the interpreted run print the same guest lines.

#include <gtest/gtest.h>

#include <sstream>

#include "program_run.h"

namespace app_test {
namespace {

const std::string kScript = "3: pad a 2; 6: pad start+dpup; 7: shot seven; 9: quit";
// A 480x272 24-bit BMP: header, then rows.
constexpr uintmax_t kBmpSize = 54 + 480 * 272 * 3;

std::map<std::string, std::string> headless_environment(const fs::path& data, const fs::path& shots) {
    return {{"SKELDA_DATA_DIR", data.string()},
            {"SKELDA_NO_RENDER", "1"},
            {"SKELDA_GE_BACKEND", "null"},
            {"SKELDA_SCREENSHOT_DIR", shots.string()},
            {"SKELDA_SCREENSHOT_EVERY", "3"},
            {"SDL_AUDIO_DRIVER", "dummy"}};
}

// The guest's own lines, in order.
std::vector<std::string> guest_lines(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("[guest] ", 0) == 0)
            lines.push_back(line);
    }
    return lines;
}

class HeadlessDemo : public ::testing::Test {
protected:
    void SetUp() override {
        data = root.path() / "data";
        shots = root.path() / "shots";
        fs::create_directories(data);
        fs::create_directories(shots);
    }

    RunResult install() {
        return run_program(SKELDA_NATIVE, {"--install", DEMO_ISO}, {{"SKELDA_DATA_DIR", data.string()},
                                                                     {"SKELDA_NO_RENDER", "1"},
                                                                     {"SKELDA_GE_BACKEND", "null"},
                                                                     {"SDL_AUDIO_DRIVER", "dummy"}});
    }

    // Checks what every scripted run shows, translated or not.
    void expect_scripted_run(const RunResult& run) {
        EXPECT_EQ(run.exit_code, 4) << shown(run);
        EXPECT_NE(run.out.find("[shell] headless (no window and no GPU; the pad from the input script)\n"),
                  std::string::npos)
            << shown(run);
        for (const char* step : {"[script] frame 3: pad a 2\n", "[script] frame 7: shot seven\n",
                                 "[script] frame 9: quit \n"})
            EXPECT_NE(run.out.find(step), std::string::npos) << step << shown(run);
        EXPECT_NE(run.out.find("Runtime stopped: quit from the input script\n"), std::string::npos) << shown(run);
        EXPECT_NE(run.out.find("[render] null backend: 9 frames, 18 draws submitted"), std::string::npos)
            << shown(run);
        for (const char* shot : {"frame_3.bmp", "frame_6.bmp", "frame_9.bmp", "seven.bmp"}) {
            EXPECT_TRUE(fs::exists(shots / shot)) << shot << shown(run);
            if (fs::exists(shots / shot)) {
                EXPECT_EQ(fs::file_size(shots / shot), kBmpSize) << shot;
                EXPECT_EQ(read_file(shots / shot).substr(0, 2), "BM") << shot;
            }
        }
        // Cross (the pad's a) is seen at the read after the third present, start and up after the sixth.
        const std::vector<std::string> lines = guest_lines(run.err);
        const std::vector<std::string> presses = {"[guest] demo: frame 4 buttons 0x00004000",
                                                  "[guest] demo: frame 6 buttons 0x00000000",
                                                  "[guest] demo: frame 7 buttons 0x00000018"};
        ASSERT_GE(lines.size(), presses.size()) << shown(run);
        EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), presses) << shown(run);
        EXPECT_NE(run.err.find("[guest] demo: disc says Hello from the demo disc.\n"), std::string::npos) << shown(run);
        EXPECT_EQ(run.err.find("demo: done"), std::string::npos) << "the script quits before the demo ends";
    }

    TempFolder root;
    fs::path data;
    fs::path shots;
};

TEST_F(HeadlessDemo, SetUpFromItsDiscAndRunFromTheScriptTranslated) {
    if (!LINKED_CORPUS) GTEST_SKIP() << "this build links no translated corpus";
    const RunResult setup = install();
    ASSERT_EQ(setup.exit_code, 0) << shown(setup);
    ASSERT_TRUE(fs::exists(data / "EBOOT.ELF")) << shown(setup);

    std::map<std::string, std::string> env = headless_environment(data, shots);
    env["SKELDA_INPUT_SCRIPT"] = kScript;
    const RunResult run = run_program(SKELDA_NATIVE, {}, env);
    expect_scripted_run(run);
    EXPECT_EQ(run.out.find("running under the interpreter"), std::string::npos) << shown(run);

    // The same program changed by one byte after its end is unknown, so it runs interpreted.
    const fs::path game = root.path() / "interpreted";
    fs::create_directories(game / "ms0");
    fs::copy_file(DEMO_ISO, game / "disc.iso");
    fs::copy_file(DEMO_ELF, game / "EBOOT.ELF");
    std::ofstream(game / "EBOOT.ELF", std::ios::binary | std::ios::app).put('\0');
    for (const auto& entry : fs::directory_iterator(shots)) fs::remove(entry.path());
    const RunResult interpreted = run_program(SKELDA_NATIVE, {game.string()}, env);
    expect_scripted_run(interpreted);
    EXPECT_NE(interpreted.out.find("running under the interpreter"), std::string::npos) << shown(interpreted);
    EXPECT_EQ(guest_lines(interpreted.err), guest_lines(run.err));
}

TEST_F(HeadlessDemo, WithoutAScriptTheDemoDrawsAllItsFramesAndEnds) {
    const RunResult setup = install();
    ASSERT_EQ(setup.exit_code, 0) << shown(setup);
    const RunResult run = run_program(SKELDA_NATIVE, {}, headless_environment(data, shots));
    EXPECT_EQ(run.exit_code, 4) << shown(run);
    EXPECT_NE(run.out.find("Runtime stopped: guest called sceKernelExitGame\n"), std::string::npos) << shown(run);
    EXPECT_NE(run.out.find("[render] null backend: 12 frames, 24 draws submitted"), std::string::npos) << shown(run);
    EXPECT_NE(run.err.find("[guest] demo: drew 12 frames\n[guest] demo: done\n"), std::string::npos) << shown(run);
    EXPECT_EQ(run.err.find("buttons"), std::string::npos) << "no button was pressed";
    EXPECT_TRUE(fs::exists(shots / "frame_12.bmp"));
}

}  // namespace
}  // namespace app_test
