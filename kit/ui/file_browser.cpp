/*
 * Draws a file and folder picker with Dear ImGui and can hand the choice to the system's own
 * dialog. open reads a folder once into entries_, and frame draws that snapshot until another open
 * replaces it. frame notes which row was pressed while it draws and acts after the list is closed.
 * It returns 0 to carry on, 1 when chosen holds the result and 2 when the browser should be left.
 * The system dialog answers through a shared, mutex-guarded SystemDialog that frame checks before
 * it draws anything.
 */
#include "kit/ui/file_browser.h"

#include "kit/host/shell.h"
#include "kit/settings/user_data.h"
#include "kit/ui/layer.h"
#include "kit/ui/widgets.h"

#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace halvard::ui {
namespace {

namespace fs = std::filesystem;

// Two layers, because "no data folder" is itself a value to set: an empty outer optional means no
// override, while a set outer one with an empty inner one makes data_folder report none.
std::optional<std::optional<fs::path>> data_folder_override;
std::optional<std::vector<fs::path>> volume_roots_override;

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which the bytes of non-ASCII UTF-8 letters are where char is signed.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The error_code overload makes a missing or unreadable path count as no folder instead of
// throwing. Links are followed.
bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// Falls back to the password database when USER is unset or empty. An empty result makes
// volume_roots leave out the per-user folders.
std::string user_name() {
    if (const char* user = std::getenv("USER"); user && *user) return user;
    if (const passwd* entry = getpwuid(getuid())) return entry->pw_name;
    return {};
}

// user_data_directory throws when it finds no folder. Here that becomes nullopt, so the browser
// still opens, just without its "Data folder" place.
std::optional<fs::path> data_folder() {
    if (data_folder_override) return *data_folder_override;
    try {
        return install::user_data_directory();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ImGui ids of the rows are fixed strings; the names shown are passed as plain text.
bool pill_button(const char* id, std::string_view label, bool selected) {
    // Sizes follow the UI unit: with u = 20 the pill is 34 pixels high and 24 wider than its
    // label, 12 on each side. The label is measured by its length because a string_view need not
    // end in a null.
    const float u = unit();
    ImFont* font = ImGui::GetFont();
    const float label_width =
        font->CalcTextSizeA(ImGui::GetFontSize(), FLT_MAX, 0.0f, label.data(), label.data() + label.size()).x;
    const float width = label_width + 1.2f * u;
    const float height = std::round(1.7f * u);
    // The previous pill left the cursor on its own line through SameLine, so a pill that does not
    // fit in the rest must start a new line itself. The position is read after this, or the
    // drawing would miss the button.
    if (width > ImGui::GetContentRegionAvail().x) ImGui::NewLine();
    const ImVec2 min = ImGui::GetCursorScreenPos();
    // An InvisibleButton is skipped by keyboard and gamepad navigation unless EnableNav is given.
    const bool pressed = ImGui::InvisibleButton(id, ImVec2(width, height), ImGuiButtonFlags_EnableNav);
    const ImVec2 max(min.x + width, min.y + height);
    const bool focused = ImGui::IsItemFocused();
    const bool hovered = ImGui::IsItemHovered();
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float radius = height * 0.5f;
    if (selected || focused || hovered)
        list->AddRectFilled(min, max, selected ? colour::accent : focused ? colour::focus_fill : colour::hover_fill,
                            radius);
    draw_plain_text(list, ImVec2(min.x + (width - label_width) * 0.5f, min.y + (height - ImGui::GetFontSize()) * 0.5f),
                    selected ? colour::ink : colour::text, label);
    if (focused)
        list->AddRect(min, max, colour::bright, radius, 0, r(2));
    else
        list->AddRect(min, max, colour::border, radius, 0, r(1.5f));
    // Leaves the line open for the next pill, so the caller has to end the row with NewLine after
    // the last one, as frame does.
    ImGui::SameLine(0.0f, r(8));
    return pressed;
}

void indented_paragraph(std::string_view text, uint32_t c) {
    ImGui::Indent(r(16));
    paragraph(text, c);
    ImGui::Unindent(r(16));
}

}  // namespace

// Units are decimal, not powers of 1024: 1,800,000,000 bytes give "1.8 GB", 250,000 give "250 KB"
// and 1 gives "1 byte".
std::string human_size(uint64_t bytes) {
    char text[64];
    const double b = static_cast<double>(bytes);
    if (bytes >= 1'000'000'000)
        std::snprintf(text, sizeof text, "%.1f GB", b / 1e9);
    else if (bytes >= 1'000'000)
        std::snprintf(text, sizeof text, "%.0f MB", b / 1e6);
    else if (bytes < 1000)
        std::snprintf(text, sizeof text, bytes == 1 ? "%llu byte" : "%llu bytes", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(text, sizeof text, "%.0f KB", b / 1000.0);
    return text;
}

FileBrowser::FileBrowser(const fs::path& start) : FileBrowser(start, Options{}) {}

// options_ has to be set before open runs, since the listing consults its extensions and
// choosable. An empty start, or one that is not a folder, falls back to home.
FileBrowser::FileBrowser(const fs::path& start, Options options)
    : options_(std::move(options)), dialog_(std::make_shared<SystemDialog>()) {
    find_places();
    open(!start.empty() && is_folder(start) ? start : home());
}

// Without a usable HOME this is the working directory, or an empty path if even that cannot be
// read.
fs::path FileBrowser::home() {
    if (const char* value = std::getenv("HOME"); value && *value) return install::path_from_utf8(value);
    std::error_code error;
    return fs::current_path(error);
}

// With a known user, /media/<user> is both a root of its own and a child of /media. find_places
// relies on having the whole list to tell the two apart.
std::vector<fs::path> FileBrowser::volume_roots() {
    if (volume_roots_override) return *volume_roots_override;
    const std::string user = user_name();
    std::vector<fs::path> roots;
    if (!user.empty()) {
        roots.push_back(fs::path("/media") / user);
        roots.push_back(fs::path("/run/media") / user);
    }
    roots.emplace_back("/media");
    return roots;
}

// The two arguments treat nullopt differently: for the folder it means there is no data folder,
// for the roots it removes the override and brings back the real ones.
void FileBrowser::set_places_for_tests(std::optional<fs::path> folder, std::optional<std::vector<fs::path>> roots) {
    data_folder_override = std::move(folder);
    volume_roots_override = std::move(roots);
}

// Home is added unchecked, so there is at least one place; the other fixed folders appear when
// they exist. The places are gathered once, by the constructor, so a volume mounted later does not
// show up in this browser.
void FileBrowser::find_places() {
    places_.clear();
    const fs::path base = home();
    places_.push_back({"Home", base});
    for (const char* name : {"Downloads", "Desktop", "Documents"})
        if (is_folder(base / name)) places_.push_back({name, base / name});
    if (const auto folder = data_folder(); folder && is_folder(*folder)) places_.push_back({"Data folder", *folder});
    const std::vector<fs::path> roots = volume_roots();
    for (const fs::path& root : roots) {
        std::error_code error;
        fs::directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
        // A root that does not exist sets error at construction and the loop does not run. A
        // failed increment also ends it, keeping the volumes found so far.
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            const fs::path& path = it->path();
            // Skips a root met inside another root: /media/<user> is a container of volumes, not a
            // volume to offer.
            if (std::find(roots.begin(), roots.end(), path) != roots.end()) continue;
            std::error_code status_error;
            // The link test comes first because is_directory follows links and would accept a link
            // to a folder.
            if (it->is_symlink(status_error) || !it->is_directory(status_error)) continue;
            places_.push_back({install::path_to_utf8(path.filename()), path});
        }
    }
}

// The extension is compared in lower case with its dot, so "Game.ISO" matches ".iso". The entries
// of options_.extensions must be written that way to match.
bool FileBrowser::listed(const fs::path& file) const {
    const std::string extension = lower(install::path_to_utf8(file.extension()));
    return std::find(options_.extensions.begin(), options_.extensions.end(), extension) != options_.extensions.end();
}

// selection is taken by value because callers pass current_folder, which is overwritten below.
// target may also refer to current_folder, so it is read only before that assignment.
void FileBrowser::open(const fs::path& target, fs::path selection) {
    std::error_code error;
    fs::path folder = fs::absolute(target, error);
    if (error) folder = target;
    folder = folder.lexically_normal();
    // "/home/a/" has an empty filename, and its parent_path is "/home/a", so going up would seem
    // to do nothing. Dropping the slash also lets the path compare equal to a place. The root "/"
    // has no relative part and is kept.
    if (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();

    std::vector<Entry> found;
    uint64_t hidden = 0;
    error.clear();
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
    // A folder that fails to open still becomes the current one, with no entries and this message,
    // so the user sees where they are and can go up from there.
    if (error) {
        message_ = "This folder cannot be opened: " + error.message() + ".";
    } else {
        for (; it != fs::directory_iterator(); it.increment(error)) {
            const fs::path& path = it->path();
            const std::string name = install::path_to_utf8(path.filename());
            // Names starting with a dot are left out even when all files are shown, and do not add
            // to the hidden count.
            if (name.empty() || name[0] == '.') continue;
            std::error_code status_error;
            // Follows links, so a link to a folder is listed as a folder and a broken link is left
            // out.
            const fs::file_status status = fs::status(path, status_error);
            if (status_error) continue;
            if (fs::is_directory(status)) {
                // A pickable folder is returned as the result when pressed instead of being
                // opened, so choosable should accept just the folders that are an answer in
                // themselves.
                const bool pickable = options_.choosable ? options_.choosable(path) : false;
                found.push_back({path, name, true, pickable, 0});
            } else if (fs::is_regular_file(status)) {
                // With all files shown, a file of another type is listed with pickable off. That
                // affects how its row is drawn; frame still returns it when it is pressed.
                const bool matches = listed(path);
                if (!show_all_ && !matches) {
                    ++hidden;
                    continue;
                }
                const uint64_t size = fs::file_size(path, status_error);
                found.push_back({path, name, false, matches, status_error ? 0 : size});
            }
        }
        // An error while advancing ends the listing with what was read.
        message_.clear();
        // Folders come first, then names without regard to case. Names that differ only in case
        // compare equal, and their order is not fixed.
        std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
            if (a.is_folder != b.is_folder) return a.is_folder;
            return lower(a.name) < lower(b.name);
        });
    }
    current_folder = folder;
    entries_ = std::move(found);
    hidden_count_ = hidden;
    // Tells the next frame where to put the focus: on the entry with this path, or on the first
    // row when no selection was given. Just one of the two requests is active at a time.
    if (!selection.empty()) {
        select_ = std::move(selection);
        focus_first_ = false;
    } else {
        select_.reset();
        focus_first_ = true;
    }
}

// Files hidden by the filter are counted but not kept, so the folder has to be read again.
void FileBrowser::set_show_all(bool on) {
    show_all_ = on;
    open(current_folder);
}

// parent_path of "/" is "/" itself, hence the comparison; a path with no parent part gives an
// empty one.
bool FileBrowser::at_root() const {
    const fs::path parent = current_folder.parent_path();
    return parent.empty() || parent == current_folder;
}

// An error message replaces the rest. Otherwise the empty-folder text and the hidden count are
// joined, and one hidden file reads "1 other file is hidden".
std::string FileBrowser::note() const {
    if (!message_.empty()) return message_;
    std::string text;
    if (entries_.empty()) text = options_.empty_text;
    if (hidden_count_ > 0 && !show_all_) {
        if (!text.empty()) text += ' ';
        text += std::to_string(hidden_count_) + " other file" + (hidden_count_ == 1 ? " is" : "s are") +
                " hidden; only " + options_.listed_label + " are listed.";
    }
    return text;
}

// SDL may call this from another thread, so the result goes into the shared state under its mutex.
// A null list means an error, and an empty one means the user cancelled, which leaves the state
// untouched. SDL_GetError is kept per thread, so it must be read here and not in frame.
void FileBrowser::dialog_callback(void* user, const char* const* files, int) {
    auto* holder = static_cast<std::shared_ptr<SystemDialog>*>(user);
    {
        std::lock_guard lock((*holder)->mutex);
        if (!files)
            (*holder)->error = SDL_GetError();
        else if (files[0])
            (*holder)->picked = install::path_from_utf8(files[0]);
    }
    // Done after the lock's scope has closed: if the browser is already gone, this drops the last
    // reference and destroys the mutex, which must not be locked then.
    delete holder;
}

void FileBrowser::open_system_dialog() {
    host::Shell* shell = Layer::get().shell;
    SDL_Window* window = shell ? shell->window() : nullptr;
    if (!dialog_watch_) dialog_watch_ = std::make_unique<install::DialogStopWatch>(false);
    // The callback gets its own shared_ptr on the heap and deletes it, so the state outlives a
    // browser that is closed while the dialog is still open.
    auto* holder = new std::shared_ptr<SystemDialog>(dialog_);
    const std::string location = install::path_to_utf8(current_folder);
    if (!options_.choose_label.empty()) {
        SDL_ShowOpenFolderDialog(dialog_callback, holder, window, location.c_str(), false);
    } else {
        // Static because SDL needs the filters to stay valid until the callback runs, which can be
        // after this function has returned.
        static const SDL_DialogFileFilter filters[] = {{"Disc images (*.iso)", "iso"}, {"All files", "*"}};
        SDL_ShowOpenFileDialog(dialog_callback, holder, window, filters, 2, location.c_str(), false);
    }
}

// Going up is bound to Backspace, a keyboard key, so that hint is left out for a gamepad, which
// gets the button for showing all files instead.
std::vector<Hint> FileBrowser::leaving_hints(bool pad) const {
    std::vector<Hint> list{{Confirm, "Open"}};
    if (!pad && !at_root()) list.push_back({Erase, "Up a folder"});
    list.push_back({Back, "Back"});
    if (pad) list.push_back({North, "All files"});
    return list;
}

int FileBrowser::frame(bool back) {
    {
        // The lock covers just this exchange, so a dialog callback does not wait while the list is
        // drawn. Taking the path and resetting picked makes one choice count once.
        std::lock_guard lock(dialog_->mutex);
        if (dialog_->picked) {
            chosen = std::move(*dialog_->picked);
            dialog_->picked.reset();
            return 1;
        }
        if (!dialog_->error.empty()) {
            message_ = "The system file dialog could not be opened (" + dialog_->error + ").";
            dialog_->error.clear();
        }
    }
    const bool root = at_root();
    if (back && options_.back_leaves) return 2;
    // Backspace is ignored while a text field wants input, and holding it down goes up one folder,
    // not several.
    const bool up = ImGui::IsKeyPressed(ImGuiKey_Backspace, false) && !ImGui::GetIO().WantTextInput;
    // At the root, Back leaves the browser. Backspace does so too unless back_leaves is set, in
    // which case it does nothing there.
    if (back || (up && !(root && options_.back_leaves))) {
        if (root) return 2;
        // Passing the folder being left as the selection puts the focus on its row in the parent.
        open(current_folder.parent_path(), current_folder);
        return 0;
    }
    if (ImGui::IsKeyPressed(ImGuiKey_GamepadFaceUp, false)) {
        set_show_all(!show_all_);
    }
    // Dear ImGui also activates the focused item with the upper face button (its text-input
    // button): here that button only switches the files shown, it never opens or picks a row.
    const ImGuiKey activate = ImGui::GetIO().ConfigNavSwapGamepadButtons ? ImGuiKey_GamepadFaceRight : ImGuiKey_GamepadFaceDown;
    if (ImGui::IsKeyDown(ImGuiKey_GamepadFaceUp) && !ImGui::IsKeyDown(activate) && !ImGui::IsKeyDown(ImGuiKey_Enter) &&
        !ImGui::IsKeyDown(ImGuiKey_KeypadEnter)) {
        // Has to happen before any row is submitted, because items test these ids as they are
        // drawn. The fields belong to ImGui's internal context, hence imgui_internal.h.
        ImGuiContext& g = *ImGui::GetCurrentContext();
        g.NavActivateId = g.NavActivateDownId = g.NavActivatePressedId = 0;
        g.NavActivateFlags = ImGuiActivateFlags_None;
    }

    const float u = unit();
    std::optional<size_t> pressed_place;
    ImGui::Indent(r(8));
    for (size_t i = 0; i < places_.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        if (pill_button("##place", places_[i].label, current_folder == places_[i].path)) pressed_place = i;
        ImGui::PopID();
    }
    bool flip_all = pill_button("##all", show_all_ ? "Showing all files" : "Showing " + options_.only_label + " only",
                                false);
    bool system = false;
    if (!std::getenv("GAMESCOPE_WAYLAND_DISPLAY")) system = pill_button("##system", "System dialog\xE2\x80\xA6", false);
    ImGui::Unindent(r(8));
    ImGui::NewLine();
    ImGui::Dummy(ImVec2(0, std::round(u * 0.2f)));
    indented_paragraph(install::path_to_utf8(current_folder), colour::muted);
    ImGui::Dummy(ImVec2(0, std::round(u * 0.2f)));

    bool choose = false;
    bool parent = false;
    std::optional<size_t> pressed_entry;
    // NavFlattened lets keyboard and gamepad focus move between the pills above and this list as
    // if they were one window.
    ImGui::BeginChild("entries", ImVec2(0, 0), ImGuiChildFlags_NavFlattened);
    if (!options_.choose_label.empty()) {
        // The first row drawn takes the pending focus and clears the flag: the choose row if there
        // is one, else the parent row, else the first entry.
        if (focus_first_) {
            focus_next_row();
            focus_first_ = false;
        }
        choose = list_row("##choose", options_.choose_label, "", ListIcon::Folder, true);
    }
    if (!root) {
        if (focus_first_) {
            focus_next_row();
            focus_first_ = false;
        }
        parent = list_row("##parent", "Parent folder", "", ListIcon::ParentFolder, false);
    }
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry& entry = entries_[i];
        if ((select_ && *select_ == entry.path) || focus_first_) {
            focus_next_row();
            select_.reset();
            focus_first_ = false;
        }
        ImGui::PushID(static_cast<int>(i));
        const bool disc = !entry.is_folder && lower(install::path_to_utf8(entry.path.extension())) == ".iso";
        const ListIcon icon = entry.is_folder ? ListIcon::Folder : disc ? ListIcon::DiscImage : ListIcon::File;
        if (list_row("##entry", entry.name, entry.is_folder ? std::string() : human_size(entry.size), icon,
                     entry.pickable))
            pressed_entry = i;
        ImGui::PopID();
    }
    // Dropped even when no row matched, for example when the selected folder is hidden. Otherwise
    // the old request could pull the focus away in a later frame.
    select_.reset();
    focus_first_ = false;
    const std::string text = note();
    if (!text.empty()) {
        ImGui::Dummy(ImVec2(0, u * 0.3f));
        indented_paragraph(text, message_.empty() ? colour::muted : colour::warning);
    }
    touch_scroll();
    ImGui::EndChild();

    // The presses are handled here, after EndChild, because open replaces entries_, which the loop
    // above was reading, and a return inside the child would leave ImGui's window stack
    // unbalanced.
    if (flip_all) set_show_all(!show_all_);
    if (system) open_system_dialog();
    if (pressed_place) {
        open(places_[*pressed_place].path);
        return 0;
    }
    if (parent) {
        open(current_folder.parent_path(), current_folder);
        return 0;
    }
    if (choose) {
        chosen = current_folder;
        return 1;
    }
    if (pressed_entry) {
        // A copy, since open swaps out entries_ and a reference into it would dangle.
        const Entry entry = entries_[*pressed_entry];
        if (entry.is_folder && !entry.pickable) {
            open(entry.path);
            return 0;
        }
        chosen = entry.path;
        return 1;
    }
    return 0;
}

}  // namespace halvard::ui
