/*
 * Holds the setup conversation with the player over whichever front end can be made, and loops
 * until an install succeeds, the player gives up or a stop is requested. The process-wide table of
 * window functions is consulted first, for the setup screens and for problem reports alike, and
 * the dialogs are the fallback.
 */
#include "kit/install/setup_driver.h"

#include "kit/install/dialog_front_end.h"
#include "kit/install/install_errors.h"
#include "runtime/stop_request.h"

#include <iostream>

namespace halvard::install {

WindowScreens& window_screens() {
    static WindowScreens screens;
    return screens;
}

std::unique_ptr<InstallerUi> make_installer_ui() {
    if (window_screens().make_setup_screens) {
        if (auto screens = window_screens().make_setup_screens()) return screens;
    }
    return make_dialog_ui();
}

bool run_installer(InstallerUi& ui, const std::filesystem::path& data_folder) {
    if (!ui.introduce(data_folder)) return false;
    for (;;) {
        const std::optional<std::filesystem::path> image = ui.choose_image();
        if (!image) {
            // A stop signal ends the setup here, without the welcome screen again.
            if (corvane::stop_request() != nullptr || !ui.introduce(data_folder)) return false;
            continue;
        }
        try {
            ImageInfo info;
            // The task fills info through a reference, and choose_storage then reads it, so the
            // check has to be over when run_task returns.
            ui.run_task("Checking the disc image", [&] { info = check_image(*image); });
            const std::optional<ImageStorage> storage = ui.choose_storage(*image, info, data_folder);
            if (!storage) {
                // A stop that closed the box ends the setup, without the file chooser again.
                if (corvane::stop_request() != nullptr) return false;
                continue;
            }
            ui.run_task("Setting up", [&] {
                install(*image, *storage, data_folder,
                        [&ui](const std::string& stage, uint64_t done, uint64_t total) {
                            ui.report_progress(stage, done, total);
                        });
            });
            ui.finished(data_folder);
            return true;
        } catch (const InstallCancelled&) {
            // Cancelling is not giving up: without a stop request the loop starts again at the
            // image chooser.
            std::cerr << "Setup: cancelled\n";
            if (corvane::stop_request() != nullptr) return false;
        } catch (const InstallError& error) {
            std::cerr << "Setup: " << error.what() << "\n";
            // An accepted retry also goes back to choosing an image, so the check and the storage
            // question are repeated.
            if (!ui.offer_retry(error.what())) return false;
        }
    }
}

bool report_problem(const std::string& title, const std::string& text, bool offer_setup) {
    std::cerr << title << ": " << text << "\n";
    if (corvane::stop_request() != nullptr) return false;
    const auto show_problem = window_screens().show_problem;
    // A missing function counts as 0, the answer for no window, so both cases reach the dialog.
    switch (show_problem ? show_problem(title, text, offer_setup) : 0) {
    case 1:
        return false;
    case 2:
        return true;
    default:
        return report_problem_in_dialog(title, text, offer_setup);
    }
}

}  // namespace halvard::install
