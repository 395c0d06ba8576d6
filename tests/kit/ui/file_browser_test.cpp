// The file browser over real folders: what is listed, counted and hidden, names drawn
// whole, going up, places, the system dialog's answers and its end on a stop signal, and
// byte-count texts.

#include "ui_test_shell.h"

#include "kit/ui/file_browser.h"
#include "kit/ui/setup_panels.h"
#include "kit/ui/widgets.h"
#include "runtime/stop_request.h"
#include "tests/kit/install/dialog_driver.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

#include <gmock/gmock.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

using namespace halvard;
using testing::Contains;
namespace fs = std::filesystem;

namespace {

void touch(const fs::path& path, size_t bytes = 0) { std::ofstream(path) << std::string(bytes, 'x'); }

std::vector<std::string> names(const ui::FileBrowser& browser) {
    std::vector<std::string> out;
    for (const auto& entry : browser.entries()) out.push_back(entry.name);
    return out;
}

// Draws a browser in the test's ImGui layer over a real temporary folder, with the places
// overridden so that the machine's own volumes do not show up.
class BrowserTest : public ui_test::LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        layer.set_interactive(true);
        // An empty list is still an override, with no folder to search for volumes; nullopt, as in
        // TearDown, takes the override away.
        ui::FileBrowser::set_places_for_tests(std::nullopt, std::vector<fs::path>{});
    }
    void TearDown() override {
        ui::FileBrowser::set_places_for_tests(std::nullopt, std::nullopt);
        LayerTest::TearDown();
    }
    // Runs one frame with the browser inside a panel; `back` stands for a press of Back. The tests
    // rely on three answers: 0 stays in the browser, 1 means `chosen` is set, 2 means Back was
    // pressed at the root.
    int draw(ui::FileBrowser& browser, bool back = false) {
        int answer = 0;
        frame([&] {
            ui::begin_panel("##browser", "Browse", "", false);
            ui::begin_content();
            answer = browser.frame(back);
            ui::begin_footer();
            ui::end_panel();
        });
        return answer;
    }
    test_support::TempFolder folder;
};

}  // namespace

TEST(HumanSize, UsesDecimalUnits) {
    EXPECT_EQ(ui::human_size(1), "1 byte");
    EXPECT_EQ(ui::human_size(999), "999 bytes");
    EXPECT_EQ(ui::human_size(1000), "1 KB");
    // 1.5 MB is rounded to a whole 2, while gigabytes keep one decimal.
    EXPECT_EQ(ui::human_size(1'500'000), "2 MB");
    EXPECT_EQ(ui::human_size(2'500'000'000), "2.5 GB");
}

TEST_F(BrowserTest, ListsFoldersThenImagesAndCountsTheRest) {
    const fs::path& f = folder.path();
    fs::create_directory(f / "zeta");
    fs::create_directory(f / "Alpha");
    fs::create_directory(f / ".hidden_folder");
    touch(f / "GAME.ISO", 2000);
    touch(f / "b.iso");
    touch(f / ".dot.iso");
    touch(f / "game.iso.bak");
    fs::create_symlink(f / "missing", f / "broken.iso");
    fs::create_symlink(f / "loop", f / "loop");
    touch(f / "ctrl\x01\x1b[31mname.iso");
    ui::FileBrowser browser(f);
    // Folders come first and case is ignored: by byte value `GAME.ISO` would stand before `b.iso`.
    // Its capital extension still counts as an image, and control characters stay in the stored
    // name.
    EXPECT_THAT(names(browser), testing::ElementsAre("Alpha", "zeta", "b.iso", "ctrl\x01\x1b[31mname.iso", "GAME.ISO"));
    // Of the ten entries made, five are listed, two begin with a dot and two are links that lead
    // nowhere, which leaves `game.iso.bak`.
    EXPECT_EQ(browser.hidden_count(), 1u) << "dot names and broken links are not counted";
    EXPECT_EQ(browser.note(), "1 other file is hidden; only .iso images are listed.");
    EXPECT_TRUE(browser.entries().back().pickable);
    EXPECT_EQ(browser.entries().back().size, 2000u);

    browser.set_show_all(true);
    EXPECT_THAT(names(browser), Contains("game.iso.bak"));
    EXPECT_THAT(names(browser), testing::Not(Contains(".dot.iso")));
    EXPECT_EQ(browser.note(), "");
}

TEST_F(BrowserTest, AFolderOfOtherFilesShowsTheEmptyTextAndTheNote) {
    touch(folder.path() / "a.txt");
    touch(folder.path() / "b.txt");
    touch(folder.path() / "c.txt");
    ui::FileBrowser browser(folder.path());
    EXPECT_EQ(browser.note(), "No folders or disc images here. 3 other files are hidden; only .iso images are listed.");
}

TEST_F(BrowserTest, OutsideNamesAreDrawnWhole) {
    // ImGui cuts a label at `##`, and a printf-style call would expand `%n` or `%s`, so names from
    // disk have to be drawn as plain text.
    touch(folder.path() / "a##b%n.iso");
    touch(folder.path() / "%s%s%s.iso");
    ui::FileBrowser browser(folder.path());
    ui::record_drawn_texts(true);
    draw(browser);
    const std::vector<std::string> texts = ui::take_drawn_texts();
    ui::record_drawn_texts(false);
    EXPECT_THAT(texts, Contains("a##b%n.iso"));
    EXPECT_THAT(texts, Contains("%s%s%s.iso"));
}

TEST_F(BrowserTest, BackGoesUpAndLeavesAtTheRoot) {
    fs::create_directory(folder.path() / "inner");
    ui::FileBrowser browser(folder.path() / "inner");
    EXPECT_EQ(draw(browser, true), 0);
    EXPECT_EQ(browser.current_folder, folder.path().lexically_normal());
    ui::FileBrowser root("/");
    EXPECT_EQ(draw(root, true), 2);
}

// Opened from another screen (the setup's welcome, its button focused), the browser's first
// row has the focus: Return at once takes "Parent folder".
TEST_F(BrowserTest, OpenedFromAnotherScreenItFocusesItsFirstRow) {
    fs::create_directory(folder.path() / "inner");
    touch(folder.path() / "inner" / "game.iso");
    // The first frame asks for the focus and the second draws the button without asking again, so
    // the browser starts while the focus belongs to another screen's item.
    for (bool first : {true, false})
        frame([&] {
            ui::begin_panel("##welcome", "Welcome", "", false);
            ui::begin_content();
            ui::button_pair("Choose disc image", first);
            ui::begin_footer();
            ui::end_panel();
        });
    ui::FileBrowser browser(folder.path() / "inner");
    // One frame to appear and one for the focus to land before the key goes down; press and
    // release then each get a frame of their own.
    draw(browser);
    draw(browser);
    ImGui::GetIO().AddKeyEvent(ImGuiKey_Enter, true);
    draw(browser);
    ImGui::GetIO().AddKeyEvent(ImGuiKey_Enter, false);
    draw(browser);
    EXPECT_EQ(browser.current_folder, folder.path().lexically_normal());
}

TEST_F(BrowserTest, AMissingFolderSaysSoAndKeepsItsWayOut) {
    ui::FileBrowser browser(folder.path());
    browser.open(folder.path() / "gone");
    EXPECT_THAT(browser.message(), testing::StartsWith("This folder cannot be opened: "));
    EXPECT_TRUE(browser.entries().empty());
    // Back works from the path that failed: the parent of `gone` is the folder that exists.
    EXPECT_EQ(draw(browser, true), 0);
    EXPECT_EQ(browser.current_folder, folder.path().lexically_normal());
}

TEST_F(BrowserTest, ASystemDialogPickIsReturnedWhateverItsExtension) {
    ui::FileBrowser browser(folder.path());
    const char* files[] = {"/somewhere/notes.txt", nullptr};
    // The callback gets a heap-allocated shared_ptr, as it would through SDL's userdata pointer,
    // and the test leaves that holder to it. The next frame reports the answer.
    ui::FileBrowser::dialog_callback(new std::shared_ptr<ui::FileBrowser::SystemDialog>(browser.dialog()), files, 0);
    EXPECT_EQ(draw(browser), 1);
    EXPECT_EQ(browser.chosen, fs::path("/somewhere/notes.txt"));

    SDL_SetError("no portal");
    // SDL passes a null list for an error and an empty one for a cancel; the reason shown is the
    // SDL error set just before.
    ui::FileBrowser::dialog_callback(new std::shared_ptr<ui::FileBrowser::SystemDialog>(browser.dialog()), nullptr, 0);
    EXPECT_EQ(draw(browser), 0);
    EXPECT_EQ(browser.message(), "The system file dialog could not be opened (no portal).");
}

TEST_F(BrowserTest, ADialogAnswerAfterItsBrowserIsGoneIsDropped) {
    // The holder shares ownership of the dialog's state and outlives the browser, so the late
    // answer finds live memory but no browser to give it to. Reaching the end without a crash is
    // the check.
    auto* holder = new std::shared_ptr<ui::FileBrowser::SystemDialog>;
    {
        ui::FileBrowser browser(folder.path());
        *holder = browser.dialog();
    }
    const char* files[] = {"/late.iso", nullptr};
    ui::FileBrowser::dialog_callback(holder, files, 0);
    SUCCEED();
}

// The system's chooser is a helper process (zenity): a stop signal while it is open ends it
// with the browser, so no chooser stays on the screen once the program has gone.
TEST_F(BrowserTest, AStopEndsTheSystemChooserItOpened) {
    const std::string why = dialog_test::why_not_drivable();
    if (!why.empty()) GTEST_SKIP() << "the system dialog cannot open here: " << why;
    const dialog_test::DisplayLock lock;
    // Arguments in /proc cmdline are separated by NUL bytes, so the two words are searched for one
    // by one. 0 means no chooser, as no child has that pid.
    const auto chooser = [] {
        for (const pid_t pid : install::running_children()) {
            const std::string line = child_test::read_text("/proc/" + std::to_string(pid) + "/cmdline");
            if (line.find("zenity") != std::string::npos && line.find("--file-selection") != std::string::npos)
                return pid;
        }
        return pid_t{0};
    };
    auto browser = std::make_unique<ui::FileBrowser>(folder.path());
    ImGuiID system = 0;
    frame([&] {
        ui::begin_panel("##browser", "Browse", "", false);
        ui::begin_content();
        // ImGui hashes an id with the window's id stack, so it has to be taken here, inside the
        // content, to match the browser's own button.
        system = ImGui::GetID("##system");
        browser->frame(false);
        ui::begin_footer();
        ui::end_panel();
    });
    ImGui::ActivateItemByID(system);
    draw(*browser);
    pid_t pid = 0;
    // Up to 500 waits of 20 ms, about 10 seconds, for the helper process to start.
    for (int i = 0; i < 500 && pid == 0; ++i) {
        pid = chooser();
        if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(pid, 0) << "the system dialog's button opened no chooser";

    corvane::request_stop("terminated (SIGTERM)");
    // Time is taken before reset(), so the destructor's own work counts towards the one second
    // allowed below. Waiting up to five seconds tells a slow end from a chooser that stays.
    const auto asked = std::chrono::steady_clock::now();
    browser.reset();
    while (chooser() == pid && std::chrono::steady_clock::now() - asked < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The request is process-wide and would reach later tests, so it is cleared before the checks.
    corvane::clear_stop_request();
    EXPECT_NE(chooser(), pid) << "the chooser stayed";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
}

TEST_F(BrowserTest, PlacesHoldHomeItsFoldersTheDataFolderAndVolumes) {
    const fs::path home = folder.path() / "home";
    fs::create_directories(home / "Downloads");
    fs::create_directories(home / "Documents");
    const fs::path media = folder.path() / "media";
    fs::create_directories(media / "USB STICK");
    fs::create_directories(folder.path() / "elsewhere");
    // A link and a plain file in the media folder must not be taken for volumes; only `USB STICK`,
    // a real folder, is.
    fs::create_directory_symlink(folder.path() / "elsewhere", media / "link");
    touch(media / "file");
    const fs::path data = folder.path() / "data";
    fs::create_directories(data);
    ui::FileBrowser::set_places_for_tests(data, std::vector<fs::path>{media});
    test_support::ScopedEnv home_env("HOME", home.c_str());
    ui::FileBrowser browser(fs::path{});
    std::vector<std::string> labels;
    for (const auto& place : browser.places()) labels.push_back(place.label);
    EXPECT_THAT(labels, testing::ElementsAre("Home", "Downloads", "Documents", "Data folder", "USB STICK"));
    EXPECT_EQ(browser.current_folder, home.lexically_normal()) << "an empty start opens home";
}

TEST_F(BrowserTest, AFolderPickerPicksChoosableFolders) {
    fs::create_directory(folder.path() / "pack");
    ui::FileBrowser::Options options;
    options.choose_label = "Use this folder";
    options.choosable = [](const fs::path& p) { return p.filename() == "pack"; };
    ui::FileBrowser browser(folder.path(), options);
    ASSERT_EQ(browser.entries().size(), 1u);
    EXPECT_TRUE(browser.entries()[0].pickable);
}

TEST_F(BrowserTest, AHugeFolderIsListedOnce) {
    const fs::path big = folder.path() / "big";
    fs::create_directory(big);
    // Each tenth of the 100,000 numbers gets `.iso`: 10,000 images are listed and the other 90,000
    // files are counted as hidden.
    for (int i = 0; i < 100'000; ++i) touch(big / (std::to_string(i) + (i % 10 == 0 ? ".iso" : ".dat")));
    ui::FileBrowser browser(big);
    EXPECT_EQ(browser.entries().size(), 10'000u);
    EXPECT_EQ(browser.hidden_count(), 90'000u);
    EXPECT_EQ(browser.entries().front().name, "0.iso");
}
