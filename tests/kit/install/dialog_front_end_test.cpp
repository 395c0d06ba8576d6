/*
 * Tests the setup's dialog front end: its size texts, when it may appear at all, and its real
 * boxes and file chooser. Choices made once per process are tested in a child, which is this same
 * binary limited to one test and told its scenario through DIALOG_TEST_CHILD; the parent reads its
 * output. The DrivenDialogs tests need an X display, zenity, xdotool and xorriso, and are skipped
 * otherwise. In them a Driver answers from its own thread while the code under test blocks on this
 * one, so it has to be started before the blocking call and stopped before its texts are read.
 */
#include "kit/install/dialog_front_end.h"

#include "dialog_driver.h"
#include "kit/install/setup_driver.h"
#include "kit/settings/env.h"
#include "kit/settings/resource_paths.h"
#include "kit/settings/user_data.h"
#include "test_discs.h"

#include <SDL3/SDL.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>

namespace {

namespace fs = std::filesystem;
using dialog_test::cancel_file;
using dialog_test::choose_file;
using dialog_test::Driver;
using dialog_test::press;
using halvard::install::gigabytes_text;
using testing::HasSubstr;
using testing::Not;

// The front end stops only SDL's video; what SDL keeps beside it (its
// message bus connection among others) goes when the process ends SDL.
class EndSdl : public testing::Environment {
public:
    void TearDown() override { SDL_Quit(); }
};
// Registered during static initialisation, before main runs the tests. GoogleTest owns the object
// and deletes it; the pointer exists only to make the call happen.
[[maybe_unused]] testing::Environment* const end_sdl = testing::AddGlobalTestEnvironment(new EndSdl);

// Rounds to the nearest tenth of 10^9 bytes, half upwards: 1,049,999,999 stays at 1.0 and one byte
// more gives 1.1. 912 MiB is 956,301,312 bytes, hence 1.0, and 9.96 carries over into 10.0.
TEST(DialogFrontEnd, SizeTextIsDecimalGigabytesWithOneDecimal) {
    const std::vector<std::pair<uint64_t, const char*>> cases = {
        {0, "0.0 GB"},
        {1'000'000'000, "1.0 GB"},
        {1'049'999'999, "1.0 GB"},
        {1'050'000'000, "1.1 GB"},
        {1'550'000'000, "1.6 GB"},
        {912ull * 1024 * 1024, "1.0 GB"},
        {9'960'000'000, "10.0 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(gigabytes_text(bytes), text) << bytes;
}

// ---- Behaviour decided once per process: scenarios in a child process ----

// The child runs one scenario and prints its answers; the parent judges them.
TEST(DialogChild, RunsTheScenarioItsParentNames) {
    const char* scenario = std::getenv("DIALOG_TEST_CHILD");
    // In an ordinary run the variable is not set, so this test skips itself and opens nothing.
    if (!scenario) GTEST_SKIP() << "runs only as a child of the dialog tests";
    const std::string name = scenario;
    if (name == "dialog ui") {
        std::cout << "dialog ui: " << (halvard::install::make_dialog_ui() ? "made" : "none") << "\n";
    } else if (name == "installer ui") {
        std::cout << "installer ui: " << (halvard::install::make_installer_ui() ? "made" : "none") << "\n";
    } else if (name == "problem") {
        // Setup is offered here, so a false answer comes from the front end and not from a missing
        // offer.
        const bool again = halvard::install::report_problem("Disc image not found", "It is gone.", true);
        std::cout << "set up again: " << (again ? "true" : "false") << "\n";
    } else if (name == "choose image") {
        auto ui = halvard::install::make_dialog_ui();
        if (!ui) {
            // Returning here still ends the child with exit code 0, so the parent has to judge by
            // the printed line.
            std::cout << "no dialog ui\n";
            return;
        }
        const auto image = ui->choose_image();
        std::cout << "image: " << (image ? halvard::install::path_to_utf8(*image) : "none") << "\n";
    }
}

// Takes the map by value because it adds the scenario to it. The full path is needed since
// run_program does not search PATH. The filter keeps the child to the one scenario test; without
// it the child would run the whole suite, including the tests that start children.
child_test::ProgramRun run_child(const std::string& scenario, std::map<std::string, std::string> environment) {
    environment["DIALOG_TEST_CHILD"] = scenario;
    const std::string program = halvard::executable_path().string();
    return child_test::run_program(program, {program, "--gtest_filter=DialogChild.RunsTheScenarioItsParentNames"},
                                   environment);
}

TEST(DialogFrontEnd, NoRenderAllowsDialogsOnlyWhenZeroOrEmpty) {
    const std::string no_render = halvard::env_name("NO_RENDER");
    struct Case {
        // "<unset>" makes run_program remove the variable, while an empty string sets it to
        // nothing; both must allow dialogs. "0x" does too, so the rule is not a plain comparison
        // with "0".
        const char* value;
        const char* answer;
    };
    // SDL's dummy video driver starts without a display.
    for (const Case& c : {Case{"<unset>", "made"}, Case{"", "made"}, Case{"0", "made"}, Case{"0x", "made"},
                          Case{"1", "none"}, Case{"yes", "none"}}) {
        for (const char* scenario : {"dialog ui", "installer ui"}) {
            const auto run = run_child(scenario, {{no_render, c.value}, {"SDL_VIDEO_DRIVER", "dummy"}});
            EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
            EXPECT_THAT(run.out, HasSubstr(std::string(scenario) + ": " + c.answer)) << "value " << c.value;
            // A front end turned off by the variable is no failure, so no complaint is printed in
            // either case.
            EXPECT_THAT(run.err, Not(HasSubstr("Setup:"))) << "value " << c.value;
        }
    }
}

TEST(DialogFrontEnd, NoDisplayMeansNoFrontEndAndALine) {
    // The variable is removed so that the missing front end can only come from the video driver
    // SDL cannot find. What follows the bracket in the message is left unchecked.
    const auto run = run_child("dialog ui", {{halvard::env_name("NO_RENDER"), "<unset>"},
                                             {"SDL_VIDEO_DRIVER", "no-such-driver"}});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("dialog ui: none"));
    EXPECT_THAT(run.err, HasSubstr("Setup: no display for dialogs ("));
}

TEST(DialogFrontEnd, NoRenderProblemReportShowsNothingAndAnswersFalse) {
    // No display is named either: a box would fail, not wait for a player.
    const auto run = run_child("problem", {{halvard::env_name("NO_RENDER"), "1"}, {"DISPLAY", "<unset>"},
                                           {"WAYLAND_DISPLAY", "<unset>"}});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("set up again: false"));
    EXPECT_THAT(run.err, HasSubstr("Disc image not found: It is gone.\n"));
    // The report still reaches stderr as title and message, but no attempt at a box may be made.
    EXPECT_THAT(run.err, Not(HasSubstr("cannot show a dialog")));
}

// ---- The real dialogs on the X display, driven as a player would ----

class DrivenDialogs : public testing::Test {
protected:
    // Makes the two images once for the whole suite. If a tool is missing it leaves discs_ null,
    // which SetUp checks before a test can use good() or bad().
    static void SetUpTestSuite() {
        if (!disc_test::have_xorriso() || !dialog_test::why_not_drivable().empty()) return;
        discs_ = new iso_test::TempFolder;
        disc_test::make_disc(*discs_ / "good.iso", disc_test::good_files());
        iso_test::write_bytes(*discs_ / "bad.iso", "not a disc image");
    }
    static void TearDownTestSuite() {
        delete discs_;
        discs_ = nullptr;
    }
    void SetUp() override {
        // The reason is asked for first, so that a null discs_ afterwards can only mean that
        // xorriso is missing. A skip here keeps the test body from running.
        const std::string why = dialog_test::why_not_drivable();
        if (!why.empty()) GTEST_SKIP() << "the dialogs cannot be driven: " << why;
        if (!discs_) GTEST_SKIP() << "xorriso is not installed";
        // Taken last, so skipped tests do not wait for the display. The fixture holds it until
        // after the test body, when the body's local Driver has already joined its thread.
        lock_ = std::make_unique<dialog_test::DisplayLock>();
    }

    static fs::path good() { return *discs_ / "good.iso"; }
    static fs::path bad() { return *discs_ / "bad.iso"; }

    static iso_test::TempFolder* discs_;
    iso_test::TempFolder folder_;
    std::unique_ptr<dialog_test::DisplayLock> lock_;
};
iso_test::TempFolder* DrivenDialogs::discs_ = nullptr;

TEST_F(DrivenDialogs, RunTheWholeSetupOfATestDisc) {
    const fs::path data = folder_ / "data";
    auto ui = halvard::install::make_dialog_ui();
    ASSERT_TRUE(ui);
    Driver driver({press("Return"),  // introduction: Choose image...
                   choose_file(good().string()),
                   press("Return"),   // storage: Copy (recommended)
                   press("Return")});  // finished: Play
    // Nothing between starting the capture and fetching it may leave the test early, or the output
    // would stay captured.
    testing::internal::CaptureStdout();
    const bool installed = halvard::install::run_installer(*ui, data);
    const std::string console = testing::internal::GetCapturedStdout();
    // Checked before the results, because a step that failed explains the other differences. It
    // also joins the thread, after which texts() may be read.
    ASSERT_EQ(driver.stop(), "");

    EXPECT_TRUE(installed);
    const auto installation = halvard::install::find_installation(data);
    ASSERT_TRUE(installation);
    // Return took the storage box's default, which is to copy.
    EXPECT_TRUE(installation->image_copied);
    EXPECT_EQ(iso_test::read_bytes(data / "disc.iso"), iso_test::read_bytes(good()));
    EXPECT_EQ(iso_test::read_bytes(data / "EBOOT.ELF"), disc_test::boot_bin());
    EXPECT_THAT(console, HasSubstr("Copying the disc image: 100%\n"));
    EXPECT_THAT(console, HasSubstr("Preparing the executable: 100%"));

    const std::string introduction =
        "Glidewake Skelda Native needs your own copy of Glidewake Skelda (ZKXQ-40271) as a disc image (.iso).\n\n"
        "Choose the image next. Glidewake Skelda Native checks it, prepares the game's executable from it and "
        "copies it into its data folder, so the game keeps working if you move or delete the original. You can "
        "also choose to use the image where it is.\n\nData folder:\n" +
        data.string();
    const std::string storage =
        "The image is Glidewake Skelda (ZKXQ-40271) and passed its checks.\n\nCopy it into Glidewake Skelda "
        "Native's data folder (recommended, 0.0 GB), so the game keeps working if the original is moved or "
        "deleted?\n\nOr use it where it is, to save space. The image must then stay at:\n" +
        good().string() + "\n\nData folder:\n" + data.string();
    // One entry for each step. The second is empty because the file chooser is started without a
    // --text argument.
    EXPECT_THAT(driver.texts(), testing::ElementsAre(introduction, "", storage,
                                                     "Setup is complete. The game starts now."));
}

TEST_F(DrivenDialogs, CancelsAndClosedBoxesLeadBack) {
    const fs::path data = folder_ / "data";
    auto ui = halvard::install::make_dialog_ui();
    ASSERT_TRUE(ui);
    // Seven steps give seven texts: the introduction at 0, 2 and 6, the file chooser at 1, 3 and
    // 5, and the storage box at 4. Closing the storage box leads to the chooser and not to the
    // introduction; cancelling the chooser leads to the introduction.
    Driver driver({press("Return"),  // introduction
                   cancel_file(),    // no image: the introduction again
                   press("Return"),
                   choose_file(good().string()),
                   press("Escape"),  // storage box closed: no value, the file chooser again
                   cancel_file(),
                   press("Escape")});  // introduction: Quit
    testing::internal::CaptureStderr();
    const bool installed = halvard::install::run_installer(*ui, data);
    const std::string console = testing::internal::GetCapturedStderr();
    ASSERT_EQ(driver.stop(), "");
    EXPECT_FALSE(installed);
    EXPECT_FALSE(halvard::install::find_installation(data));
    // Refusals are written to stderr with this prefix, so its absence shows that backing out was
    // not treated as a bad image.
    EXPECT_THAT(console, Not(HasSubstr("Setup: "))) << "a cancel is no refusal";
    const auto& texts = driver.texts();
    // An assertion, since the lines below index into the list.
    ASSERT_EQ(texts.size(), 7u);
    EXPECT_EQ(texts[0], texts[2]);
    EXPECT_EQ(texts[0], texts[6]);
    EXPECT_THAT(texts[4], testing::StartsWith("The image is "));
}

TEST_F(DrivenDialogs, ARefusedImageOffersAnotherChoice) {
    std::string refusal;
    // Asks check_image for its own wording, so that the test compares the box with the same
    // message instead of a copy of it.
    try {
        halvard::install::check_image(bad());
    } catch (const halvard::install::InstallError& error) {
        refusal = error.what();
    }
    // An empty refusal would make the later comparisons meaningless, so stop if the bad image was
    // accepted.
    ASSERT_FALSE(refusal.empty());
    const fs::path data = folder_ / "data";
    auto ui = halvard::install::make_dialog_ui();
    ASSERT_TRUE(ui);
    Driver driver({press("Return"),
                   choose_file(bad().string()),
                   press("Return"),  // Choose another image...
                   choose_file(bad().string()),
                   press("Escape")});  // Quit
    testing::internal::CaptureStderr();
    const bool installed = halvard::install::run_installer(*ui, data);
    const std::string console = testing::internal::GetCapturedStderr();
    ASSERT_EQ(driver.stop(), "");
    EXPECT_FALSE(installed);
    EXPECT_THAT(driver.texts(), testing::ElementsAre(testing::_, "", refusal, "", refusal));
    const std::string line = "Setup: " + refusal + "\n";
    const size_t first = console.find(line);
    ASSERT_NE(first, std::string::npos) << console;
    // The same image is refused twice and each refusal has its own line. Searching from first + 1
    // finds the second one.
    EXPECT_NE(console.find(line, first + 1), std::string::npos) << console;
}

TEST_F(DrivenDialogs, ProblemReportFallsBackToABoxWithItsOwnTitle) {
    const char* title = "Disc image not found";
    struct Case {
        bool offer_setup;
        const char* key;
        bool answer;
    };
    // Only accepting an offered setup gives true. Escape declines it, and without the offer even
    // Return gives false.
    for (const Case& c : {Case{true, "Return", true}, Case{true, "Escape", false}, Case{false, "Return", false}}) {
        // Each case has a new Driver, which knows of no earlier window. The stop() below waits
        // until the box has gone, so the next case cannot mistake it for its own.
        Driver driver({press(c.key, std::string("^") + title + "$")});
        testing::internal::CaptureStderr();
        const bool again = halvard::install::report_problem(title, "The copy is missing.", c.offer_setup);
        const std::string console = testing::internal::GetCapturedStderr();
        EXPECT_EQ(driver.stop(), "");
        EXPECT_EQ(again, c.answer) << c.offer_setup << " " << c.key;
        EXPECT_THAT(console, HasSubstr("Disc image not found: The copy is missing.\n"));
    }
}

TEST_F(DrivenDialogs, AnAnswerAfterAQuitFindsItsStateAlive) {
    // The quit ends the wait while the chooser stays open; the answer comes
    // after the front end is gone. AddressSanitizer watches what the callback touches.
    auto ui = halvard::install::make_dialog_ui();
    ASSERT_TRUE(ui);
    SDL_Event quit{};
    quit.type = SDL_EVENT_QUIT;
    // Queued before the chooser is opened, so the wait finds the quit without any player. The
    // front end has to exist first, as it starts the SDL parts that take events.
    ASSERT_TRUE(SDL_PushEvent(&quit));
    // The later checks are relative to this count, so dialogs left over from elsewhere do not
    // matter.
    const int waiting = halvard::install::file_dialogs_awaiting_answer();
    EXPECT_FALSE(ui->choose_image());
    ui.reset();
    EXPECT_EQ(halvard::install::file_dialogs_awaiting_answer(), waiting + 1);

    // Started only now: an earlier driver could have answered the chooser before the front end was
    // destroyed.
    Driver driver({choose_file(good().string())});
    EXPECT_EQ(driver.stop(), "");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // This thread only sleeps and handles no events, so the answer must arrive without its help.
    // The limit of 30 seconds turns a lost answer into a failure below instead of a hang.
    while (halvard::install::file_dialogs_awaiting_answer() > waiting && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(halvard::install::file_dialogs_awaiting_answer(), waiting);
}

TEST_F(DrivenDialogs, AFileDialogThatCannotOpenShowsTheTerminalWay) {
    // SDL is told to use a file dialog driver it does not have.
    Driver driver({press("Return")});  // the failure box: Quit
    // The child shows the box and the parent's driver answers it, as both use the same display.
    // The child's test is not a DrivenDialogs test, so it does not wait for the display lock that
    // this process holds.
    const auto run = run_child("choose image", {{"SDL_FILE_DIALOG_DRIVER", "none"}});
    ASSERT_EQ(driver.stop(), "");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("image: none"));
    // One step, one text; asserted before the first entry is read.
    ASSERT_EQ(driver.texts().size(), 1u);
    EXPECT_THAT(driver.texts()[0], testing::StartsWith("The file dialog could not be opened (File dialog driver"));
    EXPECT_THAT(driver.texts()[0], testing::EndsWith(
                                       ").\n\nRun the setup from a terminal instead:\n  SkeldaNative --install "
                                       "/path/to/image.iso"));
}

}  // namespace
