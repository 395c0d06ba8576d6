// The first start (RESTART_PROBE_STARTED unset) makes the restart that its
// first argument names; the restarted process prints its arguments and
// SKELDA_GAME_DIR and ends with 0.
//   again             restart(argv)
//   for-setup         restart_for_setup(argv[0])
//   deleted-again     removes its own file first, then restart(argv)
//   deleted-for-setup likewise with restart_for_setup

#include "kit/install/restarts.h"
#include "kit/settings/resource_paths.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (std::getenv("RESTART_PROBE_STARTED")) {
        for (int i = 0; i < argc; ++i) std::printf("argument: %s\n", argv[i]);
        const char* game_dir = std::getenv("SKELDA_GAME_DIR");
        std::printf("game dir: %s\n", game_dir ? game_dir : "<unset>");
        return 0;
    }
    setenv("RESTART_PROBE_STARTED", "1", 1);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode.rfind("deleted-", 0) == 0) unlink(halvard::executable_path().c_str());
    if (mode == "again" || mode == "deleted-again") return halvard::install::restart(argv);
    if (mode == "for-setup" || mode == "deleted-for-setup") return halvard::install::restart_for_setup(argv[0]);
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
