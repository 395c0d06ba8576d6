// Guest programs of the kernel's objects and of a run's end, run through SkeldaNative in a
// game folder made for each: the exit code, the guest's own lines as the PSP answers them,
// and, for the program that creates objects until refused, the host memory the run took.

#include <gtest/gtest.h>

#include "program_run.h"
#include "tests/support/guest_lines.h"

namespace app_test {
namespace {

struct KernelProgram {
    const char* name;
    const char* elf;
    int exit_code;
    std::string lines;               // every "[guest] " line of the run, in order
    std::string error_line = {};     // a line standard error must hold besides
    std::string dispatches = "200000";
};

RunResult run_kernel_program(const KernelProgram& c) {
    TempFolder root;
    const GameFolders folders = make_game_folders(root.path(), c.elf);
    return run_program(SKELDA_NATIVE, {folders.game.string()},
                       {{"SKELDA_DATA_DIR", folders.data.string()},
                        {"SKELDA_NO_RENDER", "1"},
                        {"SKELDA_GE_BACKEND", "null"},
                        {"SDL_AUDIO_DRIVER", "dummy"},
                        {"CORVANE_MAX_DISPATCHES", c.dispatches}});
}

const KernelProgram programs[] = {
    // The unended line comes out once, whole, before the runtime's error; nothing aborts.
    {"exit_after_fault", EXIT_AFTER_FAULT_ELF, 1,
     "[guest] this line of the guest has no line end and is printed at exit\n", "SkeldaNative error: "},
};

void PrintTo(const KernelProgram& c, std::ostream* out) { *out << c.name; }

class KernelProgramRun : public ::testing::TestWithParam<KernelProgram> {};

TEST_P(KernelProgramRun, PrintsWhatThePspAnswers) {
    const KernelProgram& c = GetParam();
    const RunResult run = run_kernel_program(c);
    const std::string shown = "\n--- stdout ---\n" + run.out + "--- stderr ---\n" + run.err;
    EXPECT_EQ(run.exit_code, c.exit_code) << shown;
    EXPECT_EQ(test_support::guest_lines(run.err), c.lines) << shown;
    if (!c.error_line.empty())
        EXPECT_NE(run.err.find(c.error_line), std::string::npos) << shown;
}

INSTANTIATE_TEST_SUITE_P(Programs, KernelProgramRun, ::testing::ValuesIn(programs),
                         [](const ::testing::TestParamInfo<KernelProgram>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace app_test
