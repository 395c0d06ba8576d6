/*
 * Draws the import screen one stage at a time: texture_pack_screen() looks at the stage in the
 * shared state and runs that stage's frame function, which draws the rows and turns a press or a
 * back request into the call that moves the import on. A folder chosen in the browser or dropped
 * on the window goes to begin_review(), the checking stage polls for the outcome, and the review's
 * rows start the copy or take the pack in place. The rows are rebuilt each frame from that state,
 * so the calls can change it at once and the next frame shows the new stage. Focus wishes travel
 * the same way, as flags that are used up when a row takes them.
 */
#include "kit/ui/texture_pack_import_screen.h"

#include "kit/gpu/texture_pack/texture_pack_renderer.h"
#include "kit/settings/env.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/settings.h"
#include "kit/settings/user_data.h"
#include "kit/ui/file_browser.h"
#include "kit/ui/layer.h"
#include "kit/ui/open_folder.h"
#include "kit/ui/screen_rows.h"

#include <imgui.h>

#include <cmath>
#include <cstdio>
#include <system_error>

namespace halvard::ui {
namespace {

// Bytes that must be free beyond the pack's own size, 64 MiB. A pack of 1,073,741,824 bytes needs
// 1,140,850,688 free before the copy row is enabled.
constexpr uint64_t kCopyMargin = 67'108'864;
constexpr const char* kEllipsis = "\xE2\x80\xA6";

std::string utf8(const std::filesystem::path& path) { return install::path_to_utf8(path); }

RowOptions help(std::string text, bool disabled = false) {
    RowOptions options;
    options.disabled = disabled;
    options.help = std::move(text);
    return options;
}

// The first action row of a stage takes the focus after a stage change.
void take_pending_focus() {
    TexturePackScreenState& s = texture_pack_state();
    // The flag is cleared on use, so of several calls in one frame only the first has an effect,
    // on the row drawn right after it. Callers rely on this to offer the focus to one row after
    // another.
    if (!s.focus_action) return;
    focus_next_row();
    s.focus_action = false;
}

// The error_code overload does not throw: a path that is missing or cannot be read counts as no
// folder.
bool is_folder(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

// The browser's test for a folder that can be chosen. A directory that happens to be named
// textures.ini does not pass, and a failed look counts as no.
bool holds_textures_ini(const std::filesystem::path& folder) {
    std::error_code error;
    return std::filesystem::is_regular_file(folder / "textures.ini", error);
}

std::string pack_title() {
    const char* title = game().title;
    // A std::string must not be built from a null pointer, so a game without a title gives an
    // empty one.
    return title ? title : "";
}

// Runs the browser for one frame. left becomes true only when the browser is left without a
// choice, so that the caller can hand the tab back to the menu in the same frame.
void browse_frame(bool back, bool& left) {
    TexturePackScreenState& s = texture_pack_state();
    indented("Import: open the pack's folder, the one that holds textures.ini, or choose a folder that holds it, "
             "such as PPSSPP's PSP/TEXTURES. You can also drop the folder on the window.",
             colour::muted);
    if (auto dropped = Layer::get().take_dropped_file()) {
        // The folder is saved before the browser is destroyed; the next browser opens there.
        if (s.browser) s.last_folder = s.browser->current_folder;
        s.browser.reset();
        // A dropped file stands for the folder around it: dropping packs/a/textures.ini reviews
        // packs/a.
        begin_review(is_folder(*dropped) ? *dropped : dropped->parent_path());
        return;
    }
    if (!s.browser) open_texture_pack_browser();
    const int result = s.browser->frame(back);
    // 0 means nothing is decided yet and 2 means the browser was left; any other value is handled
    // as a choice.
    if (result == 0) return;
    s.last_folder = s.browser->current_folder;
    // A copy, not a reference: the reset below destroys the browser that owns the path.
    const std::filesystem::path chosen = s.browser->chosen;
    s.browser.reset();
    if (result == 2) {
        close_texture_pack_screen();
        left = true;
        return;
    }
    begin_review(chosen);
}

void checking_frame(bool back) {
    TexturePackScreenState& s = texture_pack_state();
    // Back is handled before the poll at the end, so a frame that goes back cannot also move on to
    // the review.
    if (back) {
        open_texture_pack_browser();
        return;
    }
    section("Import texture pack");
    indented("Checking " + utf8(s.checking_folder) + kEllipsis, colour::muted);
    const double t = ImGui::GetTime();
    // The check reports no progress, so the bar swings instead: the sine's -1..1 becomes 0..1, one
    // swing taking about 2.1 seconds (2 pi / 3).
    progress_bar(static_cast<float>(std::sin(t * 3.0) * 0.5 + 0.5), "");
    take_review();
}

std::string in_use_value(const TexturePackReview& r) {
    if (r.in_use.present) {
        if (!r.in_use.problem.empty()) return "Does not load";
        return count_text(r.in_use.key_count, "texture", "textures") + ", " + human_size(r.in_use.bytes);
    }
    // Kinds 1 and 2 name a folder, so an absent pack there is a missing folder; for kind 0 it only
    // means that nothing is installed.
    return r.in_use_kind == 0 ? "None" : "Folder missing: " + utf8(r.in_use_folder);
}

void review_frame(bool back) {
    TexturePackScreenState& s = texture_pack_state();
    if (back) {
        open_texture_pack_browser();
        return;
    }
    // References into the shared state, which the actions below may change. That is why the rows
    // that start a copy, use the pack in place or reopen the browser return at once.
    const TexturePackReview& r = s.review;
    const gpu::TexturePackCheck& c = r.check;
    const std::string disc_id = pack_disc_id();
    begin_details("##details");
    section("Import texture pack");
    indented("From " + utf8(c.folder), colour::muted);
    // An empty pack path means that no pack was found, and only the problem is shown. A pack that
    // was found but has a problem still gets its details, without the two import rows.
    const bool found = !c.pack.empty();
    if (found) {
        std::string note = c.found_note;
        // c.pack_disc_id is a field of the check, not the function of the same name that filled
        // disc_id above.
        if (!c.pack_disc_id.empty()) note += " It is installed as " + disc_id + ", the folder name this release reads.";
        indented(note, colour::muted);
        section("Pack to import");
        plain_info_row("Folder", utf8(c.pack));
        if (c.key_count != 0) {
            plain_info_row("Textures", count_text(c.key_count, "key", "keys") + ", hash " +
                                           (c.xxh64 ? "xxh64" : "xxh32") +
                                           (c.ignore_address ? ", addresses ignored" : ""));
            plain_info_row("Images", count_text(c.image_files, "file", "files") + ", " + human_size(c.bytes) +
                                         " in all " + count_text(c.files, "file", "files"));
            if (c.missing != 0) {
                plain_info_row("Missing images", missing_text(c.missing, c.missing_examples));
                indented("textures.ini names images that are not in the folder; those textures keep the game's own "
                         "look.",
                         colour::muted);
            }
        }
        if (!c.problem.empty()) indented("Cannot be imported: " + c.problem, colour::warning);
        section("In use now");
        plain_info_row(r.in_use_kind == 0 ? "Installed pack" : "Pack folder", in_use_value(r));
        if (r.in_use_kind != 0) {
            plain_info_row("Used from", utf8(r.in_use_folder));
            if (r.in_use_kind == 2)
                indented(env_name("TEXTURE_PACK") + " names this folder, so it stays in use until the variable is unset.",
                         colour::warning);
        }
    } else {
        indented(c.problem, colour::warning);
    }
    end_details();
    gap(12);
    if (found && c.problem.empty()) {
        std::error_code error;
        // A failed look counts as no installed pack. The value changes only wording and colour
        // here, not which action a row runs.
        const bool installed_exists = std::filesystem::exists(installed_pack_folder(), error) && !error;
        // Unknown free space does not block the copy. A pack of 100 MiB needs 164 MiB: 150 free
        // disables the row, exactly 164 does not.
        const bool short_space = r.free_known && r.free_bytes < c.bytes + kCopyMargin;
        // Only a pack installed in the data folder makes the copy pointless. The same pack used
        // from a folder of its own can still be copied in.
        const bool already = r.in_use_kind == 0 && r.same_pack;
        std::string text;
        if (already) {
            text = "This is the installed pack already.";
        } else if (short_space) {
            text = "Not enough free space: the copy needs " + human_size(c.bytes + kCopyMargin) + " and " +
                   human_size(r.free_bytes) + " is free. Use it where it is instead.";
        } else {
            text = "Copies " + human_size(c.bytes) + " to textures/" + disc_id + " in the data folder" +
                   (r.free_known ? " (" + human_size(r.free_bytes) + " free)." : std::string("."));
            if (installed_exists) text += " The pack there now moves to textures/.backup; nothing is deleted.";
        }
        const bool disabled = short_space || already;
        // A disabled row must not use up the focus request; it stays pending for the next row that
        // can be used.
        if (!disabled) take_pending_focus();
        const std::string label = installed_exists ? "Copy and replace" : "Copy into " + pack_title() + "'s data folder";
        // Dear ImGui takes the row's identity from "###copy" alone, so the label may change
        // between the two wordings without the row losing its focus.
        if (action_row((label + "###copy").c_str(), help(text, disabled), installed_exists ? colour::bright : colour::text)) {
            start_copy();
            return;
        }
        RowOptions in_place;
        // Kinds 0 and 1 refuse the pack already in use, while kind 2 leaves the row enabled. For
        // an installed pack that is the same one, both import rows are disabled.
        if (r.in_use_kind != 2 && r.same_pack) {
            in_place = help("This pack is the one in use already.", true);
        } else {
            in_place = help("Reads the pack from its folder and copies nothing, saving " + human_size(c.bytes) +
                            ". The folder must stay where it is." +
                            (installed_exists ? " The installed pack is kept, unused." : ""));
            take_pending_focus();
        }
        if (action_row("Use it where it is", in_place)) {
            use_in_place();
            return;
        }
    }
    // Still pending when no pack can be imported or both rows above are disabled; the focus then
    // lands on this row.
    take_pending_focus();
    if (action_row("Choose another folder", help("Back to the folders."))) {
        open_texture_pack_browser();
        return;
    }
    if (action_row("Cancel", help("Import nothing."))) close_texture_pack_screen();
}

// Draws a snapshot of the running copy. This function sets no stage itself: back and the Cancel
// row only ask for a cancel, and texture_pack_import_tick() finishes the copy.
void copying_frame(bool back) {
    TexturePackScreenState& s = texture_pack_state();
    if (back) request_cancel();
    const gpu::TexturePackCopyProgress p = s.copy ? s.copy->progress() : gpu::TexturePackCopyProgress{};
    begin_details("##details");
    section(s.installing ? "Putting the pack in place" : "Copying texture pack");
    gap(6);
    // A total of 0 would divide zero by zero, so it counts as no progress. The casts keep the
    // fraction: 300 of 1200 bytes give 0.25, shown as 25%, where integer division would give 0.
    const double f = p.bytes_total == 0 ? 0.0 : static_cast<double>(p.bytes_done) / static_cast<double>(p.bytes_total);
    char text[160];
    std::snprintf(text, sizeof text, "%d%%   %s of %s", static_cast<int>(f * 100.0), human_size(p.bytes_done).c_str(),
                  human_size(p.bytes_total).c_str());
    ImGui::Indent(r(16));
    progress_bar(static_cast<float>(f), text);
    ImGui::Unindent(r(16));
    std::string files = std::to_string(p.files_done) + " of " + count_text(p.files_total, "file", "files");
    if (!p.current.empty()) files += ": " + p.current;
    indented(files, colour::muted);
    const std::string estimate = copy_estimate(f, static_cast<double>(now_ns() - s.copy_start_ns) / 1e9);
    if (!estimate.empty()) indented(estimate, colour::muted);
    indented("The pack in use now stays as it is until the copy is complete. The menu stays open until then.",
             colour::muted);
    end_details();
    gap(12);
    take_pending_focus();
    // Both labels share the identity "###cancel", so the row keeps its focus when its text
    // changes. It is disabled once a cancel is asked for or the pack is being put in place.
    if (action_row(s.cancel_requested ? "Cancelling\xE2\x80\xA6###cancel" : "Cancel###cancel",
                   help("Stops the copy and removes what it has copied so far. Nothing else changes.",
                        s.cancel_requested || s.installing),
                   colour::warning))
        request_cancel();
}

void result_frame(bool back) {
    TexturePackScreenState& s = texture_pack_state();
    if (back) {
        close_texture_pack_screen();
        return;
    }
    const TexturePackImportResult& r = s.result;
    begin_details("##details");
    section("Import texture pack");
    if (r.installed) {
        plain_info_row("Installed", count_text(r.textures, "texture", "textures") + (r.in_place ? ", used where it is" : ""));
        plain_info_row(r.in_place ? "Used from" : "Installed in", utf8(r.folder));
        if (!r.replaced.empty()) plain_info_row("Replaced pack", "Kept in " + utf8(r.replaced));
        gpu::TexturePackRenderer* renderer = gpu::texture_pack_renderer();
        // The status is asked for again on each frame, so the row follows the renderer while the
        // result stays open.
        plain_info_row("Texture pack", renderer ? renderer->texture_pack_status() : std::string("No renderer draws it now"));
        indented("The pack is on and applies at once: textures already on screen change within a frame or two.",
                 colour::muted);
    } else {
        // A cancel takes precedence over any message the result carries.
        plain_info_row("Not imported", r.cancelled ? std::string("Cancelled") : r.message);
        indented("Nothing changed: the pack in use before is still in place.", colour::muted);
    }
    end_details();
    gap(12);
    if (action_row("Open the textures folder", help("Show the folder the pack is in.")))
        open_folder(r.installed && r.in_place ? r.folder : pack_textures_root());
    // Called after the folder row, so here the focus goes to Done and not to the stage's first
    // row.
    take_pending_focus();
    if (action_row("Done", help("Back to the menu."))) close_texture_pack_screen();
}

}  // namespace

std::string count_text(uint64_t n, const char* word, const char* words) {
    return std::to_string(n) + " " + (n == 1 ? word : words);
}

std::string missing_text(uint64_t count, const std::vector<std::string>& names) {
    std::string text = std::to_string(count) + " (";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i != 0) text += ", ";
        text += names[i];
    }
    // count is the full number and names may be only a sample: 12 missing with two names listed
    // gives "12 (a.png, b.png, …)", while two missing with both listed has no ellipsis.
    if (names.size() < count) text += std::string(", ") + kEllipsis;
    return text + ")";
}

std::string copy_estimate(double f, double elapsed) {
    // Written as negated comparisons so that a NaN also returns no estimate. The lower bound on f
    // keeps the division below from blowing up: the result stays under 49 times the elapsed time.
    if (!(f > 0.02) || !(elapsed > 2.0)) return "";
    char text[64];
    // Assumes a steady speed: elapsed / f is the whole time and 1 - f the share still to come. A
    // quarter copied in 30 s gives 0.75 * 30 / 0.25, so "About 90 s left."
    std::snprintf(text, sizeof text, "About %d s left.", static_cast<int>(std::ceil((1.0 - f) * elapsed / f)));
    return text;
}

// The way into the browse stage from the menu row, from a later stage's back request and from the
// browse stage itself when it has no browser. It starts in the last folder visited, else in
// Downloads if that exists, else in the home folder.
void open_texture_pack_browser() {
    TexturePackScreenState& s = texture_pack_state();
    FileBrowser::Options options;
    options.extensions = {};
    options.only_label = "folders";
    options.listed_label = "folders";
    options.empty_text = "No folders here.";
    options.choose_label = "Import from this folder";
    options.choosable = holds_textures_ini;
    options.back_leaves = true;
    std::filesystem::path start = s.last_folder;
    if (start.empty()) {
        const std::filesystem::path downloads = FileBrowser::home() / "Downloads";
        start = is_folder(downloads) ? downloads : FileBrowser::home();
    }
    s.browser = std::make_unique<FileBrowser>(start, std::move(options));
    // Set last, so the browse stage begins with its browser already in place.
    set_import_stage(ImportStage::browse);
}

void texture_pack_rows() {
    TexturePackScreenState& s = texture_pack_state();
    if (s.focus_menu_row) {
        focus_next_row();
        s.focus_menu_row = false;
    }
    const std::string disc_id = pack_disc_id();
    if (action_row("Import texture pack\xE2\x80\xA6",
                   help("Install an HD texture pack from a folder: the one that holds textures.ini, or one that holds "
                        "it in textures/" +
                        disc_id + " or PSP/TEXTURES. It is checked first; the pack it replaces is kept.")))
        open_texture_pack_browser();
    if (action_row("Open the textures folder",
                   help("Show the textures folder in the data folder, where imported packs go.")))
        open_folder(pack_textures_root());
    // A copy, because the press below clears the setting itself.
    const std::string folder = settings::current().texture_pack_folder;
    if (!folder.empty()) {
        plain_info_row("Pack used from", folder);
        if (action_row("Stop using the pack folder",
                       help("Go back to the pack installed in the data folder, if any. The pack's own folder is left "
                            "alone."))) {
            settings::current().texture_pack_folder.clear();
            settings::save();
            // The reload comes after the setting is cleared, so that it no longer finds the folder
            // there. Without a renderer only the setting changes.
            if (gpu::TexturePackRenderer* renderer = gpu::texture_pack_renderer()) renderer->reload_texture_pack();
        }
    }
}

// The state keeps ownership. The pointer must not be held across frames, since browse_frame()
// destroys the browser once a folder is chosen or dropped, or the browser is left.
FileBrowser* texture_pack_browser() {
    TexturePackScreenState& s = texture_pack_state();
    return s.stage == ImportStage::browse ? s.browser.get() : nullptr;
}

bool texture_pack_screen(bool back) {
    TexturePackScreenState& s = texture_pack_state();
    // The stage is read once, so a change made by a frame function shows at the next call. Leaving
    // the browser gives the tab back at once; closing from the review or the result still returns
    // true for that frame.
    switch (s.stage) {
    case ImportStage::closed: return false;
    case ImportStage::browse: {
        bool left = false;
        browse_frame(back, left);
        return !left;
    }
    case ImportStage::checking: checking_frame(back); return true;
    case ImportStage::review: review_frame(back); return true;
    case ImportStage::copying: copying_frame(back); return true;
    case ImportStage::result: result_frame(back); return true;
    }
    return true;
}

}  // namespace halvard::ui
