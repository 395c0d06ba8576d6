/*
 * Runs saves import, export and backup as a small state machine that is drawn one frame at a time.
 * save_rows() draws the menu rows that start a flow, and save_screen() then passes each frame to
 * the function for the current stage. Those functions share one state object and change stage
 * through go(), open_browser() or close_screen(). A folder picked in the browser goes to the
 * import scan, the export or the backup. Exports and backups run inside that same frame and leave
 * their result in the state for the closing stage to show.
 */
#include "kit/ui/saves_screen.h"

#include "kit/savedata/save_store.h"
#include "kit/settings/settings.h"
#include "kit/settings/user_data.h"
#include "kit/ui/open_folder.h"
#include "kit/ui/saves_screen_state.h"
#include "kit/ui/screen_rows.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <utility>

namespace halvard::ui {
namespace saves {

// The state is built on the first call and lives until the program ends. Callers can hold the
// reference across a stage change or a reset, because both alter the object in place.
SaveScreenState& state() {
    static SaveScreenState s;
    return s;
}

void go(Stage stage) {
    SaveScreenState& s = state();
    s.stage = stage;
    s.focus_first = true;
    scroll_content_to_top();
}

namespace {

const char* choose_label(Stage stage) {
    switch (stage) {
    case Stage::pick_import: return "Import from this folder";
    case Stage::pick_export: return "Export to this folder";
    default: return "Back up to this folder";
    }
}

// A save folder holds a regular file PARAM.SFO (links followed, as the browser shows it).
bool holds_param_sfo(const std::filesystem::path& folder) {
    std::error_code error;
    // The error_code overload answers false for a missing or unreadable file, where the other
    // overload could throw in the middle of a frame.
    return std::filesystem::is_regular_file(folder / "PARAM.SFO", error);
}

}  // namespace

// Replaces any browser already open and enters the given picking stage. The stage decides the
// button label and, for an import, which folders may be chosen.
void open_browser(Stage stage) {
    SaveScreenState& s = state();
    FileBrowser::Options options;
    options.extensions = {};
    options.only_label = "folders";
    options.listed_label = "folders";
    options.empty_text = "No folders here.";
    options.choose_label = choose_label(stage);
    // Only an import filters folders this way. An export or backup target needs no PARAM.SFO, so
    // choosable keeps its default there.
    if (stage == Stage::pick_import) options.choosable = holds_param_sfo;
    options.back_leaves = true;
    // Starts where the last browser was left, whichever flow used it, and in the home folder when
    // none has been recorded.
    const std::filesystem::path start = s.last_folder.empty() ? FileBrowser::home() : s.last_folder;
    s.browser = std::make_unique<FileBrowser>(start, std::move(options));
    go(stage);
}

// Drops the browser and the import candidates but keeps last_folder and opened_from. The first
// lets the next browser resume in the same place; the second, with focus_rows, tells the menu
// which row gets the focus back.
void close_screen() {
    SaveScreenState& s = state();
    s.stage = Stage::closed;
    s.browser.reset();
    s.candidates.clear();
    s.focus_rows = true;
}

// Call it just before the row that should get the focus. It acts once after each go(); doing so on
// every frame would pull the focus back whenever the user moved it.
void focus_first_row() {
    SaveScreenState& s = state();
    if (!s.focus_first) return;
    focus_next_row();
    s.focus_first = false;
}

// Uses the wall clock, not a steady one, because the value ends up as a date and time in folder
// names.
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {

std::string utf8(const std::filesystem::path& path) { return install::path_to_utf8(path); }

// Separates with commas only, so three saves read "A, B, C" in an info row, where join_labels()
// would give "A, B and C" for a sentence.
std::string join_plain(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i != 0) text += ", ";
        text += savedata::save_label(names[i]);
    }
    return text;
}

// Shown beneath a failed export or backup. The mere presence of FLATPAK_ID counts, whatever its
// value.
void flatpak_note() {
    if (std::getenv("FLATPAK_ID"))
        indented("The Flatpak can read your folders but write only to its own data folder and to Downloads. Pick "
                 "Downloads or the backups folder; Open the backups folder shows where that is.",
                 colour::muted);
}

RowOptions help(std::string text, bool disabled = false) {
    RowOptions options;
    options.disabled = disabled;
    options.help = std::move(text);
    return options;
}

// Needs backup_destination, which start_backup() sets beforehand. replace is true only after the
// user has confirmed on the replace stage. Success and failure both lead to backup_done, which
// tells them apart by the result's complete flag.
void run_backup(bool replace) {
    SaveScreenState& s = state();
    s.backup_result = savedata::back_up_saves(savedata::memory_stick(), s.backup_destination, replace);
    std::cout << "[saves] back up to " << utf8(s.backup_destination) << ": "
              << (s.backup_result.complete ? std::string("done") : s.backup_result.error) << std::endl;
    go(Stage::backup_done);
}

// Picks the destination and decides whether to ask first. With the timestamp on, the backup gets a
// folder of its own and runs at once. With it off, saves already in the chosen folder become
// conflicts, and a single one is enough to go to the confirmation instead.
void start_backup(const std::filesystem::path& folder) {
    SaveScreenState& s = state();
    if (settings::current().backup_timestamp) {
        s.backup_destination = savedata::backup_folder(folder, now_us());
        // Conflicts can remain from an earlier try: the user is asked about one, cancels, turns
        // the timestamp on and starts again. Without the clear, that old list would bring up the
        // question for a brand new folder.
        s.conflicts.clear();
    } else {
        s.backup_destination = savedata::backup_folder(folder, std::nullopt);
        s.conflicts = savedata::backup_conflicts(savedata::memory_stick(), folder);
    }
    if (s.conflicts.empty())
        run_backup(false);
    else
        go(Stage::confirm_replace);
}

void export_to(const std::filesystem::path& folder) {
    SaveScreenState& s = state();
    s.export_result = savedata::export_saves(savedata::memory_stick(), folder, now_us());
    std::cout << "[saves] export to " << utf8(folder) << ": "
              << (s.export_result.complete ? "done, " + utf8(s.export_result.folder) : s.export_result.error)
              << std::endl;
    go(Stage::export_done);
}

// False when the screen closed by backing out of the import or export browser.
bool picking_frame(bool back) {
    SaveScreenState& s = state();
    const Stage stage = s.stage;
    indented(stage == Stage::pick_import
                 ? "Import: open a save folder, or choose a folder that holds them, such as a memory stick's "
                   "PSP/SAVEDATA."
             : stage == Stage::pick_export ? "Export: choose the folder to copy your saves to."
                                           : "Back up: choose the folder the backup goes to.",
             colour::muted);
    // Covers a picking stage that was entered without a browser, so the call below never goes
    // through a null pointer.
    if (!s.browser) open_browser(stage);
    const int result = s.browser->frame(back);
    // 0 means the user is still browsing and 2 that they left without choosing. Any other result
    // is taken as a choice.
    if (result == 0) return true;
    s.last_folder = s.browser->current_folder;
    // Copied out because the reset on the next line destroys the browser that owns the path.
    const std::filesystem::path picked = s.browser->chosen;
    s.browser.reset();
    if (result == 2) {
        // Backing out of the backup browser returns to the backup page it was opened from. Import
        // and export have no page before the browser, so they close the whole screen.
        if (stage == Stage::pick_backup) {
            go(Stage::back_up);
            return true;
        }
        close_screen();
        return false;
    }
    if (stage == Stage::pick_backup)
        start_backup(picked);
    else if (stage == Stage::pick_export)
        export_to(picked);
    else
        scan_import(picked);
    return true;
}

void export_done_frame(bool back) {
    SaveScreenState& s = state();
    if (back) {
        close_screen();
        return;
    }
    begin_details("##details");
    section("Export saves");
    focus_first_row();
    const savedata::ExportResult& r = s.export_result;
    if (r.complete) {
        plain_info_row("Exported", join_plain(r.exported));
        if (!r.encrypted.empty()) plain_info_row("Encrypted for a PSP", join_plain(r.encrypted));
        plain_info_row("To", utf8(r.folder));
        indented("The folder is laid out like a memory stick: copy its PSP folder to the root of a PSP's memory "
                 "stick, or import it from this menu on another machine.",
                 colour::muted);
    } else {
        plain_info_row("Not exported", r.error);
        flatpak_note();
    }
    end_details();
    gap(12);
    if (action_row("Done", help("Back to the menu."))) close_screen();
}

void back_up_frame(bool back) {
    if (back) {
        close_screen();
        return;
    }
    // Read again on each frame, so the text and the disabled state of the rows follow the saves on
    // the stick while the page is open.
    const std::vector<std::string> names = savedata::saves_to_back_up(savedata::memory_stick());
    const std::filesystem::path backups = backups_folder();
    begin_details("##details");
    section("Back up saves");
    if (names.empty())
        indented("There is no save to back up yet.", colour::warning);
    else
        indented("Copies " + join_labels(names) + " to a folder. To restore a backup, import it.", colour::muted);
    end_details();
    focus_first_row();
    if (switch_row("Add a timestamp to the backup name", settings::current().backup_timestamp,
                   help("On: every backup is a new folder named by its date and time, such as 2026-09-19_19-05-12, "
                        "holding the save folders. Off: the save folders go straight into the folder you choose, "
                        "and an earlier backup there is replaced after asking."))) {
        // Saved at once. start_backup() reads the setting when a folder is chosen, so a change
        // here applies to the very next backup.
        settings::current().backup_timestamp = !settings::current().backup_timestamp;
        settings::save();
    }
    if (action_row("Back up to the backups folder", help("Into " + utf8(backups) + ".", names.empty()))) {
        std::error_code ignored;
        // An error here neither throws nor stops the flow; start_backup() runs regardless.
        std::filesystem::create_directories(backups, ignored);
        start_backup(backups);
        // Leaves the frame because the stage has already changed, and the rows below belong to the
        // page just left.
        return;
    }
    if (action_row("Back up to another folder\xE2\x80\xA6", help("Choose where the backup goes.", names.empty()))) {
        open_browser(Stage::pick_backup);
        return;
    }
    if (action_row("Open the backups folder", help("Show " + utf8(backups) + "."))) open_folder(backups);
    if (action_row("Cancel", help("Back to the menu."))) close_screen();
}

void confirm_replace_frame(bool back) {
    SaveScreenState& s = state();
    if (back) {
        go(Stage::back_up);
        return;
    }
    begin_details("##details");
    section("Replace the earlier backup?");
    indented(utf8(s.backup_destination) + " already holds a backup of " + join_labels(s.conflicts) +
                 ". Backing up again replaces it with your saves as they are now.",
             colour::text);
    end_details();
    // Cancel is the first row, so it takes the initial focus and a hasty confirm keeps the earlier
    // backup.
    focus_first_row();
    if (action_row("Cancel", help("Keep the earlier backup."))) {
        go(Stage::back_up);
        return;
    }
    if (action_row("Replace the backup", help("The earlier backup there is replaced."), colour::warning))
        run_backup(true);
}

void backup_done_frame(bool back) {
    SaveScreenState& s = state();
    if (back) {
        close_screen();
        return;
    }
    begin_details("##details");
    section("Back up saves");
    focus_first_row();
    const savedata::BackupResult& r = s.backup_result;
    if (r.complete) {
        plain_info_row("Backed up", join_labels(r.backed_up));
        plain_info_row("To", utf8(r.folder));
    } else {
        plain_info_row("Not backed up", r.error);
        flatpak_note();
    }
    end_details();
    gap(12);
    if (action_row("Open the folder", help("Show the backup in the file manager.")))
        open_folder(r.complete ? r.folder : s.backup_destination);
    if (action_row("Done", help("Back to the menu."))) close_screen();
}

}  // namespace
}  // namespace saves

using saves::Stage;

// When the user data directory cannot be determined, the folder goes beside the memory stick: a
// stick at /a/stick gives /a/save-backups. It only builds the path; back_up_frame() creates the
// folder before a backup into it.
std::filesystem::path backups_folder() {
    try {
        return install::user_data_directory() / "save-backups";
    } catch (const std::exception&) {
        return savedata::memory_stick().parent_path() / "save-backups";
    }
}

std::string join_labels(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        // The last name is joined with "and": for three names, i = 1 gives ", " and i = 2 gives "
        // and ", so the text is "A, B and C". One name stands alone, and no names give an empty
        // text.
        if (i != 0) text += i + 1 == names.size() ? " and " : ", ";
        text += savedata::save_label(names[i]);
    }
    return text;
}

void save_rows() {
    saves::SaveScreenState& s = saves::state();
    // A closed screen gives the focus back to the row it was opened from.
    const auto refocus = [&s](saves::OpenedFrom row) {
        if (!s.focus_rows || s.opened_from != row) return;
        focus_next_row();
        s.focus_rows = false;
    };
    // Without a memory stick path, the rows that work on it are disabled. The backups folder row
    // stays enabled.
    const bool no_stick = savedata::memory_stick().empty();
    const auto options = [](std::string help, bool disabled) {
        RowOptions o;
        o.disabled = disabled;
        o.help = std::move(help);
        return o;
    };
    refocus(saves::OpenedFrom::import_row);
    if (action_row("Import save\xE2\x80\xA6",
                   options("Copy a save from a PSP memory stick, PPSSPP or another installation: choose its folder or "
                           "the PSP/SAVEDATA folder that holds it. A save it replaces is kept, not deleted.",
                           no_stick))) {
        s.opened_from = saves::OpenedFrom::import_row;
        saves::open_browser(Stage::pick_import);
    }
    refocus(saves::OpenedFrom::export_row);
    if (action_row("Export save\xE2\x80\xA6",
                   options("Copy your game data and downloaded quests to a folder you choose, to take them to a PSP "
                           "or another machine.",
                           no_stick))) {
        s.opened_from = saves::OpenedFrom::export_row;
        saves::open_browser(Stage::pick_export);
    }
    refocus(saves::OpenedFrom::back_up_row);
    if (action_row("Back up saves\xE2\x80\xA6",
                   options("Copy all of this game's saves, the install data included, to the backups folder or a "
                           "folder you choose.",
                           no_stick))) {
        s.opened_from = saves::OpenedFrom::back_up_row;
        saves::go(Stage::back_up);
    }
    if (action_row("Open the saves folder",
                   options("Show the folder the game saves to (PSP/SAVEDATA) in the file manager.", no_stick)))
        open_folder(savedata::savedata_root(savedata::memory_stick()));
    const std::filesystem::path backups = backups_folder();
    if (action_row("Open the backups folder", options("Show " + install::path_to_utf8(backups) + ".", false)))
        open_folder(backups);
}

// Import can also be started from outside save_rows(). Recording packs_row makes every refocus
// there decline, which leaves the focus request for take_packs_row_focus().
void open_import() {
    saves::state().opened_from = saves::OpenedFrom::packs_row;
    saves::open_browser(Stage::pick_import);
}

// True once after a screen opened through open_import() has closed; the caller then focuses its
// own row. Asking clears the request.
bool take_packs_row_focus() {
    saves::SaveScreenState& s = saves::state();
    if (!s.focus_rows || s.opened_from != saves::OpenedFrom::packs_row) return false;
    s.focus_rows = false;
    return true;
}

bool save_screen_open() { return saves::state().stage != Stage::closed; }

// Returns false when there is nothing to draw: the screen is closed, or this frame backed out of
// an import or export browser. Other stages return true even on the frame that closes them, and
// the next call returns false.
bool save_screen(bool back) {
    saves::SaveScreenState& s = saves::state();
    switch (s.stage) {
    case Stage::closed: return false;
    case Stage::pick_import:
    case Stage::pick_export:
    case Stage::pick_backup: return saves::picking_frame(back);
    case Stage::review_import: saves::review_import_frame(back); return true;
    case Stage::import_done: saves::import_done_frame(back); return true;
    case Stage::export_done: saves::export_done_frame(back); return true;
    case Stage::back_up: saves::back_up_frame(back); return true;
    case Stage::confirm_replace: saves::confirm_replace_frame(back); return true;
    case Stage::backup_done: saves::backup_done_frame(back); return true;
    }
    return true;
}

// Reading the request also clears it, so each one is reported a single time.
bool take_restart_request() { return std::exchange(saves::state().restart_requested, false); }

int save_screen_stage() { return static_cast<int>(saves::state().stage); }
// Null while no browser is open. The state keeps ownership, and the pointer dangles once a folder
// is chosen, the browser is left or the screen closes.
FileBrowser* save_screen_browser() { return saves::state().browser.get(); }
void set_save_screen_last_folder(const std::filesystem::path& folder) { saves::state().last_folder = folder; }
void reset_save_screen_for_tests() { saves::state() = saves::SaveScreenState{}; }

}  // namespace halvard::ui
