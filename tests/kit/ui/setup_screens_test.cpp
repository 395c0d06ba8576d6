// The setup screens on a headless layer: drops, the progress screen's texts, cancelling,
// a quit during a task, the error titles and a scripted end of the done screen.

#include "ui_test_shell.h"

#include "kit/install/install_errors.h"
#include "kit/host/input_script.h"
#include "kit/settings/settings.h"
#include "kit/ui/script_driver.h"
#include "kit/ui/setup_screens.h"
#include "kit/ui/widgets.h"
#include "tests/support/temp_folder.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <thread>

using namespace halvard;
using testing::Contains;
using testing::HasSubstr;

namespace {

// The screen calls block in a loop of their own until they have an outcome, so a test queues its
// input beforehand, scripts it by frame, or feeds it from the task's body or the pump hook.
class SetupTest : public ui_test::LayerTest {
protected:
    void push_drop(const std::string& path) {
        // SDL copies the event on a push but not the text that drop.data points to, so the path
        // must live in the fixture until the screen has read it. A second push_drop before then
        // would change the first event's path too.
        kept_ = path;
        SDL_Event event{};
        event.type = SDL_EVENT_DROP_FILE;
        event.drop.data = kept_.c_str();
        SDL_PushEvent(&event);
    }
    void push_quit() {
        SDL_Event event{};
        event.type = SDL_EVENT_QUIT;
        SDL_PushEvent(&event);
    }
    void script(std::initializer_list<const char*> lines) {
        host::script::Steps steps;
        for (const char* line : lines) {
            host::script::Step step;
            host::script::parse_step(line, 0, step);
            steps.steps.push_back(step);
        }
        ui::script::attach_with(steps, false, false);
    }
    // Waits (bounded) until the screen has presented n more frames.
    void wait_presents(int n) {
        // The target counts from now, since presents runs on through the whole test. After about 5
        // seconds the wait gives up without failing; the checks that follow have to notice.
        const int target = shell.presents + n;
        for (int i = 0; i < 5000 && shell.presents < target; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ui::SetupScreens screens;
    std::string kept_;
};

}  // namespace

// Below a total of 1,000,000 there is only the percentage. From there on sizes are whole megabytes
// that are not cut off: 600,000 bytes show as 1 MB. There is no gigabyte step, so 1,000,000,000
// stays 1000 MB.
TEST(SetupTexts, ProgressBarTextSwitchesToMegabytesAtAMillion) {
    EXPECT_EQ(ui::progress_text(500'000, 999'999), "50%");
    EXPECT_EQ(ui::progress_text(600'000, 1'000'000), "60%   1 MB of 1 MB");
    EXPECT_EQ(ui::progress_text(250'000'000, 1'000'000'000), "25%   250 MB of 1000 MB");
}

// The arguments are the fraction done and the seconds elapsed; the rest is elapsed * (1 - done) /
// done, so 3 s at 0.25 gives 3 * 0.75 / 0.25 = 9 s. Both limits are exclusive: exactly 2 s or
// exactly 2 % still gives no text.
TEST(SetupTexts, NoEstimateEarlyOrBelowTwoPercent) {
    EXPECT_EQ(ui::estimate_text(0.5, 2.0), "");
    EXPECT_EQ(ui::estimate_text(0.02, 60.0), "");
    EXPECT_EQ(ui::estimate_text(0.5, 10.0), "About 10 s left");
    EXPECT_EQ(ui::estimate_text(0.25, 3.0), "About 9 s left");
}

// The title is chosen from the message's wording alone, so rewording an installer message can
// change the title shown above it.
TEST(SetupTexts, ErrorTitleNamesFreeSpaceProblems) {
    EXPECT_EQ(ui::error_title("There is not enough free space in the data folder."), "Not enough free space");
    EXPECT_EQ(ui::error_title("This is not a disc image."), "This file can't be used");
}

TEST_F(SetupTest, AnImageDroppedOnTheWelcomeScreenSkipsTheBrowser) {
    push_drop("/discs/game.iso");
    EXPECT_TRUE(screens.introduce("/data"));
    // Counted after the welcome screen, which may present frames itself; only choose_image has to
    // stay at zero.
    const int presents = shell.presents;
    EXPECT_EQ(screens.choose_image(), std::filesystem::path("/discs/game.iso"));
    EXPECT_EQ(shell.presents, presents) << "nothing is shown";
}

// Here a quit comes back as false, while the same event during run_task ends in InstallCancelled.
TEST_F(SetupTest, ClosingTheWindowOnTheWelcomeScreenQuits) {
    push_quit();
    EXPECT_FALSE(screens.introduce("/data"));
}

TEST_F(SetupTest, ATaskWithoutTotalsSwingsTheBarWithoutText) {
    ui::record_drawn_texts(true);
    screens.run_task("Checking the disc image", [&] {
        screens.report_progress("Reading", 0, 1);
        // Keeps the task alive until frames with the bar have been drawn; a task that returned at
        // once could leave no texts, and the checks for absent ones would prove nothing.
        wait_presents(3);
    });
    const std::vector<std::string> texts = ui::take_drawn_texts();
    ui::record_drawn_texts(false);
    EXPECT_THAT(texts, Contains("Reading"));
    for (const auto& text : texts) {
        EXPECT_THAT(text, testing::Not(HasSubstr("%")));
        EXPECT_THAT(text, testing::Not(HasSubstr("left")));
    }
}

TEST_F(SetupTest, CancelTurnsIntoADisabledCancellingButton) {
    ui::record_drawn_texts(true);
    layer.set_interactive(true);
    key(SDL_SCANCODE_ESCAPE, true);  // resolved once 100 ms of paced frames have passed
    EXPECT_THROW(screens.run_task("Setting up",
                                  [&] {
                                      // Reports until the Escape queued above has turned into a
                                      // cancel request. The frames before that are the ones that
                                      // draw the plain Cancel button.
                                      for (int i = 0; i < 5000 && !screens.cancel_requested(); ++i) {
                                          screens.report_progress("Copying", 10, 100);
                                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                      }
                                      // The disabled button exists only between the request and
                                      // the end of the task, so the task lingers for three frames
                                      // to let it be drawn.
                                      wait_presents(3);
                                      screens.report_progress("Copying", 11, 100);
                                  }),
                 install::InstallCancelled);
    const std::vector<std::string> texts = ui::take_drawn_texts();
    ui::record_drawn_texts(false);
    // Contains compares whole texts, so the longer Cancelling label can't satisfy this one. The
    // escaped bytes below are the UTF-8 form of the ellipsis.
    EXPECT_THAT(texts, Contains("Cancel"));
    EXPECT_THAT(texts, Contains("Cancelling\xE2\x80\xA6"));
}

TEST_F(SetupTest, AQuitDuringATaskCancelsIt) {
    push_quit();
    EXPECT_THROW(screens.run_task("Setting up",
                                  [&] {
                                      // The body never asks whether a cancel is wanted, so the
                                      // exception has to come from report_progress or run_task.
                                      for (int i = 0; i < 5000; ++i) {
                                          screens.report_progress("Copying", 1, 100);
                                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                      }
                                  }),
                 install::InstallCancelled);
}

TEST_F(SetupTest, TheWorkersOwnFailureReachesTheInstaller) {
    // The exception thrown inside the task has to leave run_task with its type intact, since the
    // caller catches it there.
    EXPECT_THROW(screens.run_task("Checking the disc image", [] { throw install::InstallError("Not a disc image."); }),
                 install::InstallError);
}

TEST_F(SetupTest, TheErrorScreenTakesADropAsAnotherChoice) {
    push_drop("/discs/other.iso");
    // True means try again; the dropped path is kept for the next choose_image, just as after the
    // welcome screen.
    EXPECT_TRUE(screens.offer_retry("This is not a disc image."));
    EXPECT_EQ(screens.choose_image(), std::filesystem::path("/discs/other.iso"));
}

TEST_F(SetupTest, ReturnPressesPlayOnTheDoneScreen) {
    // Return goes down on frame 3 and, held for two frames, comes up on frame 5. The limit of 20
    // frames below shows that the key ended the screen.
    script({"3: key Return 2"});
    int frames_before = shell.presents;
    screens.finished("/data");
    EXPECT_GT(shell.presents, frames_before);
    EXPECT_LT(shell.presents, frames_before + 20);
    EXPECT_FALSE(layer.interactive);
}

// The disc-image browser's footer names what its back key does: up a folder below the root,
// back to the welcome screen at the root, where it leaves at once.
TEST_F(SetupTest, TheBrowsersBackKeyIsNamedAsItActsAtAndBelowTheRoot) {
    const std::string kept = settings::current().last_folder;
    test_support::TempFolder folder;
    // The first pass starts in a folder that has a parent, the second at the root, which has none.
    for (const bool root : {false, true}) {
        settings::current().last_folder = root ? "/" : folder.path().string();
        std::vector<std::string> texts;
        std::string help;
        const int start = shell.pumps;
        int left_at = 0;
        // Runs inside choose_image's loop. The pump counter spans both passes, hence the offset
        // from start. The hook refers to locals of this pass, so it must be cleared before they
        // go.
        shell.before_pump = [&, start](int pump) {
            const int n = pump - start;
            left_at = n;
            // Recording from pump 3 to pump 4 keeps the texts to a short stretch once the browser
            // has settled; Escape goes down only after they are taken.
            if (n == 3) ui::record_drawn_texts(true);
            if (n == 4) {
                texts = ui::take_drawn_texts();
                ui::record_drawn_texts(false);
                help = layer.status_text;
                if (root) key(SDL_SCANCODE_ESCAPE, true);
            }
            if (n == 5 && root) key(SDL_SCANCODE_ESCAPE, false);
            // The way out of the folder pass, where no key is pressed, and a bound for the root
            // pass, which must leave earlier.
            if (n == 300) layer.quit_requested = true;
        };
        EXPECT_FALSE(screens.choose_image().has_value());
        shell.before_pump = nullptr;
        // The hook may have set this; left on, it would carry a pending quit into the next pass.
        layer.quit_requested = false;
        // Searches from the back for the last drawing of the help text. The base of a reverse
        // iterator lies one past its match, so {row, help, Esc, Back} leaves {Esc, Back}, and
        // equal words in the rows above don't count.
        const auto description = std::find(texts.rbegin(), texts.rend(), help);
        ASSERT_NE(description, texts.rend());
        const std::vector<std::string> footer(description.base(), texts.end());
        EXPECT_THAT(footer, Contains("Esc"));
        if (root) {
            EXPECT_THAT(footer, Contains("Back"));
            EXPECT_THAT(footer, testing::Not(Contains("Up a folder"))) << "the root has none above it";
            EXPECT_LT(left_at, 300) << "Esc leaves the browser at the root";
        } else {
            EXPECT_THAT(footer, Contains("Up a folder"));
        }
    }
    // The settings are shared by the whole process, so later tests would otherwise start in this
    // folder.
    settings::current().last_folder = kept;
}
