// Guest programs of the kernel's objects and of a run's end, run through SkeldaNative in a
// game folder made for each: the exit code, the guest's own lines as the PSP answers them,
// and, for the program that creates objects until refused, the host memory the run took.

#include <gtest/gtest.h>

#include <sys/resource.h>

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
                        // The programs print virtual times, which real time must not move.
                        {"SKELDA_NO_BUSY_CLOCK", "1"},
                        {"SKELDA_GE_BACKEND", "null"},
                        {"SDL_AUDIO_DRIVER", "dummy"},
                        {"CORVANE_MAX_DISPATCHES", c.dispatches}});
}

std::string limit_lines(const char* kind, bool deletable = true) {
    std::string text = std::string("[guest] ") + kind + ": 4096 created, then 0x80020190\n";
    if (deletable)
        text += std::string("[guest] ") + kind + ": 0 deletes failed, then one more: 1\n";
    return text;
}

const KernelProgram programs[] = {
    // The unended line comes out once, whole, before the runtime's error; nothing aborts.
    {"exit_after_fault", EXIT_AFTER_FAULT_ELF, 1,
     "[guest] this line of the guest has no line end and is printed at exit\n", "SkeldaNative error: "},
    // A transfer that completed is the waiter's whatever follows: a delete, a cancel (which
    // counts no waiter), a release (which finds no thread waiting). A delete or a cancel
    // ends the waits at once: the better waiter runs first, the other is ready and keeps
    // its answer through a release. Every waiter gives back the time left of its 20 ms
    // wait, which main ends after 1 ms; one that a delete or a cancel ends moved 0 bytes.
    {"pipe_handover", PIPE_HANDOVER_ELF, 4,
     "[guest] delete: send 0x00000000, 8 bytes sent\n"
     "[guest] delete: delete 0x00000000\n"
     "[guest] delete: receiver 0x00000000, 8 bytes: ABCDEFGH, 19000 us left\n"
     "[guest] cancel: send 0x00000000, 8 bytes sent\n"
     "[guest] cancel: cancel 0x00000000, 0 sending, 0 receiving\n"
     "[guest] cancel: receiver 0x00000000, 8 bytes: ABCDEFGH, 19000 us left\n"
     "[guest] sender: send 0x00000000, 8 bytes sent\n"
     "[guest] sender: receive 0x00000000, 8 bytes: ABCDEFGH\n"
     "[guest] sender: delete 0x00000000\n"
     "[guest] sender: sender 0x00000000, 12 bytes sent, 19000 us left\n"
     "[guest] release: send 0x00000000, 8 bytes sent\n"
     "[guest] release: release 0x800201A6\n"
     "[guest] release: receiver 0x00000000, 8 bytes: ABCDEFGH, 19000 us left\n"
     "[guest] ends-delete: early 0x800201B5\n"
     "[guest] ends-delete: delete 0x00000000\n"
     "[guest] ends-delete: status 2, release 0x800201A6\n"
     "[guest] ends-delete: receiver 0x800201B5, 0 bytes: --------, 19000 us left\n"
     "[guest] ends-cancel: early 0x800201A9\n"
     "[guest] ends-cancel: cancel 0x00000000, 2 receiving\n"
     "[guest] ends-cancel: status 2, release 0x800201A6\n"
     "[guest] ends-cancel: receiver 0x800201A9, 0 bytes: --------, 19000 us left\n"
     "[guest] main: done\n"},
    // A freed piece or block is its waiter's at once; a cancel stands over a later delete;
    // a delete or a cancel ends the waits at once, as for the pipes. Each waiter gives back
    // the time left, however its wait ended.
    {"pool_handover", POOL_HANDOVER_ELF, 4,
     "[guest] vpl-delete: free 0x00000000, then delete 0x00000000\n"
     "[guest] vpl-delete: waiter 0x00000000, the freed piece: 1, 19000 us left\n"
     "[guest] vpl-cancel: free 0x00000000, then cancel 0x00000000 (0 waiting)\n"
     "[guest] vpl-cancel: waiter 0x00000000, the freed piece: 1, 19000 us left\n"
     "[guest] vpl-cancel-delete: cancel 0x00000000 (1 waiting), then delete 0x00000000\n"
     "[guest] vpl-cancel-delete: waiter 0x800201A9, the freed piece: 0, 19000 us left\n"
     "[guest] fpl-release: free 0x00000000, then release 0x800201A6\n"
     "[guest] fpl-release: waiter 0x00000000, the freed block: 1, 19000 us left\n"
     "[guest] vpl-ends-delete: early 0x800201B5\n"
     "[guest] vpl-ends-delete: delete 0x00000000\n"
     "[guest] vpl-ends-delete: status 2, release 0x800201A6\n"
     "[guest] vpl-ends-delete: waiter 0x800201B5, the freed piece: 0, 19000 us left\n"
     "[guest] vpl-ends-cancel: early 0x800201A9\n"
     "[guest] vpl-ends-cancel: cancel 0x00000000 (2 waiting)\n"
     "[guest] vpl-ends-cancel: status 2, release 0x800201A6\n"
     "[guest] vpl-ends-cancel: waiter 0x800201A9, the freed piece: 0, 19000 us left\n"
     "[guest] fpl-ends-delete: early 0x800201B5\n"
     "[guest] fpl-ends-delete: delete 0x00000000\n"
     "[guest] fpl-ends-delete: status 2, release 0x800201A6\n"
     "[guest] fpl-ends-delete: waiter 0x800201B5, the freed block: 0, 19000 us left\n"
     "[guest] fpl-ends-cancel: early 0x800201A9\n"
     "[guest] fpl-ends-cancel: cancel 0x00000000 (2 waiting)\n"
     "[guest] fpl-ends-cancel: status 2, release 0x800201A6\n"
     "[guest] fpl-ends-cancel: waiter 0x800201A9, the freed block: 0, 19000 us left\n"
     "[guest] main: done\n"},
    // Each kind refuses its 4097th live object with the kernel's out-of-memory error.
    {"object_limit", OBJECT_LIMIT_ELF, 4,
     limit_lines("semaphores") + limit_lines("event flags") + limit_lines("mutexes") + limit_lines("mailboxes") +
         limit_lines("message pipes") + limit_lines("callbacks") + limit_lines("virtual timers", false) +
         "[guest] main: done\n",
     "", "20000000"},
};

void PrintTo(const KernelProgram& c, std::ostream* out) { *out << c.name; }

class KernelProgramRun : public ::testing::TestWithParam<KernelProgram> {};

TEST_P(KernelProgramRun, PrintsWhatThePspAnswers) {
    const KernelProgram& c = GetParam();
    const RunResult run = run_kernel_program(c);
    const std::string shown = "\n--- stdout ---\n" + run.out + "--- stderr ---\n" + run.err;
    EXPECT_EQ(run.exit_code, c.exit_code) << shown;
    EXPECT_EQ(test_support::guest_lines(run.err), c.lines) << shown;
    if (!c.error_line.empty()) {
        EXPECT_NE(run.err.find(c.error_line), std::string::npos) << shown;
    }
    if (std::string_view(c.name) == "object_limit") {
        // Each test runs in its own process: the largest child it waited for is this run.
        rusage children{};
        ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &children), 0);
        EXPECT_LT(children.ru_maxrss, 64L * 1024) << "KiB at the peak" << shown;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, KernelProgramRun, ::testing::ValuesIn(programs),
                         [](const ::testing::TestParamInfo<KernelProgram>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace app_test
