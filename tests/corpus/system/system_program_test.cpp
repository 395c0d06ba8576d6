// The guest programs of the thread manager and the synchronisation objects,
// installed through the guest OS and run translated: they print the same lines
// as under the interpreter, and none of their code is interpreted.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/modules/system_modules.h"
#include "kit/hle/install_system.h"
#include "kit/hle/msg_pipes.h"
#include "kit/hle/mutexes.h"
#include "kit/hle/pools.h"
#include "kit/hle/system_memory.h"
#include "kit/kernel/kernel.h"
#include "runtime/elf_image.h"
#include "runtime/interpreter.h"
#include "runtime/nid_registry.h"
#include "runtime/runtime_hooks.h"
#include "system_corpus_sync_exchange/corpus.h"
#include "system_corpus_threads_wakeup/corpus.h"

namespace {

// Runs each guest program twice in one process, first with no corpus registered and then with its
// translated one, and compares what the two runs print. A run loads the image, installs the guest
// OS, executes until the guest exits and returns its stop reason, its lines and the number of
// interpreter entries. That number shows which way the code ran: above zero in the first run, zero
// in the second. Hooks and kernel objects outlive a runtime, so they are reset around each run.
constexpr uint32_t kLoadBase = 0x08804000;
constexpr uint32_t kExitGameNid = 0x05572A5F;

using RegisterCorpus = void (*)(corvane::CorpusRuntime&);

// Also empties the interpreter services, so a run has to install them again after calling this.
void reset_everything() {
    corvane::set_runtime_missing_function_hook(nullptr);
    corvane::set_runtime_unsupported_hook(nullptr);
    corvane::set_runtime_starvation_hook(nullptr, 0);
    corvane::set_interpreter_services({});
    halvard::reset_kernel_for_tests();
    halvard::reset_volatile_memory_for_tests();
    halvard::reset_msg_pipes_for_tests();
    halvard::reset_pools_for_tests();
    halvard::reset_lightweight_mutexes_for_tests();
}

struct SystemRun {
    std::string stop_reason;
    std::vector<std::string> lines;  // the program's own "[guest] " lines
    // Interpreter entries counted during the guest's run alone, since the counters are reset just
    // before it.
    uint64_t interpreted = 0;
};

// One run as the start-up makes it: load, the corpus (if any), the guest OS.
SystemRun run_program(const char* path, RegisterCorpus register_corpus) {
    static const std::string data = testing::TempDir() + "corpus-system-data";
    ::setenv("SKELDA_DATA_DIR", data.c_str(), 1);
    reset_everything();
    SystemRun out;
    {
        // The runtime lives in this inner block so that it is destroyed before the final reset;
        // the result is declared outside to survive it.
        corvane::Runtime runtime(0x2000000);
        corvane::add_builtin_nid_table(runtime.nids());
        const corvane::Elf32Image image = corvane::Elf32Image::from_file(path);
        image.load_and_relocate(runtime.memory, kLoadBase);
        // With a null pointer nothing is registered, and the program's code is left to the
        // interpreter.
        if (register_corpus != nullptr)
            register_corpus(runtime);
        corvane::install_interpreter_services();
        // Captured and discarded, which keeps the installation's output out of the test log.
        testing::internal::CaptureStdout();
        halvard::install_system(runtime, image, halvard::ProfilePaths{}, skelda_app::system_modules());
        testing::internal::GetCapturedStdout();
        halvard::kernel().paced = false;
        // Turns the guest's exit into a stop with a fixed reason, so the test can tell a finished
        // program from one that stopped for another cause.
        runtime.register_hle("LoadExecForUser", kExitGameNid,
                             [](corvane::Runtime& rt, corvane::AllegrexContext&) { rt.stop("guest exited"); });
        corvane::reset_interpreter_stats();
        testing::internal::CaptureStderr();
        runtime.run(image.runtime_entry(kLoadBase), 50'000'000);
        const std::string err = testing::internal::GetCapturedStderr();
        out.stop_reason = runtime.stop_reason();
        out.interpreted = corvane::interpreter_stats().entries;
        // Searching backwards from position 0 matches only a line that starts with the prefix;
        // other stderr output is dropped and cannot upset the comparison.
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("[guest] ", 0) == 0)
                out.lines.push_back(line);
    }
    reset_everything();
    return out;
}

struct ProgramCase {
    const char* name;
    const char* path;
    RegisterCorpus register_corpus;
    // The expected number of lines, without which two runs that both printed nothing would count
    // as equal.
    size_t lines;
};

class SystemProgram : public testing::TestWithParam<ProgramCase> {};

TEST_P(SystemProgram, PrintsTheSameLinesTranslatedAsInterpreted) {
    const ProgramCase& c = GetParam();
    const SystemRun interpreted = run_program(c.path, nullptr);
    const SystemRun translated = run_program(c.path, c.register_corpus);
    EXPECT_EQ(interpreted.stop_reason, "guest exited");
    EXPECT_EQ(translated.stop_reason, "guest exited");
    EXPECT_EQ(interpreted.lines.size(), c.lines);
    EXPECT_EQ(translated.lines, interpreted.lines);
    EXPECT_GT(interpreted.interpreted, 0u);
    EXPECT_EQ(translated.interpreted, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, SystemProgram,
    testing::Values(ProgramCase{"threads_wakeup", SYSTEM_PROGRAM_threads_wakeup,
                                corvane::system_threads_wakeup::register_generated_functions, 7},
                    ProgramCase{"sync_exchange", SYSTEM_PROGRAM_sync_exchange,
                                corvane::system_sync_exchange::register_generated_functions, 11}),
    [](const testing::TestParamInfo<ProgramCase>& info) { return std::string(info.param.name); });

}  // namespace
