#pragma once
// The saves screen's one state record, shared by its export and backup stages
// (saves_screen.cpp) and its import stages (save_import_screen.cpp). Main thread only.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/savedata/save_check.h"
#include "kit/savedata/save_transfer.h"
#include "kit/ui/file_browser.h"

namespace halvard::ui::saves {

enum class Stage : uint32_t {
    closed = 0,
    pick_import = 1,
    review_import = 2,
    import_done = 3,
    pick_export = 4,
    export_done = 5,
    back_up = 6,
    pick_backup = 7,
    confirm_replace = 8,
    backup_done = 9,
};

// The menu row a screen was opened from, which takes the focus back when it closes.
enum class OpenedFrom : uint32_t {
    import_row = 0,
    export_row = 1,
    back_up_row = 2,
    packs_row = 3,
};

struct ImportCandidate {
    savedata::SaveCheck save_check;
    savedata::FolderSummary incoming;
    savedata::FolderSummary on_stick;
};

struct ImportOutcome {
    std::string name;
    savedata::ImportResult result;
};

struct SaveScreenState {
    Stage stage = Stage::closed;
    std::unique_ptr<FileBrowser> browser;
    std::filesystem::path last_folder;
    std::filesystem::path import_source;
    std::vector<ImportCandidate> candidates;
    uint64_t left_out = 0;
    std::vector<ImportOutcome> outcomes;
    std::filesystem::path import_backup;
    savedata::ExportResult export_result;
    std::filesystem::path backup_destination;
    std::vector<std::string> conflicts;
    savedata::BackupResult backup_result;
    bool focus_first = false;
    bool restart_requested = false;
    bool focus_rows = false;
    OpenedFrom opened_from = OpenedFrom::import_row;
};

SaveScreenState& state();
// Going to a stage: the stage, the first row's focus and the view scrolled to the top.
void go(Stage stage);
void open_browser(Stage stage);
void close_screen();
// The focus_first step before the first row of a stage.
void focus_first_row();
// System-clock microseconds since 1970.
int64_t now_us();

// The import stages.
void scan_import(const std::filesystem::path& folder);
void review_import_frame(bool back);
void import_done_frame(bool back);

}  // namespace halvard::ui::saves
