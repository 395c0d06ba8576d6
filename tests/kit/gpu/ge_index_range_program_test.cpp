// The kit-built programs of tests/guest/ge_index_range, each run interpreted in a process of
// its own (this binary again, as a child) with the GE module over the null backend: ten
// draws whose indices lie ten million vertices apart cost no more memory than ten whose
// indices lie ten apart, because a draw decodes the vertices its indices name.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/modules/system_modules.h"
#include "kit/gpu/ge_module.h"
#include "kit/gpu/null_backend.h"
#include "kit/hle/hle_registrar.h"
#include "kit/hle/install_system.h"
#include "kit/hle/system_memory.h"
#include "kit/kernel/kernel.h"
#include "runtime/elf_image.h"
#include "runtime/interpreter.h"
#include "runtime/nid_registry.h"
#include "runtime/runtime.h"
#include "runtime/runtime_hooks.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

// Compares the peak memory of two guest programs by running this test binary again as a child
// process. The parent test calls run_measured once for each program, which passes the program's
// path in an environment variable and filters the child down to the one test that reads it. That
// child interprets the program and prints its stop reason and draw count, and the parent matches
// them as text along with the guest's own lines on stderr. A process apiece keeps one run's peak
// out of the other's figure.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kLoadBase = 0x08804000;
constexpr uint32_t kExitGameNid = 0x05572A5F;
constexpr const char* kProgramVariable = "SKELDA_TEST_INDEX_PROGRAM";

fs::path far_program() {
#ifdef SKELDA_GE_INDEX_RANGE_ELF
    return SKELDA_GE_INDEX_RANGE_ELF;
#else
    return {};
#endif
}

fs::path near_program() {
#ifdef SKELDA_GE_INDEX_NEAR_ELF
    return SKELDA_GE_INDEX_NEAR_ELF;
#else
    return {};
#endif
}

// The child: runs the program named by the variable and prints what it printed and drew.
TEST(GeIndexRangeChild, Run) {
    const char* program = std::getenv(kProgramVariable);
    ASSERT_NE(program, nullptr);
    halvard::reset_kernel_for_tests();
    halvard::reset_volatile_memory_for_tests();
    corvane::Runtime runtime(32 * 1024 * 1024);
    corvane::add_builtin_nid_table(runtime.nids());
    const corvane::Elf32Image image = corvane::Elf32Image::from_file(program);
    // The load base here and the one given to runtime_entry below have to be the same, or the run
    // would start where the program does not lie.
    image.load_and_relocate(runtime.memory, kLoadBase);
    testing::internal::CaptureStdout();
    halvard::install_system(runtime, image, halvard::ProfilePaths{}, skelda_app::system_modules());
    testing::internal::GetCapturedStdout();
    halvard::kernel().paced = false;
    // The backend is given the address of this stream, so the stream is declared first and
    // outlives it.
    std::ostringstream backend_lines;
    std::unique_ptr<halvard::gpu::GeBackend> backend = halvard::gpu::make_null_backend({}, &backend_lines);
    std::string error;
    ASSERT_TRUE(backend->initialize({}, error));
    halvard::gpu::GeModule module;
    module.backend = [&backend] { return backend.get(); };
    halvard::HleRegistrar registrar(runtime);
    halvard::gpu::register_ge(registrar, module);
    runtime.register_hle("LoadExecForUser", kExitGameNid,
                         [](corvane::Runtime& rt, corvane::AllegrexContext&) { rt.stop("guest exited"); });
    corvane::install_interpreter_services();
    runtime.run(image.runtime_entry(kLoadBase), 50'000'000);
    // The parent searches for these two lines as one string, so wording, order and line breaks
    // must match its check. A run that ends for another reason prints another stop text and fails
    // there.
    std::cout << "[child] stop=" << runtime.stop_reason() << "\n[child] draws=" << backend->draws_submitted()
              << std::endl;
    backend->shutdown();
}

// A failed spawn or wait leaves the defaults in place, exit code -1 and a peak of 0, and the
// parent's checks reject both.
struct Measured {
    int exit_code = -1;
    long peak_rss = 0;  // the child's own figure, as the system keeps it
    std::string out;
    std::string err;
};

Measured run_measured(const fs::path& program) {
    test_support::TempFolder folder;
    const std::string out_path = (folder.path() / "out.txt").string();
    const std::string err_path = (folder.path() / "err.txt").string();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kProgramVariable) + "=" + program.string());
    env.push_back("SKELDA_DATA_DIR=" + folder.path().string());
    // Pointers are taken once env has its last entry; a later push_back could move the strings and
    // leave these dangling.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    // Without the filter the child would run the parent test too and start children of its own.
    std::string filter = "--gtest_filter=GeIndexRangeChild.Run";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Output goes to files, not pipes, so a child that prints a lot cannot block on a full pipe
    // while the parent sits in wait4.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Measured m;
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()) == 0) {
        int status = 0;
        struct rusage usage {};
        // wait4 reports the usage of this one child. The total that getrusage keeps for children
        // holds the largest peak so far, which would let the first run hide the second.
        if (::wait4(pid, &status, 0, &usage) == pid) {
            // A child killed by a signal is given 128 plus the signal number, as shells do: signal
            // 11 becomes 139, which cannot pass for the expected 0.
            m.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            m.peak_rss = usage.ru_maxrss;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    m.out = test_support::read_text_file(out_path);
    m.err = test_support::read_text_file(err_path);
    return m;
}

TEST(GeIndexRange, IndicesFarApartCostNoMoreMemoryThanIndicesNear) {
#ifndef __linux__
    GTEST_SKIP() << "the child is found through /proc/self/exe";
#endif
    // An empty near path needs no test of its own, since exists answers false for it.
    if (far_program().empty() || !fs::exists(far_program()) || !fs::exists(near_program()))
        GTEST_SKIP() << "the guest programs ge_index_range and ge_index_near are not built (guest programs off)";
    const Measured near = run_measured(near_program());
    const Measured far = run_measured(far_program());
    for (const Measured* m : {&near, &far}) {
        EXPECT_EQ(m->exit_code, 0) << m->out << m->err;
        EXPECT_NE(m->out.find("[child] stop=guest exited\n[child] draws=10\n"), std::string::npos) << m->out;
        EXPECT_NE(m->err.find("[guest] ge_index: 10 draws, list 0x00000000, sync 0x00000000\n"), std::string::npos)
            << m->err;
    }
    // These two lines prove that the runs used different programs; the same ELF given twice would
    // make the memory comparison pass without meaning.
    EXPECT_NE(far.err.find("[guest] ge_index: indices 0, 10000000, 5\n"), std::string::npos) << far.err;
    EXPECT_NE(near.err.find("[guest] ge_index: indices 0, 10, 5\n"), std::string::npos) << near.err;
    // Ten million vertices decoded would take 400 MB; the two runs differ by three vertices.
    std::cout << "peak resident memory (the system's figure): indices near " << near.peak_rss << ", far "
              << far.peak_rss << std::endl;
    EXPECT_GT(near.peak_rss, 0);
    // The limit is relative, so the unit of the figure does not matter. If the near run peaked at
    // 60 MB, the far run would have to stay below 120 MB, which a decode of 400 MB would overshoot
    // by far.
    EXPECT_LT(far.peak_rss, 2 * near.peak_rss) << "peak resident memory, near " << near.peak_rss << ", far "
                                                << far.peak_rss;
}

}  // namespace
