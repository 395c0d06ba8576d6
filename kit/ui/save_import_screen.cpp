// The saves screen's import: the scan of a picked folder, the review of what would be
// imported and replaced, the import itself and its outcome with the offer to restart.

#include "kit/savedata/save_names.h"
#include "kit/savedata/save_store.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/user_data.h"
#include "kit/ui/file_browser.h"
#include "kit/ui/saves_screen_state.h"
#include "kit/ui/screen_rows.h"

#include <imgui.h>

#include <iostream>
#include <system_error>

namespace halvard::ui::saves {
namespace {

std::string utf8(const std::filesystem::path& path) { return install::path_to_utf8(path); }

// Serves both sides of the review, the save to import and the one it would replace; a folder that
// does not exist reads "None".
std::string describe_summary(const savedata::FolderSummary& summary) {
    if (!summary.exists) return "None";
    return "Saved " + savedata::timestamp_for_display(summary.newest_write) + ", " + human_size(summary.bytes);
}

// Asks the file system whether both paths lead to the same folder, so two spellings of one path
// match. An error, such as a missing path, counts as different and does not throw.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    const bool same = std::filesystem::equivalent(a, b, error);
    return !error && same;
}

RowOptions help(std::string text) {
    RowOptions options;
    options.help = std::move(text);
    return options;
}

// The game profile's texts are C strings that may be null, and building a std::string from null is
// undefined.
const char* text_or_empty(const char* text) { return text ? text : ""; }

// Works on the candidates left by the last scan and records one outcome for each save it tries. A
// save that fails does not stop the ones after it.
void run_import() {
    SaveScreenState& s = state();
    const std::filesystem::path stick = savedata::memory_stick();
    // Made once, before the loop, so that all saves replaced in this run go under the same backup
    // folder, the one the outcome page names.
    s.import_backup = savedata::backup_directory(savedata::savedata_root(stick), now_us());
    s.outcomes.clear();
    for (const ImportCandidate& c : s.candidates) {
        // Saves with a problem were shown in the review but are not tried, and get no outcome.
        if (!c.save_check.problem.empty()) continue;
        savedata::ImportResult result = savedata::import_save(c.save_check, stick, s.import_backup);
        std::cout << "[saves] import " << savedata::log_text(c.save_check.name) << " from "
                  << savedata::log_text(utf8(c.save_check.folder)) << ": "
                  << (result.imported ? std::string("done") : savedata::log_text(result.error));
        if (!result.moved_aside.empty())
            std::cout << "; the replaced save is in " << savedata::log_text(utf8(result.moved_aside));
        std::cout << std::endl;
        // The result is moved away here, so the log lines above have to read it first.
        s.outcomes.push_back({c.save_check.name, std::move(result)});
    }
    go(Stage::import_done);
}

}  // namespace

// Starts afresh each time: candidates and the count of an earlier scan are dropped, so choosing
// another folder never mixes two scans. It ends by moving on to the review, even when nothing was
// found.
void scan_import(const std::filesystem::path& folder) {
    SaveScreenState& s = state();
    s.import_source = folder;
    s.candidates.clear();
    s.left_out = 0;
    const std::filesystem::path savedata_folder = savedata::savedata_root(savedata::memory_stick());
    for (savedata::SaveCheck& check : savedata::find_saves(folder, savedata::game_key())) {
        // Saves of other games are only counted, unless the picked folder is itself that save:
        // then it stays in the list, so the player sees an entry for the very folder they chose.
        if (check.other_game && !same_file(check.folder, folder)) {
            ++s.left_out;
            continue;
        }
        ImportCandidate candidate;
        candidate.incoming = savedata::summarize_folder(check.folder);
        // The current save is looked up only for an importable candidate, the one case in which
        // the review shows it. The name is read here because the next statement but one moves the
        // check away.
        if (check.problem.empty()) candidate.on_stick = savedata::summarize_folder(savedata_folder / check.name);
        candidate.save_check = std::move(check);
        s.candidates.push_back(std::move(candidate));
    }
    std::cout << "[saves] " << s.candidates.size() << " save folder(s) found in "
              << savedata::log_text(utf8(folder)) << std::endl;
    for (const ImportCandidate& c : s.candidates)
        std::cout << "[saves]   " << savedata::log_text(c.save_check.name) << ": "
                  << (c.save_check.problem.empty() ? std::string("ok") : savedata::log_text(c.save_check.problem)) << std::endl;
    go(Stage::review_import);
}

// Draws the review for one frame. Each action that changes the stage or closes the screen ends the
// frame's work, so no row of the old page is drawn after it.
void review_import_frame(bool back) {
    SaveScreenState& s = state();
    if (back) {
        open_browser(Stage::pick_import);
        return;
    }
    // Counted ahead of the rows because the button's label, help and colour depend on both
    // numbers. Of three saves, one with a problem and one already on the stick, importable is 2
    // and replacing is 1, so the label is "Replace and import".
    size_t importable = 0, replacing = 0;
    for (const ImportCandidate& c : s.candidates) {
        if (!c.save_check.problem.empty()) continue;
        ++importable;
        if (c.on_stick.exists) ++replacing;
    }
    begin_details("##details");
    section("Import saves");
    indented("From " + utf8(s.import_source), colour::muted);
    if (s.candidates.empty())
        indented(std::string("No saves of ") + text_or_empty(game().short_title) +
                     " were found in this folder. Choose a save folder such as a save folder, or the PSP/SAVEDATA "
                     "folder that holds it.",
                 colour::warning);
    if (s.left_out > 0) {
        const uint64_t n = s.left_out;
        indented(std::to_string(n) + (n == 1 ? " save belongs" : " saves belong") + " to other games and " +
                     (n == 1 ? "is" : "are") + " left out.",
                 colour::muted);
    }
    for (size_t i = 0; i < s.candidates.size(); ++i) {
        const ImportCandidate& c = s.candidates[i];
        // The same row labels appear under every save; the index keeps their ImGui IDs apart.
        ImGui::PushID(static_cast<int>(i));
        const std::string title = savedata::save_label(c.save_check.name) + " (" + c.save_check.name + ")";
        section(title.c_str());
        if (i == 0) focus_first_row();
        plain_info_row("Save to import", describe_summary(c.incoming));
        if (!c.save_check.problem.empty())
            indented("Cannot be imported: " + c.save_check.problem, colour::warning);
        else
            plain_info_row("Current save", describe_summary(c.on_stick));
        ImGui::PopID();
    }
    end_details();
    gap(12);
    // With no candidates there is no info row to take the focus, so it goes to the first action
    // row instead.
    if (s.candidates.empty()) focus_first_row();
    // When nothing can be imported this row is left out, and only another folder or cancelling
    // remain.
    if (importable > 0) {
        const char* label = replacing > 0 ? "Replace and import" : importable == 1 ? "Import this save" : "Import these saves";
        std::string text = std::string("Copies the save") + (importable != 1 ? "s" : "") + " into " +
                           text_or_empty(game().title) + ".";
        if (replacing > 0)
            text += std::string(" The save") + (replacing == 1 ? " it replaces is" : "s they replace are") +
                    " not deleted: " + (replacing == 1 ? "it moves" : "they move") +
                    " to the saves folder's .backup folder.";
        if (action_row(label, help(std::move(text)), replacing > 0 ? colour::bright : colour::text)) {
            run_import();
            return;
        }
    }
    if (action_row("Choose another folder", help("Back to the folders."))) {
        open_browser(Stage::pick_import);
        return;
    }
    if (action_row("Cancel", help("Import nothing."))) close_screen();
}

// Shows what run_import recorded. Saves that were imported and saves that failed can stand side by
// side, so the two flags gather over all outcomes what the texts and rows below need.
void import_done_frame(bool back) {
    SaveScreenState& s = state();
    if (back) {
        close_screen();
        return;
    }
    bool any_imported = false, any_aside = false;
    begin_details("##details");
    section("Import saves");
    for (size_t i = 0; i < s.outcomes.size(); ++i) {
        const ImportOutcome& o = s.outcomes[i];
        ImGui::PushID(static_cast<int>(i));
        if (i == 0) focus_first_row();
        // An error comes before everything else in the text. A failed import that had already
        // moved the old save aside still sets any_aside below, so the backup folder is named for
        // it too.
        const std::string value = !o.result.imported             ? "Not imported: " + o.result.error
                                  : !o.result.moved_aside.empty() ? std::string("Imported; the old save was kept")
                                                                  : std::string("Imported");
        plain_info_row(savedata::save_label(o.name), value);
        ImGui::PopID();
        any_imported |= o.result.imported;
        any_aside |= !o.result.moved_aside.empty();
    }
    if (any_aside) indented("The replaced saves are in " + utf8(s.import_backup) + ".", colour::muted);
    if (any_imported)
        indented("The game reads its saves at the title screen. Restart now to load the imported save; progress "
                 "since your last save is lost. If you keep playing instead, do not save before you restart: saving "
                 "would replace the imported save with the game you are playing.",
                 colour::text);
    end_details();
    gap(12);
    // The test comes first, so the restart row is not even drawn unless at least one save was
    // imported.
    if (any_imported &&
        action_row("Restart now", help("Closes the game and starts it again at the title screen."), colour::bright)) {
        // Set before the screen closes, so the request is already in the state when close_screen
        // runs.
        s.restart_requested = true;
        close_screen();
        return;
    }
    if (action_row(any_imported ? "Later" : "Done", help("Back to the menu."))) close_screen();
}

}  // namespace halvard::ui::saves
