/*
 * Runs the headless shell on input scripts and checks the pad, the capture requests and the
 * printed text. Most tests build a Headless, which puts the script into the environment before it
 * makes and initializes the shell, and then present frames. Presents drive the script: the first
 * one is frame 1, and a step takes effect in the present whose number it carries. The text of each
 * present is gathered in output, and requested paths in captures, for the test to compare
 * afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host_test_support.h"
#include "kit/host/headless_shell.h"
#include "kit/host/input_script.h"
#include "kit/host/touch_controls.h"

namespace {

using namespace halvard::host;
using halvard::gpu::PresentImage;

constexpr uint32_t cross = 0x4000;  // the south button with the default confirm setting
constexpr uint32_t start = 0x8;
constexpr uint32_t l = 0x100;

// A headless shell running `script`, with its capture requests recorded.
class Headless {
public:
    // The environment must be set before the shell is made and initialized, or the script would
    // come too late. With capture_works false the callback still records the path but reports a
    // failure.
    explicit Headless(const std::string& script, std::optional<std::string> screenshot_dir = std::nullopt,
                      std::optional<std::string> live = std::nullopt, bool capture_works = true) {
        // An absent value removes its variable, so settings from the surrounding environment
        // cannot steer the test.
        env_.set("SKELDA_INPUT_SCRIPT", script).set("SKELDA_SCREENSHOT_DIR", screenshot_dir).set("SKELDA_INPUT_LIVE", live);
        shell_ = make_headless_shell();
        ShellConfig config;
        // The callback holds this, so a Headless must stay at its address while the shell lives.
        config.capture_frame = [this, capture_works](const std::string& path) {
            captures.push_back(path);
            return capture_works;
        };
        std::string error;
        // The text of initialize is dropped, so that output holds what the presents print.
        testing::internal::CaptureStdout();
        EXPECT_TRUE(shell_->initialize(config, error));
        testing::internal::GetCapturedStdout();
    }

    // Presents `count` frames; the pad's buttons after each.
    std::vector<uint32_t> present(int count, uint8_t kind = PresentImage::cpu_pixels) {
        std::vector<uint32_t> buttons;
        PresentImage image;
        image.kind = kind;
        for (int i = 0; i < count; ++i) {
            // Only one stdout capture can be open at a time, so each present closes its own.
            // Outside of it, googletest's failure messages still reach the terminal.
            testing::internal::CaptureStdout();
            last_result = shell_->present(image, 0x04000000, std::nullopt);
            output += testing::internal::GetCapturedStdout();
            // Sampled after the present, so on a fresh shell element n - 1 belongs to frame n.
            buttons.push_back(shell_->pad().buttons);
        }
        return buttons;
    }

    Shell& shell() { return *shell_; }

    std::vector<std::string> captures;
    std::string output;
    bool last_result = false;

private:
    // Declared before shell_, so the shell is destroyed first and the environment is put back
    // after it.
    host_test::ScopedEnv env_;
    std::unique_ptr<Shell> shell_;
};

// Overlapping matches count too, as the search resumes one character after the start of the last
// hit.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Presents are numbered from 1 as in the scripts, so each must lie between 1 and total; the index
// is not checked. held_at({2, 3}, 4, l) gives {0, l, l, 0}.
std::vector<uint32_t> held_at(std::initializer_list<int> presents, int total, uint32_t bits) {
    std::vector<uint32_t> expected(total, 0);
    for (int p : presents) expected[p - 1] = bits;
    return expected;
}

TEST(HeadlessShell, AnswersAsAShellWithoutAWindow) {
    Headless h("");
    Shell& s = h.shell();
    EXPECT_STREQ(s.name(), "headless");
    EXPECT_EQ(s.display_name(), "Headless");
    EXPECT_TRUE(s.available());
    EXPECT_FALSE(s.has_window());
    EXPECT_TRUE(s.pump_events());
    EXPECT_EQ(s.pad(), PadState{});
    EXPECT_FLOAT_EQ(s.game_aspect(), 480.0f / 272.0f);
    EXPECT_EQ(s.display_refresh(), 0.0f);
    EXPECT_EQ(s.frame_rate_now(), 0.0);
    EXPECT_FALSE(s.supports_present_mode(halvard::settings::PresentMode::vsync));
    EXPECT_TRUE(s.supports_touch_controls());
    EXPECT_EQ(s.gamepad(), nullptr);
    EXPECT_EQ(s.window(), nullptr);
    ASSERT_NE(s.touch_controls(), nullptr);
    EXPECT_FALSE(s.touch_controls()->any_finger());
    EXPECT_FALSE(s.take_touch_menu());
    EXPECT_EQ(s.take_mouse_motion().dx, 0.0f);
    EXPECT_EQ(s.device_name(), "");
    std::string error;
    EXPECT_FALSE(s.initialize_ui(error));
    EXPECT_EQ(error, "the headless shell has no window to draw the interface in");

    EXPECT_FALSE(make_headless_shell()->available());  // until initialised
    // The result of present tells whether there was an image: false for nothing, true for a
    // rendered target, even though no window shows it.
    h.present(1, PresentImage::nothing);
    EXPECT_FALSE(h.last_result);
    h.present(1, PresentImage::vulkan_target);
    EXPECT_TRUE(h.last_result);
}

TEST(HeadlessShell, PadStepsHoldButtonsForTheirCount) {
    // A step without a count holds for 4 presents, its own frame included, so one at frame 10
    // covers 10 to 13. A count of 0 still holds for 1. In the last case a covers 1 to 3 and start
    // 2 to 4, which gives the overlap at 2 and 3.
    struct Case {
        const char* script;
        int presents;
        std::vector<uint32_t> buttons;
    } cases[] = {
        {"10: pad a", 15, held_at({10, 11, 12, 13}, 15, cross)},
        {"1: pad a+start 0", 3, held_at({1}, 3, cross | start)},
        {"2: pad A+START 2", 4, held_at({2, 3}, 4, cross | start)},
        // The first release clears a although the second entry still holds it.
        {"1: pad a 5; 3: pad a 10", 8, held_at({1, 2, 3, 4, 5}, 8, cross)},
        {"1: pad a 3; 2: pad start 3", 5, {cross, cross | start, cross | start, start, 0}},
    };
    for (const auto& c : cases) {
        Headless h(c.script);
        EXPECT_EQ(h.present(c.presents), c.buttons) << c.script;
    }
}

TEST(HeadlessShell, PadStepReportsUnknownButtons) {
    // Names are split at the plus sign and keep their blanks, so "a " and " start" are looked up
    // and neither is found. The step's own line is printed all the same.
    Headless h("1: pad a + start");
    EXPECT_EQ(h.present(6), std::vector<uint32_t>(6, 0));
    EXPECT_NE(h.output.find("[script] frame 1: pad a + start\n"), std::string::npos) << h.output;
    EXPECT_NE(h.output.find("[script] unknown button a \n"), std::string::npos) << h.output;
    EXPECT_NE(h.output.find("[script] unknown button  start\n"), std::string::npos) << h.output;
}

TEST(HeadlessShell, AxisStepsSetSticksAndTriggers) {
    // A trigger's -1 to 1 is mapped onto 0 to 1, so 0 is half pulled and already presses l, while
    // for a stick 0 is the centre. Full stick travel gives 127 + 128 = 255 or -127 + 128 = 1.
    struct Case {
        const char* script;
        uint32_t buttons;
        uint8_t lx;
        uint8_t ly;
        uint8_t rx;
    } cases[] = {
        {"1: axis lefttrigger 1", l, 128, 128, 128},
        {"1: axis lefttrigger -1", 0, 128, 128, 128},   // reads as 0
        {"1: axis lefttrigger 0", l, 128, 128, 128},    // reads as about 0.5
        {"1: axis lefttrigger", l, 128, 128, 128},      // no value: 0
        {"1: axis leftx 2", 0, 255, 128, 128},          // clamped to 32767
        {"1: axis -lefty 1", 0, 128, 255, 128},         // the sign has no effect
        {"1: axis rightx -1", 0, 128, 128, 1},
        {"1: axis leftx 0.1", 0, 128, 128, 128},        // inside the dead zone
        {"1: axis leftx nan", 0, 128, 128, 128},
        {"1: axis leftx 1; 2: axis leftx 0", 0, 128, 128, 128},
    };
    for (const auto& c : cases) {
        Headless h(c.script);
        // Three presents go past the latest step, at frame 2; an axis keeps its value after its
        // frame.
        h.present(3);
        PadState pad = h.shell().pad();
        EXPECT_EQ(pad.buttons, c.buttons) << c.script;
        EXPECT_EQ(pad.lx, c.lx) << c.script;
        EXPECT_EQ(pad.ly, c.ly) << c.script;
        EXPECT_EQ(pad.rx, c.rx) << c.script;
    }
    Headless unknown("1: axis sideways 1");
    unknown.present(1);
    EXPECT_NE(unknown.output.find("[script] unknown axis sideways 1\n"), std::string::npos) << unknown.output;
}

TEST(HeadlessShell, AxisValuesStayAfterTheScriptEnds) {
    // An axis has no count that releases it: a, pressed at frame 2 for one present, is long up at
    // frame 10, while leftx still has its value from frame 1.
    Headless h("1: axis leftx 1; 2: pad a 1");
    h.present(10);
    EXPECT_EQ(h.shell().pad().lx, 255);
    EXPECT_EQ(h.shell().pad().buttons, 0u);
}

TEST(HeadlessShell, ShotsGoThroughTheCaptureAtThePresentThatAsks) {
    {
        // Six presents stop just short of the first shot, which must not be asked for early. A
        // shot without a name is called after its frame, and without a folder it goes to the
        // working folder.
        Headless h("7: shot; 8: shot");
        h.present(6);
        EXPECT_TRUE(h.captures.empty());
        h.present(1);
        EXPECT_EQ(h.captures, (std::vector<std::string>{"./frame_7.bmp"}));
    }
    {
        // Both shots of one frame are taken, in the order of the script.
        Headless h("2: shot title; 2: shot menu", "/tmp/shots");
        h.present(2);
        EXPECT_EQ(h.captures, (std::vector<std::string>{"/tmp/shots/title.bmp", "/tmp/shots/menu.bmp"}));
    }
    {
        // A name is one file name in the folder: nothing is written elsewhere.
        Headless h("1: shot ../escape; 1: shot a/b; 1: shot /etc/x; 1: shot ok..name; 1: shot fine", "/tmp/shots");
        // All five shots fall on one frame: a refused name is reported and does not hold up the
        // ones after it.
        h.present(1);
        EXPECT_EQ(h.captures, (std::vector<std::string>{"/tmp/shots/fine.bmp"}));
        for (const char* name : {"../escape", "a/b", "/etc/x", "ok..name"})
            EXPECT_EQ(count_of(h.output, std::string("[script] shot \"") + name +
                                             "\": a shot's name is one file name, without \"/\" or \"..\"; nothing is written\n"),
                      1u)
                << name << h.output;
    }
    {
        // Control characters would forge a line of their own or reach the terminal; a name too
        // long for the writer's temporary would fail only when written.
        const std::string forged = "a\nRuntime stopped: quit from the input script";
        const std::string escape = "b\x1b[2J";
        // The longest accepted name. It depends on the digits of the running process's id, so it
        // cannot be a constant: with a 5-digit id it is 255 - 1 - 4 - 1 - 5 - 1 - 20 - 4 = 219
        // bytes. The script asks for this length and for one byte more, to test both sides of the
        // limit.
        const std::string longest(255 - 1 - 4 - 1 - std::to_string(::getpid()).size() - 1 - 20 - 4, 'n');
        Headless h("1: shot " + forged + "; 1: shot " + escape + "; 1: shot " + longest + "x; 1: shot " + longest,
                   "/tmp/shots");
        h.present(1);
        EXPECT_EQ(h.captures, (std::vector<std::string>{"/tmp/shots/" + longest + ".bmp"}));
        EXPECT_EQ(h.output.find("\nRuntime stopped"), std::string::npos) << h.output;
        EXPECT_EQ(h.output.find('\x1b'), std::string::npos) << h.output;
        EXPECT_EQ(count_of(h.output, "[script] shot \"a\\x0ARuntime stopped: quit from the input script\": a shot's "
                                     "name holds no control character; nothing is written\n"),
                  1u)
            << h.output;
        EXPECT_EQ(count_of(h.output, "[script] shot \"b\\x1B[2J\": a shot's name holds no control character"), 1u)
            << h.output;
        EXPECT_EQ(count_of(h.output, "[script] shot \"" + longest + "x\": a shot's name is too long for a file name (" +
                                         std::to_string(longest.size() + 1) + " bytes); nothing is written\n"),
                  1u)
            << h.output;
        // The line that announces a step prints the name as well, so it needs the same escaping as
        // the refusal.
        EXPECT_EQ(count_of(h.output, "[script] frame 1: shot a\\x0ARuntime stopped"), 1u) << h.output;
    }
    {
        // Set but empty is unset: the shots go to the working folder, not to the root.
        Headless h("1: shot empty", std::string());
        h.present(1);
        EXPECT_EQ(h.captures, (std::vector<std::string>{"./empty.bmp"}));
    }
    {
        // The path is recorded before the failure is returned, so a second attempt at the second
        // present would show as a second entry.
        Headless h("1: shot", std::nullopt, std::nullopt, false);
        h.present(2);
        EXPECT_EQ(h.captures.size(), 1u);  // not retried
        EXPECT_EQ(count_of(h.output, "[script] cannot capture the frame to ./frame_1.bmp\n"), 1u) << h.output;
    }
    {
        // A window capture is taken at the next present, also without a script.
        Headless h("");
        h.shell().capture_window("/tmp/w.bmp");
        EXPECT_TRUE(h.captures.empty());
        h.present(1);
        EXPECT_EQ(h.captures, (std::vector<std::string>{"/tmp/w.bmp"}));
    }
}

TEST(HeadlessShell, CaptureWithoutACallbackIsReported) {
    // Built by hand, as Headless would install a callback. The script variables are removed
    // because the printed text is compared as a whole.
    host_test::ScopedEnv env;
    env.set("SKELDA_INPUT_SCRIPT", std::nullopt).set("SKELDA_INPUT_LIVE", std::nullopt);
    std::unique_ptr<Shell> shell = make_headless_shell();
    std::string error;
    testing::internal::CaptureStdout();
    shell->initialize({}, error);
    shell->capture_window("x.bmp");
    shell->present({}, 0, std::nullopt);
    // The capture also spans initialize, so the exact match requires that it prints nothing here.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[script] cannot capture the frame to x.bmp\n");
}

TEST(HeadlessShell, WindowActionsWarnOncePerActionAndOthersAreReported) {
    // The two mouse steps share one warning, while key and click each get their own. The warning
    // replaces nothing: frame 2's step is still announced.
    Headless h("1: mouse 1 2; 2: mouse 3 4; 3: key a; 4: click left; 5: dance; 6: Quit");
    h.present(6);
    EXPECT_EQ(count_of(h.output, "[script] mouse steps need a window; the headless shell ignores them\n"), 1u) << h.output;
    EXPECT_EQ(count_of(h.output, "[script] key steps need a window; the headless shell ignores them\n"), 1u);
    EXPECT_EQ(count_of(h.output, "[script] click steps need a window"), 1u);
    EXPECT_EQ(count_of(h.output, "[script] unknown action dance\n"), 1u);
    EXPECT_EQ(count_of(h.output, "[script] unknown action Quit\n"), 1u);  // names are case-sensitive
    EXPECT_EQ(count_of(h.output, "[script] frame 2: mouse 3 4\n"), 1u);
    // The refused Quit at frame 6 must not end the run.
    EXPECT_TRUE(h.shell().pump_events());
}

TEST(HeadlessShell, QuitFromTheScriptAndSaveAnswers) {
    // Save answers are kept outside the shell, so any left over from an earlier test are taken out
    // first.
    while (script::take_save_answer()) {
    }
    Headless h("1: save newest; 2: quit");
    h.present(1);
    EXPECT_TRUE(h.shell().pump_events());
    EXPECT_EQ(script::take_save_answer(), "newest");
    h.present(1);
    // A step is printed as action, blank and argument, so one without an argument ends in a blank.
    EXPECT_NE(h.output.find("[script] frame 2: quit \n"), std::string::npos) << h.output;
    EXPECT_FALSE(h.shell().pump_events());
    // A quit stays in force: later presents do not bring pump_events back to true.
    h.present(3);
    EXPECT_FALSE(h.shell().pump_events());
}

TEST(HeadlessShell, GameInputOffGivesTheNeutralPad) {
    // Turning game input off hides the pad without clearing it. The script holds a for frames 1 to
    // 10, so after the third present it is still down, and turning input on again shows it
    // together with the stick.
    Headless h("1: pad a 10; 1: axis leftx 1");
    h.present(2);
    h.shell().set_game_input(false);
    EXPECT_EQ(h.shell().pad(), PadState{});
    h.present(1);
    EXPECT_EQ(h.shell().pad(), PadState{});
    h.shell().set_game_input(true);
    EXPECT_EQ(h.shell().pad().buttons, cross);
    EXPECT_EQ(h.shell().pad().lx, 255);
}

TEST(HeadlessShell, LiveStepsAreReadEveryTenthFrame) {
    host_test::TempFolder folder;
    const std::filesystem::path live = folder.path() / "live.txt";
    Headless h("", std::nullopt, live.string());
    // The file does not exist during these presents. They end just past frame 40, so what is
    // written next is first read at frame 50.
    EXPECT_EQ(h.present(41), std::vector<uint32_t>(41, 0));
    std::ofstream(live, std::ios::binary) << "2: pad start\n";
    // A live step's number counts from the frame that read it: 50 + 2 = 52. These presents are
    // frames 42 to 54, so 52 is the eleventh, and the fourth held present, frame 55, falls
    // outside.
    const std::vector<uint32_t> later = h.present(13);
    // Read at frame 50, due at 52, held for 4 presents.
    EXPECT_EQ(later, held_at({11, 12, 13}, 13, start));
    EXPECT_NE(h.output.find("[script] frame 52: pad start\n"), std::string::npos) << h.output;
}

// Runs in its own process with SKELDA_TRACE_PAD set (see CMakeLists.txt).
TEST(PadTrace, PrintsEachChangedSample) {
    if (!std::getenv("SKELDA_TRACE_PAD")) GTEST_SKIP() << "runs with SKELDA_TRACE_PAD set";
    // a and b together give 0x4000 | 0x2000 = 0x6000. Frame 1 presses them, frame 2 releases them
    // and frame 3 moves the stick; frame 4 changes nothing, so it must not add a fourth line.
    Headless h("1: pad a 1; 1: pad b 1; 3: axis leftx -1");
    h.present(4);
    EXPECT_EQ(count_of(h.output, "[pad] buttons 0x6000 analog 128,128 right 128,128\n"), 1u) << h.output;
    EXPECT_EQ(count_of(h.output, "[pad] buttons 0x0 analog 128,128 right 128,128\n"), 1u) << h.output;
    EXPECT_EQ(count_of(h.output, "[pad] buttons 0x0 analog 1,128 right 128,128\n"), 1u) << h.output;
    EXPECT_EQ(count_of(h.output, "[pad] "), 3u) << h.output;
}

}  // namespace
