// The file IO guest program of tests/guest/io_hello end to end: through the
// kernel and the file IO module, interpreted and translated; and through the
// real SkeldaNative on a game folder made of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "iso_test_files.h"
#include "kit/hle/hle_registrar.h"
#include "kit/hle/system_memory.h"
#include "kit/hle/thread_manager.h"
#include "kit/io/io_module.h"
#include "kit/kernel/kernel.h"
#include "runtime/elf_image.h"
#include "runtime/interpreter.h"
#include "runtime/nid_registry.h"
#include "runtime/runtime.h"
#include "runtime/runtime_hooks.h"
#include "tests/support/child_process.h"
#include "tests/support/guest_lines.h"
#include "tests/support/guest_runtime_test.h"

#ifdef IO_HELLO_TRANSLATED
#include "corpus_io_hello/corpus.h"
#endif

namespace {

namespace fs = std::filesystem;

// Runs whole guest programs and compares what they print, and the files they leave, with fixed
// expectations. In-process runs go through run_io_program, which resets the shared state, loads
// the program, registers the modules, runs it to its exit and returns the results. The
// SkeldaNative test instead starts a child process on a game folder put together on disk. Build
// macros decide which of the translated, rename and SkeldaNative parts are compiled in.
constexpr uint32_t load_base = 0x08804000;
// The exit handler stops the runtime with this text, so finding it in stop_reason shows that the
// guest reached its own exit and did not stop for another cause.
constexpr const char* exit_reason = "guest called sceKernelExitGame";

// What the program prints on descriptor 1, line for line.
const std::string expected_output =
    "[guest] io_hello: disc says Hello from the io_hello disc.\n"
    "[guest] io_hello: file is bytes long: 30\n"
    "[guest] io_hello: async read started: 0\n"
    "[guest] io_hello: async read waited: 0\n"
    "[guest] io_hello: async read result, low word: 4\n"
    "[guest] io_hello: async read result, high word: 0\n"
    "[guest] io_hello: async read gave from\n"
    "[guest] io_hello: reading at the end: 0\n"
    "[guest] io_hello: closing again: -2147418103\n"
    "[guest] io_hello: wrote to the memory stick: 30\n"
    "[guest] io_hello: stat of the written file: 0\n"
    "[guest] io_hello: its size: 30\n"
    "[guest] io_hello: entry HELLO.TXT of bytes 30\n"
    "[guest] io_hello: entry NOTES.TXT of bytes 36\n"
    "[guest] io_hello: done\n";

using test_support::guest_lines;

using test_support::clear_runtime_hooks;

struct ProgramRun {
    std::string stop_reason;
    std::string output;
    // Zero means that the run never entered the interpreter, which is how the translated run is
    // told from the interpreted one.
    uint64_t interpreter_entries = 0;
};

// A program in a runtime of its own with the kernel and the thread-manager,
// system-memory and file IO modules (the disc image may be empty); the exit stops the run.
ProgramRun run_io_program(const fs::path& elf, const fs::path& disc, const fs::path& ms0,
                          void (*register_corpus)(corvane::CorpusRuntime&)) {
    // This state outlives a single Runtime, and one test makes two runs in the same process, so
    // each run starts by clearing it.
    clear_runtime_hooks();
    halvard::reset_kernel_for_tests();
    halvard::reset_volatile_memory_for_tests();
    halvard::reset_io_state_for_tests();
    halvard::reset_io_module_for_tests();
    corvane::install_interpreter_services();

    corvane::Runtime runtime(0x2000000);
    corvane::add_builtin_nid_table(runtime.nids());
    const corvane::Elf32Image image = corvane::Elf32Image::from_file(elf);
    // Loading comes before the search for module information, which reads guest memory at the same
    // base.
    image.load_and_relocate(runtime.memory, load_base);
    const std::optional<corvane::PspModuleInfo> info = image.find_module_info(runtime.memory, load_base);
    if (!info)
        throw std::runtime_error(elf.string() + " has no module information");
    // A null pointer registers no translated functions and leaves the program to the interpreter.
    if (register_corpus != nullptr)
        register_corpus(runtime);
    halvard::kernel().install(runtime, info->gp, 0x08900000);
    halvard::kernel().paced = false;

    halvard::HleRegistrar registrar(runtime);
    halvard::register_threadman(registrar);
    halvard::register_sysmem(registrar);
    halvard::register_io(registrar, disc, ms0);
    // The guest's exit call becomes a stop of the runtime, so control returns from run below with
    // a known reason.
    registrar.add("LoadExecForUser", "sceKernelExitGame",
                  [](corvane::Runtime& rt, corvane::AllegrexContext&) { rt.stop(exit_reason); });
    // Ties the address of each import stub to its module and NID, so that guest calls through the
    // stubs can reach the functions registered above.
    for (const corvane::PspImport& import : image.scan_imports(runtime.memory, *info))
        runtime.register_import_stub(import.stub, import.module, import.nid);

    corvane::AllegrexContext& context = runtime.cpu();
    // Both argument registers are zero, so the program starts without arguments.
    context.gpr[corvane::reg::a0] = 0;
    context.gpr[corvane::reg::a1] = 0;
    halvard::kernel().start_loader_thread(context, image.runtime_entry(load_base), 0);
    // The counters are shared by all runs, so they are cleared just before this one; otherwise the
    // translated run would report the entries of the interpreted run before it.
    corvane::reset_interpreter_stats();
    // The guest's text arrives on stderr. Capturing starts after the set-up, and guest_lines later
    // picks the guest's lines out of the captured text.
    testing::internal::CaptureStderr();
    runtime.run(image.runtime_entry(load_base), 5'000'000);
    const std::string err = testing::internal::GetCapturedStderr();

    // The results are gathered before the resets below, while the runtime and its counters still
    // describe this run.
    ProgramRun run{runtime.stop_reason(), guest_lines(err), corvane::interpreter_stats().entries};
    // The runtime is a local object, so the shared state is cleared again before it is destroyed,
    // leaving nothing of this run behind.
    halvard::reset_io_state_for_tests();
    halvard::reset_kernel_for_tests();
    clear_runtime_hooks();
    return run;
}

// Program and disc are fixed here; only the memory stick and the translated functions vary, so the
// outputs of two runs can be compared directly.
ProgramRun run_io_hello(const fs::path& ms0, void (*register_corpus)(corvane::CorpusRuntime&)) {
    return run_io_program(IO_HELLO_ELF, IO_HELLO_ISO, ms0, register_corpus);
}

TEST(IoHelloProgram, RunsInterpretedAndTranslatedToTheSameOutput) {
    iso_test::TempFolder folder;
    const fs::path ms0 = folder / "ms0";
    fs::create_directories(ms0);
    const ProgramRun interpreted = run_io_hello(ms0, nullptr);
    EXPECT_EQ(interpreted.stop_reason, exit_reason);
    EXPECT_EQ(interpreted.output, expected_output);
    // Shows that the counter does move when the interpreter is used, which gives the check for
    // zero in the translated run its meaning.
    EXPECT_GT(interpreted.interpreter_entries, 0u);
    const fs::path written = ms0 / "PSP" / "GAME" / "IOHELLO" / "OUT.TXT";
    // The disc's line, "Hello from the io_hello disc." with its newline, is 30 bytes long, the
    // same count that the guest prints.
    EXPECT_EQ(iso_test::read_bytes(written).size(), 30u);

#ifdef IO_HELLO_TRANSLATED
    // Without this, the OUT.TXT of the interpreted run would still be there and would satisfy the
    // size check even if the translated run wrote nothing.
    fs::remove_all(ms0);
    fs::create_directories(ms0);
    const ProgramRun translated = run_io_hello(ms0, corvane::corpus_io_hello::register_generated_functions);
    EXPECT_EQ(translated.stop_reason, exit_reason);
    EXPECT_EQ(translated.output, interpreted.output);
    EXPECT_EQ(translated.interpreter_entries, 0u) << "the translated run fell back to the interpreter";
    EXPECT_EQ(iso_test::read_bytes(written).size(), 30u);
#else
    // The interpreted half has been checked by now; the skip makes it visible that the comparison
    // was not made.
    GTEST_SKIP() << "this build has no translator for the translated run";
#endif
}

#ifdef IO_RENAME_ELF
// tests/guest/io_rename: a rename never replaces its target, so the old save survives a
// rename of the new one over it.
TEST(IoRenameProgram, RenamesOntoATakenNameAreRefusedAndChangeNothing) {
    iso_test::TempFolder folder;
    const fs::path ms0 = folder / "ms0";
    fs::create_directories(ms0);
    // The empty disc path means no disc image: this program works on the memory stick alone, and
    // runs interpreted only.
    const ProgramRun run = run_io_program(IO_RENAME_ELF, {}, ms0, nullptr);
    EXPECT_EQ(run.stop_reason, exit_reason);
    // Rereading both files after the refusals shows that neither was changed. The later rename to
    // a free name returns 0, so the refusals come from the taken target and not from rename
    // failing in general.
    EXPECT_EQ(run.output,
              "[guest] io_rename: onto a file: 0x80010011\n"
              "[guest] io_rename: ms0:/SAVE/DATA.BIN holds \"old save\"\n"
              "[guest] io_rename: ms0:/SAVE/DATA.NEW holds \"new save\"\n"
              "[guest] io_rename: onto a folder: 0x80010011\n"
              "[guest] io_rename: ms0:/SAVE/DATA.NEW holds \"new save\"\n"
              "[guest] io_rename: a folder onto a file: 0x80010011\n"
              "[guest] io_rename: to a free name: 0x00000000\n"
              "[guest] io_rename: ms0:/SAVE/DATA.OLD holds \"old save\"\n"
              "[guest] io_rename: ms0:/SAVE/DATA.BIN is missing (0x80010002)\n"
              "[guest] io_rename: done\n");
    EXPECT_TRUE(fs::is_directory(ms0 / "SAVE" / "SUB"));
}
#endif

#ifdef SKELDA_NATIVE
// SkeldaNative on the game folder, headless, with a data folder of its own.
test_support::ChildRun run_skelda_native(const fs::path& game, const fs::path& data) {
    // The null back end and the dummy audio driver let the child run without a display or sound
    // device. The dispatch limit bounds the guest, and the 120 seconds bound the whole process.
    return test_support::run_child(SKELDA_NATIVE, {game.string()},
                                   {{"SKELDA_DATA_DIR", data.string()},
                                    {"SKELDA_NO_RENDER", "1"},
                                    {"SKELDA_GE_BACKEND", "null"},
                                    {"SDL_AUDIO_DRIVER", "dummy"},
                                    {"CORVANE_MAX_DISPATCHES", "50000000"}},
                                   std::chrono::seconds(120));
}

TEST(IoHelloProgram, SkeldaNativeShowsTheTextAndLeavesTheFileInMs0) {
    iso_test::TempFolder folder;
    const fs::path game = folder / "game";
    const fs::path data = folder / "data";
    fs::create_directories(game / "ms0");
    fs::create_directories(data);
    // The child is given only the game folder, so it has to find the program and the disc there
    // under these names.
    fs::copy_file(IO_HELLO_ELF, game / "EBOOT.ELF");
    fs::copy_file(IO_HELLO_ISO, game / "disc.iso");

    const test_support::ChildRun run = run_skelda_native(game, data);
    // Both streams of the child go into each failure message, since its text is otherwise lost
    // with the process.
    const std::string shown = "\n--- stdout ---\n" + run.out + "--- stderr ---\n" + run.err;
    // The stop message is looked for on stdout, while the guest's own lines are taken from stderr.
    EXPECT_NE(run.out.find("Runtime stopped: guest called sceKernelExitGame\n"), std::string::npos) << shown;
    EXPECT_EQ(guest_lines(run.err), expected_output) << shown;
    const std::vector<uint8_t> written = iso_test::read_bytes(game / "ms0" / "PSP" / "GAME" / "IOHELLO" / "OUT.TXT");
    EXPECT_EQ(std::string(written.begin(), written.end()), "Hello from the io_hello disc.\n");
}
#endif

}  // namespace
