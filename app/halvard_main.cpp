#include "app/halvard_main.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/adhoc_server_mode.h"
#include "app/command_line.h"
#include "app/corpus_choice.h"
#include "app/dispatch_limit.h"
#include "app/launch_paths.h"
#include "app/modules/system_modules.h"
#include "app/setup_steps.h"
#include "kit/adhoc/adhoc_hosting.h"
#include "kit/audio/sdl_warm_up.h"
#include "kit/gpu/ge_state.h"
#include "kit/hle/guest_output.h"
#include "kit/hle/install_system.h"
#include "kit/install/dialog_stop_watch.h"
#include "kit/host/media_bringup.h"
#include "kit/kernel/kernel.h"
#include "kit/settings/env.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/user_data.h"
#include "runtime/elf_image.h"
#include "runtime/error.h"
#include "runtime/read_regular_file.h"
#include "runtime/interpreter.h"
#include "runtime/nid_registry.h"
#include "runtime/runtime.h"
#include "runtime/sha256.h"
#include "runtime/stop_request.h"

namespace skelda_app {
namespace {

using halvard::game;

// Exit codes of the run (see halvard_main.h).
constexpr int exit_done = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
constexpr int exit_no_code = 3;
constexpr int exit_stopped = 4;

constexpr size_t histogram_rows = 25;

// The last line of a stop that came before the game ran (in the setup or the problem report).
void report_stop_before_play(const char* reason) {
    std::cout << "Stopped: " << reason << "\n";
    std::cout.flush();
}

// For a stop that a system dialog holds on the main thread: nothing of the setup is half
// done while a dialog waits, so ending the process here loses nothing.
[[noreturn]] void leave_stopped_from_a_dialog(const char* reason) {
    report_stop_before_play(reason);
    std::cerr.flush();
    std::_Exit(exit_stopped);
}

std::optional<LaunchPaths> find_game(const Options& options) {
    if (options.game_dir) return paths_for_game_dir(*options.game_dir);
    // Before install_asked: a restart into the setup removes the variable.
    const char* game_dir = halvard::env("GAME_DIR");
    if (game_dir != nullptr && game_dir[0] != '\0') return paths_for_game_dir(game_dir);
    return installed_game(options.install_asked);
}

int play(const LaunchPaths& paths, char** argv) {
    // Loads what SDL will open while the executable, the runtime and the modules come up.
    halvard::audio::warm_up_sdl_libraries();
    const halvard::GameProfile& profile = game();
    {
        // Opened without waiting: a FIFO there is refused, never waited on.
        corvane::RegularFileReader executable;
        if (!executable.open(paths.executable)) {
            if (executable.missing())
                throw corvane::Error("Missing " + paths.executable.string() + " (set the game up with " +
                                     profile.app_name + " --install /path/to/image.iso)");
            throw corvane::Error("Cannot use " + paths.executable.string() + ": " + executable.why());
        }
    }

    const std::string digest = corvane::sha256_file(paths.executable);
    const halvard::ProfileVariant* variant = halvard::find_variant(digest);
    const bool known = halvard::is_known_executable(digest);
    halvard::set_active_variant(variant);
    if (known && variant != nullptr) {
        std::cout << "Edition:    " << variant->edition << "\n";
    } else if (!known) {
        std::cerr << "warning: " << paths.executable.string() << " (SHA-256 " << digest
                  << ") is not an executable this build knows; it runs under the interpreter, without recompiled "
                     "code\n";
    }

    const corvane::Elf32Image image = corvane::Elf32Image::from_file(paths.executable);
    if (image.required_ram_size(profile.load_base) > profile.ram_size) {
        throw corvane::Error("The executable needs more than the " + std::to_string(profile.ram_size / 1048576) +
                             " MiB of guest memory this profile declares");
    }

    corvane::Runtime runtime(profile.ram_size);
    corvane::add_builtin_nid_table(runtime.nid_registry);
    image.load_and_relocate(runtime.memory, profile.load_base);
    register_translated_code(runtime, known, variant, digest);
    // Counted before the guest OS: the kernel's host functions and the runtime's
    // own import stubs register as functions too, and are no translated code.
    const size_t functions = runtime.function_count();
    corvane::install_interpreter_services();
    halvard::install_system(runtime, image, halvard::ProfilePaths{paths.disc_image, paths.memory_stick},
                            skelda_app::system_modules());

    const uint32_t entry = image.runtime_entry(profile.load_base);
    std::cout << profile.app_name << " PSP bootstrap\n"
              << "Executable: " << paths.executable.string() << "\n"
              << "SHA-256:    " << digest << "\n"
              << "Disc image: " << (paths.disc_image.empty() ? std::string("<none>") : paths.disc_image.string())
              << "\n"
              << "Entry:      " << corvane::hex32(entry) << "\n"
              << "Functions:  " << functions << "\n";
    if (functions == 0) {
        if (!corvane::interpreter_fallback_enabled()) {
            std::cout << "No recompiled code is linked, and the interpreter is off (CORVANE_NO_INTERPRETER). "
                         "Generate the corpus and rebuild.\n";
            return exit_no_code;
        }
        std::cout << "No recompiled code is linked; running under the interpreter.\n";
    }

    const uint64_t limit = dispatch_limit_from_environment();
    std::cout.flush();
    runtime.run(entry, limit);
    halvard::flush_guest_output();

    const std::string reason = runtime.stop_reason();
    std::cout << "Runtime stopped: " << reason << "\n";
    halvard::adhoc_shutdown();
    if (const auto restarted = restart_if_requested(argv)) return *restarted;
    std::cout << halvard::kernel().describe_threads() << "\n";
    std::cout.flush();
    runtime.report_hle_histogram(histogram_rows);
    halvard::gpu::GeState::report_ignored_commands();
    halvard::shutdown_media();
    std::cout.flush();
    return reason.empty() ? exit_done : exit_stopped;
}

int run_program(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--adhoc-server") return run_adhoc_server(argc, argv);

    Options options;
    try {
        options = parse_options(argc, argv);
    } catch (const UsageError& error) {
        if (error.what()[0] == '\0') {
            std::cout << print_usage();
            return exit_done;
        }
        std::cerr << game().app_name << ": " << error.what() << "\n" << print_usage();
        return exit_usage;
    }

    if (options.image) return install_from_image(options);

    // From here on Ctrl+C asks for a stop: one that comes in the setup's screens or while the
    // system is still being brought up (a window, the GPU, the sound device can take a while)
    // ends the setup or the run the orderly way.
    corvane::install_stop_signal_handlers();
    halvard::install::set_stop_exit(leave_stopped_from_a_dialog);
    const std::optional<LaunchPaths> paths = find_game(options);
    if (const char* reason = corvane::stop_request()) {
        report_stop_before_play(reason);
        return exit_stopped;
    }
    if (!paths) return exit_failure;
    return play(*paths, argv);
}

}  // namespace
}  // namespace skelda_app

int halvard_main(int argc, char** argv) {
    try {
        return skelda_app::run_program(argc, argv);
    } catch (const std::exception& error) {
        // As at the end of a run: what the guest printed first, and the media torn down
        // while what they use still exists, not among the static objects at exit.
        halvard::flush_guest_output();
        halvard::adhoc_shutdown();
        halvard::shutdown_media();
        std::cout.flush();
        std::cerr << halvard::game().app_name << " error: " << error.what() << "\n";
        return skelda_app::exit_failure;
    }
}
