#include "app/setup_steps.h"

#include <iostream>
#include <string>
#include <system_error>

#include "kit/hle/hle_helpers.h"
#include "kit/install/command_line_install.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/user_data.h"

namespace skelda_app {
namespace {

namespace install = halvard::install;

bool regular_file_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

std::string missing_disc_message(const install::Installation& installed) {
    const halvard::GameProfile& profile = halvard::game();
    const std::string disc = install::path_to_utf8(installed.disc_image);
    if (installed.image_copied) {
        return std::string("The copy of the disc image ") + profile.title + " made is missing:\n" + disc +
               "\n\nSet up again to restore it (" + profile.app_name + " --install).";
    }
    return std::string("The disc image ") + profile.title + " was set up with is no longer at:\n" + disc +
           "\n\nPut it back there, or set up again to choose where it is now (" + profile.app_name +
           " --install).";
}

// The setup screens and the dialog front end are not part of this build yet:
// the problem goes to the console and the player is not offered a setup.
bool report_problem(const std::string& title, const std::string& text, bool) {
    std::cerr << title << ": " << text << "\n";
    return false;
}

void print_progress(const std::string& stage, uint64_t done, uint64_t total) {
    static std::string last_stage;
    static uint64_t last_step = 0;
    const uint64_t percent = total == 0 ? 100 : done * 100 / total;
    if (stage == last_stage && percent / 5 == last_step) return;
    last_stage = stage;
    last_step = percent / 5;
    std::cout << stage << ": " << percent << "%";
    if (total > 1024 * 1024) {
        std::cout << " (" << install::megabytes_text(done) << " of " << install::megabytes_text(total) << ")";
    }
    std::cout << std::endl;
}

}  // namespace

int install_from_image(const Options& options) {
    return install::install_from_command_line(*options.image, options.in_place, install::user_data_directory(),
                                              print_progress);
}

std::optional<LaunchPaths> installed_game(bool install_asked) {
    const halvard::GameProfile& profile = halvard::game();
    const std::filesystem::path data = install::user_data_directory();
    bool setup_wanted = install_asked;
    for (;;) {
        if (!setup_wanted) {
            if (const auto installed = install::find_installation(data)) {
                if (regular_file_exists(installed->disc_image)) {
                    return LaunchPaths{installed->executable, installed->disc_image,
                                       halvard::memory_stick_directory(data)};
                }
                if (!report_problem("Disc image not found", missing_disc_message(*installed), true)) {
                    return std::nullopt;
                }
                setup_wanted = true;
                continue;
            }
        }
        // No setup interface can be made in this build.
        std::cerr << "No game data found in " << install::path_to_utf8(data) << ".\n"
                  << "Set up from your disc image of " << profile.short_title << " (" << profile.disc_id_dashed
                  << ") with:\n  " << profile.app_name << " --install /path/to/image.iso\n";
        return std::nullopt;
    }
}

std::optional<int> restart_if_requested(char**) { return std::nullopt; }

}  // namespace skelda_app
