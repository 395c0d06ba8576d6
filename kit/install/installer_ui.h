#pragma once
// The setup's user interface, whatever shows it: the setup screens drawn in
// the window or the system dialogs. The setup driver fixes the order of the
// calls and what each answer means; a front end only decides how it looks.

#include "kit/install/disc_checks.h"
#include "kit/install/installation.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace halvard::install {

class InstallerUi {
public:
    virtual ~InstallerUi() = default;

    // First screen: what the setup will do. False when the player quits.
    virtual bool introduce(const std::filesystem::path& data_folder) = 0;
    // The chosen image; none when the player cancelled or the choice failed.
    virtual std::optional<std::filesystem::path> choose_image() = 0;
    // Copy or use in place; none to go back to the choice of image.
    virtual std::optional<ImageStorage> choose_storage(const std::filesystem::path& image, const ImageInfo& info,
                                                       const std::filesystem::path& data_folder) = 0;
    // Runs the work to its end while showing the title; passes on its exceptions.
    // This one runs it at once on the calling thread.
    virtual void run_task(const std::string& title, const std::function<void()>& work);
    // Progress of the running work; may throw InstallCancelled.
    virtual void report_progress(const std::string& stage, uint64_t done, uint64_t total) = 0;
    // Shows a failure; true when the player wants to choose another image.
    virtual bool offer_retry(const std::string& message) = 0;
    // Setup complete; the game starts next.
    virtual void finished(const std::filesystem::path& data_folder) = 0;
};

}  // namespace halvard::install
