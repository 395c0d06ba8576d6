#pragma once
// The in-window file browser: one folder at a time, sorted, with place buttons (home, the
// usual folders under it, the data folder, mounted volumes), a switch between matching
// files and every file, and a hand-over to the system's own file or folder dialog.
// Names from the disk are drawn as plain text, never as Dear ImGui labels or formats.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/install/dialog_stop_watch.h"
#include "kit/ui/widgets.h"

namespace halvard::ui {

// Decimal units: "999 bytes", "1 KB", "2 MB", "2.5 GB".
std::string human_size(uint64_t bytes);

class FileBrowser {
public:
    struct Options {
        std::vector<std::string> extensions{".iso"};
        std::string only_label = ".iso";
        std::string listed_label = ".iso images";
        std::string empty_text = "No folders or disc images here.";
        // Empty: the browser picks files; else it picks folders, with a first row of this label.
        std::string choose_label;
        std::function<bool(const std::filesystem::path&)> choosable;
        // Back leaves the browser from any folder (a screen that opened it from another one);
        // then Backspace alone goes up a folder. Otherwise back goes up, and leaves at a root.
        bool back_leaves = false;
    };

    struct Entry {
        std::filesystem::path path;
        std::string name;
        bool is_folder = false;
        bool pickable = false;
        uint64_t size = 0;
    };

    struct Place {
        std::string label;
        std::filesystem::path path;
    };

    // Shared with a system dialog that may answer on another thread, or after the browser is gone.
    struct SystemDialog {
        std::mutex mutex;
        std::optional<std::filesystem::path> picked;
        std::string error;
    };

    explicit FileBrowser(const std::filesystem::path& start);
    FileBrowser(const std::filesystem::path& start, Options options);

    static std::filesystem::path home();
    void find_places();
    void open(const std::filesystem::path& target, std::filesystem::path selection = {});
    bool listed(const std::filesystem::path& file) const;
    // 0 nothing picked, 1 `chosen` holds the pick, 2 the player backed out.
    int frame(bool back);
    // The footer's keys of a browser that back leaves, as they act in it.
    std::vector<Hint> leaving_hints(bool pad) const;

    // The system dialog's answer, as SDL hands it over (public for the tests).
    static void dialog_callback(void* user, const char* const* files, int filter);

    const std::vector<Entry>& entries() const { return entries_; }
    const std::vector<Place>& places() const { return places_; }
    const std::string& message() const { return message_; }
    uint64_t hidden_count() const { return hidden_count_; }
    bool show_all() const { return show_all_; }
    void set_show_all(bool on);
    // The note under the list: the empty text and the hidden-files note, or "".
    std::string note() const;
    const std::shared_ptr<SystemDialog>& dialog() const { return dialog_; }

    // Where the mounted volumes are looked for: /media/<user>, /run/media/<user>, /media.
    static std::vector<std::filesystem::path> volume_roots();
    // Tests only: the folder of the data folder's place, and the volume roots searched.
    static void set_places_for_tests(std::optional<std::filesystem::path> data_folder,
                                     std::optional<std::vector<std::filesystem::path>> volume_roots);

private:
    Options options_;

public:
    std::filesystem::path current_folder;
    std::filesystem::path chosen;

    bool at_root() const;

private:
    void open_system_dialog();

    std::vector<Entry> entries_;
    std::vector<Place> places_;
    std::string message_;
    bool show_all_ = false;
    uint64_t hidden_count_ = 0;
    std::optional<std::filesystem::path> select_;
    bool focus_first_ = false;
    std::shared_ptr<SystemDialog> dialog_;
    // From the first system dialog on: a stop signal ends the dialog's helper process, so no
    // chooser stays on the screen once the program has gone.
    std::unique_ptr<install::DialogStopWatch> dialog_watch_;
};

}  // namespace halvard::ui
