/*
 * Loads a guest program into a new runtime, installs the system around it, interprets it and hands
 * back why it stopped and what it wrote to standard error. The kernel and the module tables are
 * process-wide, so they are emptied before the run and again after it. The result holds copies and
 * outlives the runtime. A caller checks the stop reason first, then the guest's lines.
 */
#pragma once
// A kit-built guest program installed as a game would be, with the whole system's
// modules, and run under the interpreter until it calls sceKernelExitGame.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/modules/system_modules.h"
#include "hle_fixture.h"
#include "kit/hle/install_system.h"
#include "kit/hle/msg_pipes.h"
#include "kit/hle/mutexes.h"
#include "kit/hle/pools.h"
#include "kit/hle/system_memory.h"
#include "runtime/elf_image.h"
#include "runtime/interpreter.h"
#include "runtime/nid_registry.h"

namespace hle_test {

// The kernel reset is followed by one for each module that keeps a table of its own; a new table
// of that kind needs its reset added here.
inline void reset_whole_system() {
    clear_runtime_hooks();
    halvard::reset_kernel_for_tests();
    halvard::reset_volatile_memory_for_tests();
    halvard::reset_msg_pipes_for_tests();
    halvard::reset_pools_for_tests();
    halvard::reset_lightweight_mutexes_for_tests();
}

struct InterpretedRun {
    std::string stop_reason;
    std::string err;                  // the run's standard error
    std::vector<std::string> guest;   // its "[guest] " lines
};

inline InterpretedRun run_interpreted(const std::filesystem::path& path) {
    constexpr uint32_t load_base = 0x08804000;
    constexpr uint32_t exit_game_nid = 0x05572A5F;
    use_test_data_folder();
    reset_whole_system();
    InterpretedRun run;
    {
        // The inner scope destroys the runtime before the final reset below.
        corvane::Runtime runtime(ram_size);
        corvane::add_builtin_nid_table(runtime.nids());
        const corvane::Elf32Image image = corvane::Elf32Image::from_file(path);
        image.load_and_relocate(runtime.memory, load_base);
        corvane::install_interpreter_services();
        // The installation's report is captured merely to keep it out of the test log.
        testing::internal::CaptureStdout();
        halvard::install_system(runtime, image, halvard::ProfilePaths{}, skelda_app::system_modules());
        testing::internal::GetCapturedStdout();
        halvard::kernel().paced = false;
        // Registered after the installation, so that this handler and not the system's own answers
        // the guest's exit.
        runtime.register_hle("LoadExecForUser", exit_game_nid,
                             [](corvane::Runtime& rt, corvane::AllegrexContext&) { rt.stop("guest exited"); });
        testing::internal::CaptureStderr();
        runtime.run(image.runtime_entry(load_base), 50'000'000);
        run.err = testing::internal::GetCapturedStderr();
        run.stop_reason = runtime.stop_reason();
    }
    std::istringstream in(run.err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("[guest] ", 0) == 0)
            run.guest.push_back(line);
    reset_whole_system();
    return run;
}

}  // namespace hle_test
