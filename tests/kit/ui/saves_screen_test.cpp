// The saves rows and screen on a headless layer with a memory stick of the test's own:
// backing out of the browsers, the backup question and its absence, the disabled backup
// without saves, the folder URL, the import's scan, review, log lines and restart offer.

#include "ui_test_shell.h"

#include "kit/savedata/save_store.h"
#include "kit/settings/settings.h"
#include "kit/ui/file_browser.h"
#include "kit/ui/open_folder.h"
#include "kit/ui/saves_screen.h"
#include "kit/ui/screen_rows.h"
#include "tests/kit/savedata/outside_saves.h"
#include "tests/support/temp_folder.h"

#include <gmock/gmock.h>
#include <imgui_internal.h>

#include <functional>

using namespace halvard;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
namespace fs = std::filesystem;

namespace {

// Runs the saves tab of the menu frame by frame on a temporary memory stick. Tests press rows by
// label, hand folders to the browser as if its dialog had returned them, and check the shown rows,
// the stage, the drawn texts, the log and the files on disk. Each frame offers the tab to the save
// screen first and draws the plain rows only when the screen does not take it. The memory stick,
// the URL opener, the screen's state and the backup setting are shared by the whole program, so
// the fixture sets them up and puts them back.
std::vector<std::string> labels(const std::vector<ui::ShownRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.label);
    return out;
}

// The pointer leads into the vector passed in, so callers keep that vector in a variable while
// they use it. An unknown label gives null.
const ui::ShownRow* find_row(const std::vector<ui::ShownRow>& rows, const std::string& label) {
    for (const auto& row : rows)
        if (row.label == label) return &row;
    return nullptr;
}

// Stages the tests meet: 1 import browser, 2 import review, 3 import result, 5 export result, 6
// backup choices, 7 backup browser, 8 question before replacing, 9 backup result.
class SavesScreenTest : public ui_test::LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        ms0 = folder.path() / "ms0";
        saves = ms0 / "PSP" / "SAVEDATA";
        fs::create_directories(saves);
        savedata::set_memory_stick(ms0);
        // Tests change this setting freely; TearDown writes the old value back.
        timestamp_ = settings::current().backup_timestamp;
        // Replaces the system's opener, so no window opens during a test and the URLs can be
        // checked. It captures this and must be removed before the fixture goes.
        ui::set_url_opener_for_tests([this](const std::string& url, std::string&) {
            urls.push_back(url);
            return true;
        });
        ui::record_rows(true);
    }
    void TearDown() override {
        ui::record_rows(false);
        ui::set_url_opener_for_tests({});
        ui::reset_save_screen_for_tests();
        settings::current().backup_timestamp = timestamp_;
        // An empty path means that there is no memory stick.
        savedata::set_memory_stick({});
        LayerTest::TearDown();
    }
    // One menu frame: the screen first, the rows when it gives the tab back.
    bool menu_frame(bool back = false) {
        bool shown = false;
        frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("##menu");
            shown = ui::save_screen(back);
            // When back closes the screen, the rows are drawn in that same frame, so the tab is
            // not blank for a frame. The result is false then.
            if (!shown) ui::save_rows();
            ImGui::End();
        });
        return shown;
    }
    std::vector<ui::ShownRow> rows_of_frame(bool back = false) {
        // Throws away the rows recorded by earlier frames, so that the answer holds those of one
        // frame only.
        ui::take_rows();
        menu_frame(back);
        return ui::take_rows();
    }
    void press(const std::string& label) {
        // The press is only noted here and takes effect when the row is drawn in the frame that
        // follows, so the row must be on show in that frame.
        ui::press_row_for_tests(label);
        menu_frame();
    }
    void pick(const fs::path& path) {
        // A failed ASSERT leaves only pick(), not the test that called it.
        ASSERT_NE(ui::save_screen_browser(), nullptr);
        // Stands in for an answer from the system's folder dialog; the next frame finds it and
        // goes on with the chosen folder.
        ui::save_screen_browser()->dialog()->picked = path;
        menu_frame();
    }

    test_support::TempFolder folder;
    fs::path ms0, saves;
    std::vector<std::string> urls;
    bool timestamp_ = true;
};

}  // namespace

TEST(SavesTexts, JoinedLabelsAndFolderUrls) {
    EXPECT_EQ(ui::join_labels({"A"}), "A");
    EXPECT_EQ(ui::join_labels({"A", "B"}), "A and B");
    EXPECT_EQ(ui::join_labels({"A", "B", "C"}), "A, B and C");
    // A POSIX path brings its own leading slash, a Windows path gets one and has its backslashes
    // turned. Percent and hash are escaped because they have a meaning of their own in a URL, and
    // é becomes its two UTF-8 bytes, %C3%A9.
    EXPECT_EQ(ui::folder_url("/home/ada/My Saves"), "file:///home/ada/My%20Saves");
    EXPECT_EQ(ui::folder_url("C:\\x y"), "file:///C:/x%20y");
    EXPECT_EQ(ui::folder_url("/a/\xC3\xA9%#"), "file:///a/%C3%A9%25%23");
}

TEST_F(SavesScreenTest, OpenFolderMakesTheFolderAndLogsAFailure) {
    // Does not exist yet: open_folder() has to create it before handing over the URL.
    const fs::path target = folder.path() / "My Saves";
    EXPECT_TRUE(ui::open_folder(target));
    EXPECT_TRUE(fs::is_directory(target));
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_THAT(urls[0], testing::EndsWith("My%20Saves"));
    ui::set_url_opener_for_tests([](const std::string&, std::string& error) {
        error = "no handler";
        return false;
    });
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ui::open_folder(target));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("[menu] cannot open " + target.string() + ": no handler\n"));
}

// Whichever way a screen is left, the focus goes back to the row that opened it.
TEST_F(SavesScreenTest, LeavingAScreenFocusesTheRowItWasOpenedFrom) {
    // The backup buttons are disabled without a save, so the cases below need one.
    outside_saves::make_plain_save(saves / "ZKXQ40271P0000", "ZKXQ40271P0000");
    const fs::path usb = folder.path() / "usb";
    fs::create_directories(usb);
    // The row is both the one pressed to open the screen and the one expected to hold the focus
    // afterwards; leave does whatever closes the screen.
    struct Case {
        const char* what;
        const char* row;
        std::function<void()> leave;
    };
    const Case cases[] = {
        {"backing out of the import browser at the root", "Import save\xE2\x80\xA6",
         [&] {
             // At the root there is no parent folder to go up to, so back closes the browser.
             ui::save_screen_browser()->open("/");
             EXPECT_FALSE(menu_frame(true)) << "closed in the same frame: the tab is drawn";
         }},
        {"backing out of the export browser at the root", "Export save\xE2\x80\xA6",
         [&] {
             ui::save_screen_browser()->open("/");
             EXPECT_FALSE(menu_frame(true)) << "closed in the same frame: the tab is drawn";
         }},
        {"Done after an export", "Export save\xE2\x80\xA6",
         [&] {
             pick(usb);
             EXPECT_EQ(ui::save_screen_stage(), 5);
             press("Done");
         }},
        {"back from the backup choices", "Back up saves\xE2\x80\xA6", [&] { menu_frame(true); }},
        {"Cancel in the backup choices", "Back up saves\xE2\x80\xA6", [&] { press("Cancel"); }},
        {"back out of the backup browser, then back", "Back up saves\xE2\x80\xA6",
         [&] {
             press("Back up to another folder\xE2\x80\xA6");
             ui::save_screen_browser()->open("/");
             // The first back returns to the choices, the second closes the screen.
             menu_frame(true);
             EXPECT_EQ(ui::save_screen_stage(), 6);
             menu_frame(true);
         }},
        {"Done after a backup", "Back up saves\xE2\x80\xA6",
         [&] {
             // With a time stamp the backup goes straight to its result, without the question
             // about replacing.
             settings::current().backup_timestamp = true;
             press("Back up to another folder\xE2\x80\xA6");
             pick(usb);
             EXPECT_EQ(ui::save_screen_stage(), 9);
             press("Done");
         }},
    };
    for (const Case& c : cases) {
        // Each case starts from a closed screen, and the browser from the test's own folder.
        ui::reset_save_screen_for_tests();
        ui::set_save_screen_last_folder(folder.path());
        menu_frame();
        press(c.row);
        ASSERT_TRUE(ui::save_screen_open()) << c.what;
        testing::internal::CaptureStdout();
        c.leave();
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(ui::save_screen_open()) << c.what;
        // The focus is asked for while a frame is drawn and arrives later, so a couple of frames
        // pass before it is read.
        menu_frame();
        menu_frame();
        ImGuiWindow* window = ImGui::FindWindowByName("##menu");
        ASSERT_NE(window, nullptr);
        // The ID is worked out from the label in the menu window itself, so this holds as long as
        // the rows are drawn directly in that window under their labels.
        EXPECT_EQ(ImGui::GetFocusID(), window->GetID(c.row)) << c.what;
    }
}

TEST_F(SavesScreenTest, NoSaveDisablesBothBackupButtons) {
    press("Back up saves\xE2\x80\xA6");
    ui::record_drawn_texts(true);
    const auto rows = rows_of_frame();
    EXPECT_THAT(ui::take_drawn_texts(), Contains("There is no save to back up yet."));
    ui::record_drawn_texts(false);
    ASSERT_NE(find_row(rows, "Back up to the backups folder"), nullptr);
    EXPECT_TRUE(find_row(rows, "Back up to the backups folder")->disabled);
    EXPECT_TRUE(find_row(rows, "Back up to another folder\xE2\x80\xA6")->disabled);
    // Opening the backups folder needs no save, so this row stays usable.
    EXPECT_FALSE(find_row(rows, "Open the backups folder")->disabled);
    EXPECT_FALSE(menu_frame(false) && ui::save_screen_stage() != 6);
    menu_frame(true);
    EXPECT_FALSE(ui::save_screen_open()) << "back closes the choices";
}

TEST_F(SavesScreenTest, BackupWithoutTimestampAsksBeforeReplacing) {
    outside_saves::make_plain_save(saves / "ZKXQ40271P0000", "ZKXQ40271P0000");
    const fs::path target = folder.path() / "target";
    // The earlier backup holds the single byte 9, the save on the stick 1, 2, 3, so DATA.BIN shows
    // which of them is in place. Without a time stamp the backup keeps the save's folder name and
    // meets this one.
    outside_saves::make_plain_save(target / "ZKXQ40271P0000", "ZKXQ40271P0000", {9});
    settings::current().backup_timestamp = false;
    press("Back up saves\xE2\x80\xA6");
    ui::set_save_screen_last_folder(folder.path());
    press("Back up to another folder\xE2\x80\xA6");
    EXPECT_EQ(ui::save_screen_stage(), 7);
    pick(target);
    EXPECT_EQ(ui::save_screen_stage(), 8) << "Replace the earlier backup? comes first";
    ui::record_drawn_texts(true);
    menu_frame();
    EXPECT_THAT(ui::take_drawn_texts(), Contains("Replace the earlier backup?"));
    ui::record_drawn_texts(false);
    press("Cancel");
    EXPECT_EQ(ui::save_screen_stage(), 6);
    // Cancel has to leave the earlier backup untouched.
    EXPECT_EQ(outside_saves::read_bytes(target / "ZKXQ40271P0000" / "DATA.BIN"), outside_saves::Bytes{9});
    press("Back up to another folder\xE2\x80\xA6");
    pick(target);
    testing::internal::CaptureStdout();
    press("Replace the backup");
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("[saves] back up to " + target.string() + ": done\n"));
    EXPECT_EQ(ui::save_screen_stage(), 9);
    EXPECT_EQ(outside_saves::read_bytes(target / "ZKXQ40271P0000" / "DATA.BIN"), (outside_saves::Bytes{1, 2, 3}));

    // The target still holds a backup, yet no question comes now: the setting alone makes the
    // difference.
    settings::current().backup_timestamp = true;
    press("Done");
    press("Back up saves\xE2\x80\xA6");
    press("Back up to another folder\xE2\x80\xA6");
    ASSERT_NE(ui::save_screen_browser(), nullptr);
    // The start is the folder the browser was showing, not the target that was picked in it.
    EXPECT_EQ(ui::save_screen_browser()->current_folder, folder.path()) << "the next browser starts where one ended";
    pick(target);
    EXPECT_EQ(ui::save_screen_stage(), 9) << "with a time stamp no question is asked";
    press("Done");
    menu_frame();
    press("Back up saves\xE2\x80\xA6");
    press("Back up to another folder\xE2\x80\xA6");
    ui::set_save_screen_last_folder("/");
    // Back at the root closes the browser only; the backup choices are still there behind it.
    ui::save_screen_browser()->open("/");
    menu_frame(true);
    EXPECT_EQ(ui::save_screen_stage(), 6) << "backing out of the backup browser returns to the choices";
}

TEST_F(SavesScreenTest, ImportReplacesKeepsTheOldSaveAndOffersARestart) {
    // The old save has two bytes and the new one three, so the file read after the import shows
    // whether it was replaced.
    outside_saves::make_plain_save(saves / "ZKXQ40271P0000", "ZKXQ40271P0000", {1, 1});
    const fs::path home = folder.path() / "home";
    const fs::path stick = home / "PSP" / "SAVEDATA";
    outside_saves::make_plain_save(stick / "ZKXQ40271P0000", "ZKXQ40271P0000", {2, 2, 2});
    // Belongs to another game: it is missing from the logged count of 1 and appears only in the
    // line about saves left out.
    outside_saves::make_plain_save(stick / "OTHER00001", "OTHER00001");
    press("Import save\xE2\x80\xA6");
    testing::internal::CaptureStdout();
    // The scan and its log lines happen in the frame that takes up the picked folder, hence the
    // capture around it.
    pick(home);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("[saves] 1 save folder(s) found in " + home.string() + "\n"));
    EXPECT_THAT(out, HasSubstr("[saves]   ZKXQ40271P0000: ok\n"));
    EXPECT_EQ(ui::save_screen_stage(), 2);
    ui::record_drawn_texts(true);
    const auto rows = rows_of_frame();
    EXPECT_THAT(ui::take_drawn_texts(), Contains("1 save belongs to other games and is left out."));
    ui::record_drawn_texts(false);
    const ui::ShownRow* button = find_row(rows, "Replace and import");
    ASSERT_NE(button, nullptr);
    EXPECT_THAT(button->help, HasSubstr("Copies the save into "));
    EXPECT_THAT(button->help, HasSubstr(" The save it replaces is not deleted: it moves to the saves folder's .backup folder."));
    testing::internal::CaptureStdout();
    press("Replace and import");
    out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("[saves] import ZKXQ40271P0000 from " + (stick / "ZKXQ40271P0000").string() +
                               ": done; the replaced save is in " + (saves / ".backup").string()));
    // The new bytes are in place, while the log line above names .backup as the home of the old
    // ones.
    EXPECT_EQ(outside_saves::read_bytes(saves / "ZKXQ40271P0000" / "DATA.BIN"), (outside_saves::Bytes{2, 2, 2}));
    EXPECT_EQ(ui::save_screen_stage(), 3);
    const auto done = rows_of_frame();
    EXPECT_THAT(labels(done), testing::ElementsAre("Restart now", "Later"));
    press("Restart now");
    EXPECT_FALSE(ui::save_screen_open());
    EXPECT_TRUE(ui::take_restart_request());
    // Taking the request clears it, so one press asks for one restart.
    EXPECT_FALSE(ui::take_restart_request());
}

TEST_F(SavesScreenTest, ImportButtonNamesOneOrSeveralAndProblemsOfferNone) {
    // The saves lie directly in the picked folder here, without the PSP/SAVEDATA folders of a
    // memory stick.
    const fs::path two = folder.path() / "two";
    outside_saves::make_plain_save(two / "ZKXQ40271P0001", "ZKXQ40271P0001");
    outside_saves::make_plain_save(two / "ZKXQ40271P0002", "ZKXQ40271P0002");
    press("Import save\xE2\x80\xA6");
    pick(two);
    auto rows = rows_of_frame();
    ASSERT_NE(find_row(rows, "Import these saves"), nullptr);
    // Neither save is on the stick yet, so the help must not speak of replacing.
    EXPECT_EQ(find_row(rows, "Import these saves")->help.find("replace"), std::string::npos);
    EXPECT_THAT(find_row(rows, "Import these saves")->help, HasSubstr("Copies the saves into "));
    menu_frame(true);
    EXPECT_EQ(ui::save_screen_stage(), 1) << "back from the review opens the browser again";
    // Picking a save's own folder finds just that save, and the button changes to the singular.
    pick(two / "ZKXQ40271P0001");
    rows = rows_of_frame();
    EXPECT_THAT(labels(rows), Contains("Import this save"));

    const fs::path broken = folder.path() / "broken" / "ZKXQ40271P0003";
    fs::create_directories(broken);
    // Three bytes are too short for the file's header, so the save cannot be read and no import
    // button is offered.
    outside_saves::write_bytes(broken / "PARAM.SFO", {1, 2, 3});
    press("Choose another folder");
    pick(broken.parent_path());
    rows = rows_of_frame();
    EXPECT_THAT(labels(rows), testing::ElementsAre("Choose another folder", "Cancel"));
    press("Cancel");
    EXPECT_FALSE(ui::save_screen_open());
}

TEST_F(SavesScreenTest, ExportShowsWhatWentWhereAndLogsIt) {
    outside_saves::make_plain_save(saves / "ZKXQ40271P0000", "ZKXQ40271P0000");
    const fs::path target = folder.path() / "usb";
    fs::create_directories(target);
    press("Export save\xE2\x80\xA6");
    testing::internal::CaptureStdout();
    pick(target);
    const std::string out = testing::internal::GetCapturedStdout();
    // The path after "done" continues beyond the target with a slash: the export goes into a
    // folder below the one picked.
    EXPECT_THAT(out, HasSubstr("[saves] export to " + target.string() + ": done, " + target.string() + "/"));
    EXPECT_EQ(ui::save_screen_stage(), 5);
    ui::record_drawn_texts(true);
    const auto rows = rows_of_frame();
    const auto texts = ui::take_drawn_texts();
    ui::record_drawn_texts(false);
    EXPECT_THAT(texts, Contains("Exported"));
    EXPECT_THAT(texts, Contains("To"));
    EXPECT_THAT(texts, Contains(HasSubstr("laid out like a memory stick")));
    EXPECT_THAT(labels(rows), testing::ElementsAre("Done"));
    menu_frame(true);
    EXPECT_FALSE(ui::save_screen_open());
    // With the screen closed, the next frame shows the plain tab again.
    const auto tab = rows_of_frame();
    EXPECT_EQ(tab.size(), 5u) << "the menu's five save rows";
}

TEST_F(SavesScreenTest, WithoutAMemoryStickOnlyTheBackupsFolderRowWorks) {
    // Takes away the stick that SetUp put in; the four rows that work on saves lose their ground,
    // while the backups folder does not depend on it.
    savedata::set_memory_stick({});
    const auto rows = rows_of_frame();
    ASSERT_EQ(rows.size(), 5u);
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(rows[i].disabled) << rows[i].label;
    EXPECT_FALSE(rows[4].disabled);
    EXPECT_EQ(rows[4].help, "Show " + ui::backups_folder().string() + ".");
}

TEST_F(SavesScreenTest, HostileSaveNamesAreLoggedEscapedAndDrawnWhole) {
    const fs::path sent = folder.path() / "sent";
    // The control byte would upset a log, "##" a Dear ImGui label and "%n" a format string. The
    // folder is called differently, so the name must come from the save itself.
    const std::string name = "ZKXQ40271P\x01##%n";
    outside_saves::make_plain_save(sent / "weird", name);
    press("Import save\xE2\x80\xA6");
    testing::internal::CaptureStdout();
    pick(sent / "weird");  // picked itself, another game's save is listed with its reason
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("[saves]   ZKXQ40271P\\x01##%n: "));
    // The raw byte must not appear anywhere in the log, not just in the line checked above.
    EXPECT_EQ(out.find('\x01'), std::string::npos);
    ui::record_drawn_texts(true);
    menu_frame();
    const auto texts = ui::take_drawn_texts();
    ui::record_drawn_texts(false);
    EXPECT_THAT(texts, Contains(name + " (" + name + ")")) << "the section title as it stands";
}
