// The kit-built program of tests/guest/hostile_calls, installed as a game would be and run
// interpreted: pointers outside guest memory are answered with error codes, not by ending
// the run, and a semaphore waiter behind one that timed out is served at once.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "hle_fixture.h"
#include "app/modules/system_modules.h"
#include "kit/hle/install_system.h"
#include "kit/hle/msg_pipes.h"
#include "kit/hle/mutexes.h"
#include "kit/hle/pools.h"
#include "kit/hle/system_memory.h"
#include "runtime/elf_image.h"
#include "runtime/interpreter.h"
#include "runtime/nid_registry.h"

namespace hle_test {
namespace {

constexpr uint32_t load_base = 0x08804000;
constexpr uint32_t exit_game_nid = 0x05572A5F;

// Without the build's definition the path is empty, which the test takes, like a path to no file,
// as a reason to skip.
std::filesystem::path program_path() {
#ifdef SKELDA_HOSTILE_CALLS_ELF
    return SKELDA_HOSTILE_CALLS_ELF;
#else
    return {};
#endif
}

// These states outlive a single runtime, so they are cleared before the run and again after it for
// the tests that follow in the same process.
void reset_everything() {
    clear_runtime_hooks();
    halvard::reset_kernel_for_tests();
    halvard::reset_volatile_memory_for_tests();
    halvard::reset_msg_pipes_for_tests();
    halvard::reset_pools_for_tests();
    halvard::reset_lightweight_mutexes_for_tests();
}

TEST(HostileCallsProgram, BadPointersAnswerErrorsAndWaitersBehindALeaverAreServed) {
    const std::filesystem::path path = program_path();
    if (path.empty() || !std::filesystem::exists(path))
        GTEST_SKIP() << "the guest program hostile_calls is not built (guest programs off)";
    use_test_data_folder();
    reset_everything();
    corvane::Runtime runtime(ram_size);
    corvane::add_builtin_nid_table(runtime.nids());
    const corvane::Elf32Image image = corvane::Elf32Image::from_file(path);
    image.load_and_relocate(runtime.memory, load_base);
    corvane::install_interpreter_services();
    // What the installation prints is caught and thrown away; the test judges the run by stderr
    // and the stop reason.
    testing::internal::CaptureStdout();
    halvard::install_system(runtime, image, halvard::ProfilePaths{}, skelda_app::system_modules());
    testing::internal::GetCapturedStdout();
    halvard::kernel().paced = false;
    // Registered after the installation, so the guest's exit stops the run with a reason the test
    // can check. A run that used up its limit of 50,000,000 instead would not end with "guest
    // exited".
    runtime.register_hle("LoadExecForUser", exit_game_nid,
                         [](corvane::Runtime& rt, corvane::AllegrexContext&) { rt.stop("guest exited"); });
    testing::internal::CaptureStderr();
    runtime.run(image.runtime_entry(load_base), 50'000'000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(runtime.stop_reason(), "guest exited");

    std::vector<std::string> lines;
    std::istringstream in(err);
    // The rfind at position 0 tests for a prefix. Other lines on the same stream are left out of
    // the comparison, but the whole text is printed if it fails.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("[guest] ", 0) == 0)
            lines.push_back(line);
    // Order counts as well as content: modest is served at once and its line stands before
    // greedy's, which ends with an error code.
    const std::vector<std::string> expected = {
        "[guest] start wrapped length: 0x800200D3",
        "[guest] start past memory: 0x800200D3",
        "[guest] start larger than stack: 0x800200D3",
        "[guest] start fitting: 0x00000000",
        "[guest] thread saw 9 bytes",
        "[guest] dmac to null: 0x80000103",
        "[guest] dmac from null: 0x80000103",
        "[guest] dmac past memory: 0x80000103",
        "[guest] dmac: 0x00000000 a",
        "[guest] time outside memory: 0",
        "[guest] modest: 0x00000000 served at once",
        "[guest] greedy: 0x800201A8",
        "[guest] main: done",
    };
    EXPECT_EQ(lines, expected) << err;
    reset_everything();
}

}  // namespace
}  // namespace hle_test
