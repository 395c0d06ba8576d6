/*
 * Finds the installed game's launch paths, running the setup first when it is asked for or nothing
 * is installed, and turns exit requests into restarts. Each pass of the loop in installed_game()
 * returns paths, gives up, or goes round again after a setup or a missing disc image. A fresh
 * setup therefore passes the same checks as an old one.
 */
#include "app/setup_steps.h"

#include <iostream>
#include <memory>
#include <string>
#include <system_error>

#include "kit/hle/hle_helpers.h"
#include "kit/install/command_line_install.h"
#include "kit/install/progress_lines.h"
#include "kit/install/restarts.h"
#include "kit/install/setup_driver.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/user_data.h"

namespace skelda_app {
namespace {

namespace install = halvard::install;

// The error_code overload keeps a failed lookup from throwing; such a path counts as missing, and
// so does a directory.
bool regular_file_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

std::string missing_disc_message(const install::Installation& installed) {
    const halvard::GameProfile& profile = halvard::game();
    const std::string disc = install::path_to_utf8(installed.disc_image);
    // A copied image is restored by setting up again; one used in place can also be put back, so
    // only that message offers both.
    if (installed.image_copied) {
        return std::string("The copy of the disc image ") + profile.title + " made is missing:\n" + disc +
               "\n\nSet up again to restore it (" + profile.app_name + " --install).";
    }
    return std::string("The disc image ") + profile.title + " was set up with is no longer at:\n" + disc +
           "\n\nPut it back there, or set up again to choose where it is now (" + profile.app_name +
           " --install).";
}

}  // namespace

int install_from_image(const Options& options) {
    // The caller must have checked that options.image holds a value.
    return install::install_from_command_line(*options.image, options.in_place, install::user_data_directory(),
                                              install::print_progress);
}

std::optional<LaunchPaths> installed_game(bool install_asked) {
    const halvard::GameProfile& profile = halvard::game();
    const std::filesystem::path data = install::user_data_directory();
    bool setup_wanted = install_asked;
    for (;;) {
        // Skipped when a setup is wanted, so that an interrupted one can be run again instead of
        // ending here.
        if (!setup_wanted) {
            // disc.iso and EBOOT.ELF may no longer be one pair: never run them.
            if (install::setup_interrupted(data)) {
                std::cerr << install::setup_interrupted_message << '\n';
                return std::nullopt;
            }
            if (const auto installed = install::find_installation(data)) {
                if (regular_file_exists(installed->disc_image)) {
                    return LaunchPaths{installed->executable, installed->disc_image,
                                       halvard::memory_stick_directory(data)};
                }
                if (!install::report_problem("Disc image not found", missing_disc_message(*installed), true)) {
                    return std::nullopt;
                }
                // Without this the next pass would find the same installation and report the same
                // missing image again.
                setup_wanted = true;
                continue;
            }
        }
        std::unique_ptr<install::InstallerUi> ui = install::make_installer_ui();
        if (!ui) {
            std::cerr << "No game data found in " << install::path_to_utf8(data) << ".\n"
                      << "Set up from your disc image of " << profile.short_title << " (" << profile.disc_id_dashed
                      << ") with:\n  " << profile.app_name << " --install /path/to/image.iso\n";
            return std::nullopt;
        }
        const bool installed = install::run_installer(*ui, data);
        ui.reset();  // the front end goes before the game starts
        if (!installed) return std::nullopt;
        setup_wanted = false;  // the new installation is found the usual way
    }
}

std::optional<int> restart_if_requested(char** argv) {
    // A setup request wins if both are set; it passes on only argv[0], while a plain restart gets
    // the whole argument list.
    if (install::setup_requested_on_exit()) return install::restart_for_setup(argv[0]);
    if (install::restart_requested_on_exit()) return install::restart(argv);
    return std::nullopt;
}

}  // namespace skelda_app
