/*
 * Turns the arguments into an Options value, or throws UsageError at the first one that does not
 * fit. The loop sorts options from positional arguments, and the checks after it reject
 * combinations that depend on the whole line. run_program catches the error and prints the usage
 * text, with the complaint before it when there is one.
 */
#include "app/command_line.h"

#include <string_view>

#include "kit/settings/game_profile.h"
#include "kit/settings/user_data.h"

namespace skelda_app {

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // Thrown at once, so later arguments go unread; a mistake earlier on the line is still
        // reported instead of the help.
        if (argument == "-h" || argument == "--help") throw UsageError("");
        if (argument == "--install") {
            options.install_asked = true;
        } else if (argument == "--in-place") {
            // Accepted before or after --install, since the image it needs is only checked once
            // the loop is done.
            options.in_place = true;
        } else if (!argument.empty() && argument.front() == '-') {
            // --adhoc-server and --replay end up here too unless they come first, where they are
            // handled before this parser runs.
            throw UsageError("unknown option " + std::string(argument));
        } else if (options.install_asked) {
            if (options.image) throw UsageError("unexpected argument " + std::string(argument));
            options.image = halvard::install::path_from_utf8(std::string(argument));
        } else {
            if (options.game_dir) throw UsageError("unexpected argument " + std::string(argument));
            options.game_dir = std::filesystem::path(std::string(argument));
        }
    }
    // An image is stored only once --install was seen, so this one test covers both missing parts.
    if (options.in_place && !options.image) throw UsageError("--in-place needs --install image.iso");
    if (options.install_asked && options.game_dir) throw UsageError("--install does not take a game_dir");
    return options;
}

std::string print_usage() {
    const std::string app = halvard::game().app_name;
    return "usage: " + app + " [game_dir]\n       " + app + " --install [image.iso [--in-place]]\n       " + app +
           " --adhoc-server [port]\n       " + app + " --replay FILE.gerec [options]\n"
           "  game_dir        play from a directory holding EBOOT.ELF, disc.iso and ms0/\n"
           "  --install       run the setup again on screen, then play\n"
           "  --install image set up from image.iso without the setup screens, then exit\n"
           "  --in-place      use the image where it is instead of copying it\n"
           "  --adhoc-server  run only the ad hoc server that Network > Host a session\n"
           "                  starts, on TCP port (default 27312) and the next one up,\n"
           "                  announced on the local network, until Ctrl+C\n"
           "  --replay        replay a GE recording; " + app + " --replay --help lists its options\n"
           "Environment variables: docs/environment.md; settings.ini keys: docs/settings.md;\n"
           "input scripts: docs/input-script.md (in the source tree)\n";
}

}  // namespace skelda_app
