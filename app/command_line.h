#pragma once
// The game's command line: [game_dir], --install [image.iso [--in-place]],
// -h/--help. (--adhoc-server is looked at only as the first argument, before
// these options are read.)

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace skelda_app {

// A wrong command line; the text is the complaint, empty when help was asked for.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& complaint) : std::runtime_error(complaint) {}
};

struct Options {
    std::optional<std::filesystem::path> game_dir;
    bool install_asked = false;
    std::optional<std::filesystem::path> image;  // the positional argument after --install
    bool in_place = false;
};

// Reads every argument from argv[1] on. Throws UsageError.
Options parse_options(int argc, char** argv);

// The usage text, with the profile's program name.
std::string print_usage();

}  // namespace skelda_app
