#pragma once
// The System tab's saves: its five rows, and the screen that takes the tab's place while a
// save operation is under way: picking a folder, exporting, backing up (asking before an
// earlier backup is replaced) and importing, with the offer to restart after an import.
// The save tools run synchronously inside the menu's frame. Main thread only.
//
// The menu calls: save_rows() under its "Saves" heading; save_screen(back) first in the
// System tab, drawing nothing else there while it returns true; take_restart_request() in
// every frame it drew the screen (true: install::request_restart_on_exit() and quit); and
// open_import() from its content-pack rows, whose install row takes the focus when
// take_packs_row_focus() says so.

#include <filesystem>
#include <string>
#include <vector>

namespace halvard::ui {

class FileBrowser;

void save_rows();
void open_import();
// Whether the screen closed after being opened by open_import(): the content-pack install row
// takes the focus back. Uses the request up.
bool take_packs_row_focus();
bool save_screen_open();
// back is the menu's back request of this frame. False when closed on entry, or when the
// player backed out of the import or export browser at a root this frame.
bool save_screen(bool back);
// Whether "Restart now" was chosen since the last call; clears it.
bool take_restart_request();

// Where backups go by default: save-backups in the user data folder, else beside the
// memory-stick folder.
std::filesystem::path backups_folder();
// One label alone, two joined by " and ", more by ", " with " and " before the last.
std::string join_labels(const std::vector<std::string>& names);

// The browser of a picking stage (null otherwise).
FileBrowser* save_screen_browser();
// Tests only: the stage (0 closed ... 9 backup_done, in the order of the screen's stages),
// the browser's start folder, and forgetting it all.
int save_screen_stage();
void set_save_screen_last_folder(const std::filesystem::path& folder);
void reset_save_screen_for_tests();

}  // namespace halvard::ui
