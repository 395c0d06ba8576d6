#pragma once
// The setup screens drawn in the window: the interface's front end of the setup. Each
// screen is modal and runs in the layer's loop; long steps run on a worker thread while a
// progress screen with a cancel button is drawn.

#include "kit/install/installer_ui.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace halvard::ui {

class SetupScreens : public install::InstallerUi {
public:
    bool introduce(const std::filesystem::path& data_folder) override;
    std::optional<std::filesystem::path> choose_image() override;
    std::optional<install::ImageStorage> choose_storage(const std::filesystem::path& image,
                                                        const install::ImageInfo& info,
                                                        const std::filesystem::path& data_folder) override;
    void run_task(const std::string& title, const std::function<void()>& work) override;
    void report_progress(const std::string& stage, uint64_t done, uint64_t total) override;
    bool offer_retry(const std::string& message) override;
    void finished(const std::filesystem::path& data_folder) override;

    bool cancel_requested() const { return cancel_requested_.load(); }

private:
    // A screen whose answer is "choose an image" or "quit": a dropped file answers the first
    // (and is kept for choose_image), Back the second. `body` draws the panel's content and
    // returns the button pair's answer (0 while none); `status` is the line under the panel.
    bool choose_or_quit(const char* id, const std::string& title, const std::string& status,
                        const std::function<int(bool first)>& body);

    std::optional<std::filesystem::path> pending_image_;
    std::filesystem::path data_folder_;
    std::mutex progress_lock_;
    std::string stage_text_;
    uint64_t done_ = 0;
    uint64_t total_ = 0;
    int64_t stage_start_ = 0;
    std::atomic<bool> cancel_requested_{false};
};

// The setup screens, or empty when the interface has no window to draw in.
std::unique_ptr<install::InstallerUi> make_setup_screens();
// The same without bringing the window up first (the layer must be attached).
std::unique_ptr<install::InstallerUi> make_setup_screens_on_layer();

// The bar's text: "%d%%" below a total of 1,000,000, else with the MB done and the total.
std::string progress_text(uint64_t done, uint64_t total);
// "About %d s left", or "" in a stage's first 2 s or below 2 % done.
std::string estimate_text(double fraction, double stage_seconds);
// "Not enough free space" when the message speaks of free space, else "This file can't be used".
std::string error_title(const std::string& message);

}  // namespace halvard::ui
