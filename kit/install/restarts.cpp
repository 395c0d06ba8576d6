#include "kit/install/restarts.h"

#include "kit/settings/env.h"
#include "kit/settings/resource_paths.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

namespace halvard::install {
namespace {

bool restart_flag = false;
bool setup_flag = false;

void flush_output() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

// The running executable itself; argv[0] only when the system cannot tell.
// argv[0] is then run as a path (execv), so PATH never picks another program.
std::string program_path(const char* argv0) {
    try {
        const std::filesystem::path own = executable_path();
        if (!own.empty()) return own.string();
    } catch (const std::exception&) {
        // e.g. the executable was replaced or deleted since it started
    }
    return argv0 ? argv0 : "";
}

}  // namespace

void request_restart_on_exit() { restart_flag = true; }
bool restart_requested_on_exit() { return restart_flag; }
void request_setup_on_exit() { setup_flag = true; }
bool setup_requested_on_exit() { return setup_flag; }
void reset_exit_requests_for_tests() { restart_flag = setup_flag = false; }

int restart(char** argv) {
    flush_output();
    const std::string program = program_path(argv && argv[0] ? argv[0] : nullptr);
    if (!program.empty() && argv && argv[0]) execv(program.c_str(), argv);
    std::cerr << "Cannot restart " << program << "; start it again to load the imported save\n";
    return 1;
}

int restart_for_setup(const char* argv0) {
    flush_output();
    // The new process must not start the game folder the variable names.
    unsetenv(env_name("GAME_DIR").c_str());
    const std::string program = program_path(argv0);
    if (!program.empty()) {
        std::string name = argv0 && *argv0 ? argv0 : program;
        std::string install = "--install";
        char* arguments[] = {name.data(), install.data(), nullptr};
        execv(program.c_str(), arguments);
    }
    std::cerr << "Cannot restart " << program << " for the setup; start it with --install\n";
    return 1;
}

}  // namespace halvard::install
