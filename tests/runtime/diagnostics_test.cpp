// The dispatch loop's diagnostic lines. The switches are read once per process,
// so each scenario runs this binary again as a child (DiagnosticsChild.Run)
// with its own environment, and the parent reads the child's standard error.
// Most scenarios run the kit-built program of tests/guest/diag_calls: host
// stand-ins bound to its import stubs are its translated functions, the rest
// of it runs interpreted.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/diagnostic_dispatch.h"
#include "runtime/dispatch_profile.h"
#include "runtime/elf_image.h"
#include "runtime/error.h"
#include "runtime/interpreter.h"
#include "runtime/runtime.h"

extern char** environ;

namespace {

using corvane::AllegrexContext;
using corvane::CorpusRuntime;
using corvane::Elf32Image;
using corvane::hex32;
using corvane::Runtime;

// 32 MiB. The tests treat guest RAM as 0x08000000 up to 0x0A000000, which is why 0x09FFFFFE
// further down has just two bytes left after it.
constexpr uint32_t kRam32 = 0x2000000;
// Parent and child must load at the same base, or the stub addresses in the expected lines would
// not match the child's.
constexpr uint32_t kLoadBase = 0x08804000;
// The CORVANE_ prefix matters: run_child drops inherited variables with that prefix, so a scenario
// can't leak in from the outer environment.
constexpr const char* kScenarioVariable = "CORVANE_TEST_DIAG_SCENARIO";

// Works from the executable's own location, not the working directory: build/tests/runtime/x leads
// to build/tests/guest/diag_calls/diag_calls.elf. Reading /proc/self/exe ties this to Linux.
std::filesystem::path program_path() {
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    return exe.parent_path().parent_path() / "guest" / "diag_calls" / "diag_calls.elf";
}

// ------------------------------------------------------------------ the child

std::string g_scenario;

// Unchecked downcast. It holds because the child constructs a Runtime and registers these
// functions only there.
Runtime& as_runtime(CorpusRuntime& rt) { return static_cast<Runtime&>(rt); }
// A translated function has to move pc itself. The guest's jal left the address after its delay
// slot in ra, so the next dispatch resumes there.
void return_to_caller(AllegrexContext& ctx) { ctx.pc = ctx.gpr[corvane::reg::ra]; }

// The returned 3 is the descriptor the guest hands on to sceIoRead, where the traces expect
// a0=0x00000003.
void io_open(CorpusRuntime&, AllegrexContext& ctx) {
    ctx.gpr[corvane::reg::v0] = 3;
    return_to_caller(ctx);
}
// Reports the whole requested size (a2) as read but leaves the buffer alone, so each of the five
// read traces still finds "read buffer" at a1.
void io_read(CorpusRuntime&, AllegrexContext& ctx) {
    ctx.gpr[corvane::reg::v0] = ctx.gpr[corvane::reg::a2];
    return_to_caller(ctx);
}
void delay_thread(CorpusRuntime&, AllegrexContext& ctx) {
    if (g_scenario == "program_throw")
        throw corvane::Error("delay failed");
    if (g_scenario != "program_stuck")
        return_to_caller(ctx);
}
// Stops the run without touching pc, so the final progress and count lines show the exit stub's
// own address.
void exit_game(CorpusRuntime& rt, AllegrexContext&) { as_runtime(rt).stop("guest exited"); }
// The printed marker goes to standard output, where the parent looks for it to tell whether a
// probe stopped the run before or after this call.
void probed_function(CorpusRuntime& rt, AllegrexContext&) {
    std::cout << "[child] probed function called\n";
    as_runtime(rt).stop("probed function done");
}

// Base 0 lets the limit be decimal or 0x-prefixed hex. The default of 1000 is far above the
// program's 16 dispatches, so an ordinary run ends by itself.
uint64_t limit_from_environment() {
    const char* limit = std::getenv("CORVANE_TEST_DIAG_LIMIT");
    return limit != nullptr ? std::strtoull(limit, nullptr, 0) : 1000;
}

void run_scenario(Runtime& rt) {
    AllegrexContext& ctx = rt.cpu();
    // Prefix match, so program, program_throw and program_stuck share this path and differ only in
    // delay_thread.
    if (g_scenario.rfind("program", 0) == 0) {
        const Elf32Image image = Elf32Image::from_file(program_path());
        // Loading and relocating come before the module info and imports are read, since both
        // lookups go through guest memory.
        image.load_and_relocate(rt.memory, kLoadBase);
        const auto info = image.find_module_info(rt.memory, kLoadBase);
        ASSERT_TRUE(info.has_value());
        // The stubs in the order of the program's import list.
        const std::vector<corvane::PspImport> imports = image.scan_imports(rt.memory, *info);
        // A failed assertion leaves only this function. The child then exits with a nonzero code,
        // which run_child reports in the parent.
        ASSERT_EQ(imports.size(), 4u);
        const corvane::TranslatedFunction stand_ins[] = {io_open, io_read, delay_thread, exit_game};
        const char* names[] = {"sceIoOpen", "sceIoRead", "sceKernelDelayThread", "sceKernelExitGame"};
        for (size_t i = 0; i < 4; ++i)
            rt.register_function(imports[i].stub, stand_ins[i], names[i]);
        // The stack top sits 1 MiB below the end of the 32 MiB of RAM.
        ctx.gpr[corvane::reg::sp] = 0x09F00000;
        rt.run(image.runtime_entry(kLoadBase), limit_from_environment());
        return;
    }
    // The two probe stops, before the functions at their PCs.
    const uint32_t pc = g_scenario == "null_seek" ? 0x08938F7C : 0x089563C0;
    rt.register_function(pc, probed_function, "probed_function");
    // The null seek probe needs a zero a0 to stop on; the callback scenario gets a nonzero address
    // inside guest RAM.
    ctx.gpr[corvane::reg::a0] = g_scenario == "null_seek" ? 0 : 0x08E91200;
    rt.run(pc, limit_from_environment());
}

// In a normal test run the scenario variable is unset and this test skips itself; it does its work
// only when run_child starts it.
TEST(DiagnosticsChild, Run) {
    const char* scenario = std::getenv(kScenarioVariable);
    if (scenario == nullptr)
        GTEST_SKIP() << "runs as a child of the Diagnostics tests";
    g_scenario = scenario;
    corvane::install_interpreter_services();
    // These values reappear in the expected output as uid=3 name=diag_main.
    corvane::set_runtime_thread_identity(3, "diag_main");
    Runtime rt(kRam32);
    try {
        run_scenario(rt);
        std::cout << "[child] stop=" << rt.stop_reason() << "\n";
    } catch (const corvane::Error& error) {
        // Catching the error here keeps the exit code at 0, so an expected failure such as
        // program_throw reaches the parent as text, not as a failed child.
        std::cout << "[child] error=" << error.what() << "\n";
    }
    // Comes after the try block so the counts are reported whether the run stopped or threw.
    corvane::report_counted_pcs();
}

// ----------------------------------------------------------------- the parent

struct ChildRun {
    // Stays -1 if the spawn fails, and is set to -1 if the child ends by a signal instead of
    // exiting.
    int exit_code = -1;
    std::vector<std::string> err;  // standard error, line by line
    std::string stop;              // "[child] stop=" or "[child] error=" text
    // All of standard output, including GoogleTest's own lines around the "[child]" ones.
    std::string out;
};

// A final newline adds no empty last line, and empty text gives an empty list, so tests can
// compare exact line counts.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A file that can't be opened reads as an empty string, so a child that never started shows up as
// missing output and exit code -1.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ChildRun run_child(const std::string& scenario, const std::vector<std::string>& variables) {
    // The process id keeps test processes running side by side apart. Calls within one process
    // reuse the directory, so they must run one after another, as they do here.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("skelda-diag-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string out_path = (dir / "out.txt").string();
    const std::string err_path = (dir / "err.txt").string();

    // Inherited CORVANE_ switches are dropped so that each child sees exactly those its test
    // lists, whatever the developer's shell has set.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "CORVANE_", 8) != 0)
            env.emplace_back(*e);
    env.push_back(std::string(kScenarioVariable) + "=" + scenario);
    env.insert(env.end(), variables.begin(), variables.end());
    // These pointers refer to the characters inside env's strings, so env must be complete before
    // this loop and unchanged until the spawn; a later push_back could move the strings.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    // The environment array has no length; posix_spawn finds its end by this null pointer.
    envp.push_back(nullptr);

    // A named, non-const string, because argv needs writable char pointers that stay valid through
    // the spawn.
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=DiagnosticsChild.Run";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 are opened in the child only, so the parent's own output is not
    // redirected. Separate files keep the diagnostic lines apart from GoogleTest's output.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ChildRun run;
    // posix_spawn returns 0 on success and an error number otherwise, not -1. Waiting for the
    // child before reading the files ensures its output is complete.
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = read_file(out_path);
    const std::string err = read_file(err_path);
    run.err = lines_of(err);
    std::filesystem::remove_all(dir);
    // 13 and 14 are the lengths of the two prefixes. "[child] error=delay failed" becomes "error:
    // delay failed", so a test can tell a thrown error from a stop reason in the same field.
    for (const std::string& line : lines_of(run.out)) {
        if (line.rfind("[child] stop=", 0) == 0)
            run.stop = line.substr(13);
        else if (line.rfind("[child] error=", 0) == 0)
            run.stop = "error: " + line.substr(14);
    }
    // A non-fatal check, since a function that returns a value can't use ASSERT. The child's
    // standard error is attached to show what went wrong.
    EXPECT_EQ(run.exit_code, 0) << scenario << ":\n" << err;
    return run;
}

// Keeps lines that begin with the tag and a space, in output order. The closing bracket belongs to
// the tag, so "[recent]" does not pick up "[recent-dispatches]" lines.
std::vector<std::string> tagged(const ChildRun& run, const std::string& tag) {
    std::vector<std::string> lines;
    for (const std::string& line : run.err)
        if (line.rfind(tag + " ", 0) == 0)
            lines.push_back(line);
    return lines;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Addresses of the guest program, found in its own image.
class Diagnostics : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a fatal failure in SetUp keeps the test body from running, so the tests can
        // use the addresses without checking them.
        if (!std::filesystem::exists(program_path()))
            GTEST_SKIP() << program_path() << " is not built (guest programs off)";
        image = std::make_unique<Elf32Image>(Elf32Image::from_file(program_path()));
        memory = std::make_unique<corvane::GuestMemory>(kRam32);
        image->load_and_relocate(*memory, kLoadBase);
        const auto info = image->find_module_info(*memory, kLoadBase);
        ASSERT_TRUE(info.has_value());
        const std::vector<corvane::PspImport> imports = image->scan_imports(*memory, *info);
        ASSERT_EQ(imports.size(), 4u);
        open = imports[0].stub;
        read = imports[1].stub;
        delay = imports[2].stub;
        exit = imports[3].stub;
        entry = image->runtime_entry(kLoadBase);
        // Must follow the assignments of entry and open, because the search for a call runs
        // between those two addresses.
        after_open = return_address_of_call(open);
        after_read = return_address_of_call(read);
    }

    // The address after the delay slot of the one jal to target.
    uint32_t return_address_of_call(uint32_t target) const {
        // Scans the code from the entry to the first stub. A MIPS jal holds 3 in its top six bits
        // and the target divided by 4 in the other 26: a call of 0x08804100 is the word
        // 0x0E201040. The result is a + 8, past the jal and its delay slot.
        for (uint32_t a = entry; a < open; a += 4)
            if (memory->load32(a) == (0x0C000000u | ((target >> 2) & 0x03FFFFFF)))
                return a + 8;
        ADD_FAILURE() << "no call of " << hex32(target);
        return 0;
    }

    std::unique_ptr<Elf32Image> image;
    std::unique_ptr<corvane::GuestMemory> memory;
    // In the test bodies these members hide the POSIX functions open, read and exit.
    uint32_t open = 0, read = 0, delay = 0, exit = 0, entry = 0, after_open = 0, after_read = 0;
};

// Dispatches of the program: 1 interpreted from the entry, 2 sceIoOpen, then
// an interpreted stretch before each translated call: sceIoRead at 4, 6, 8, 10
// and 12, sceKernelDelayThread at 14 and sceKernelExitGame at 16, which stops.

TEST_F(Diagnostics, LeanLoopCountsAndProgress) {
    // The empty and "junk" entries of the list must be passed over without losing the valid
    // address after them.
    const ChildRun run = run_child("program", {"CORVANE_COUNT_PC=" + hex32(read) + ",,junk," + hex32(open),
                                               "CORVANE_REPORT_DISPATCH_COUNT=1", "CORVANE_PROGRESS_EVERY=4",
                                               "CORVANE_TRACE_PC=0x12z"});
    EXPECT_EQ(run.stop, "guest exited");
    // A progress line shows the pc after its dispatch: dispatch 4 is sceIoRead, yet the line has
    // the address it returned to. Dispatch 16 stops the run without moving pc, so that line shows
    // the exit stub.
    EXPECT_EQ(tagged(run, "[progress]"),
              (std::vector<std::string>{"[progress] dispatch=4 pc=" + hex32(after_read),
                                        "[progress] dispatch=8 pc=" + hex32(after_read),
                                        "[progress] dispatch=12 pc=" + hex32(after_read),
                                        "[progress] dispatch=16 pc=" + hex32(exit)}));
    // An invalid trace PC does not select the diagnostic loop, which has no count line.
    EXPECT_EQ(tagged(run, "[dispatch-count]"),
              std::vector<std::string>{"[dispatch-count] executed=16 chained=0 total=16 pc=" + hex32(exit)});
    EXPECT_TRUE(tagged(run, "[trace-pc]").empty());
    EXPECT_EQ(tagged(run, "[count-pc]"), (std::vector<std::string>{"[count-pc] pc=" + hex32(read) + " hits=5",
                                                                   "[count-pc] pc=" + hex32(open) + " hits=1"}));
}

TEST_F(Diagnostics, DiagnosticLoopHasNoProgressNorCountLine) {
    // CORVANE_TRACE_ON_ERROR is enough to select the diagnostic loop, even set to nothing, and
    // there the progress and count switches have no effect.
    const ChildRun run = run_child("program", {"CORVANE_REPORT_DISPATCH_COUNT=", "CORVANE_PROGRESS_EVERY=4",
                                               "CORVANE_TRACE_ON_ERROR="});
    EXPECT_EQ(run.stop, "guest exited");
    EXPECT_TRUE(tagged(run, "[progress]").empty());
    EXPECT_TRUE(tagged(run, "[dispatch-count]").empty());
    EXPECT_TRUE(tagged(run, "[recent-dispatches]").empty());  // no error, no limit
}

TEST_F(Diagnostics, ProfileAtTheDispatchLimit) {
    const ChildRun run = run_child("program", {"CORVANE_PROFILE_DISPATCH=", "CORVANE_TEST_DIAG_LIMIT=10"});
    // Dispatch 10 is the fourth sceIoRead, so the limit falls just after it returned. The ten
    // split into sceIoRead 4, the loop after it 3, and the entry, sceIoOpen and its return address
    // once each: five addresses, six lines with the heading.
    EXPECT_EQ(run.stop, "Dispatch limit reached at " + hex32(after_read));
    // Interpreted dispatches count too; equal counts come in no fixed order.
    const std::vector<std::string> lines = tagged(run, "[profile]");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "[profile] dispatch limit pc=" + hex32(after_read) + " unique=5");
    EXPECT_EQ(lines[1], "[profile] " + hex32(read) + " count=4 name=sceIoRead");
    EXPECT_EQ(lines[2], "[profile] " + hex32(after_read) + " count=3 name=unknown");
    const std::set<std::string> ones(lines.begin() + 3, lines.end());
    EXPECT_EQ(ones, (std::set<std::string>{"[profile] " + hex32(entry) + " count=1 name=unknown",
                                           "[profile] " + hex32(after_open) + " count=1 name=unknown",
                                           "[profile] " + hex32(open) + " count=1 name=sceIoOpen"}));

    const ChildRun whole = run_child("program", {"CORVANE_PROFILE_DISPATCH=", "CORVANE_PROFILE_DISPATCH_START=0"});
    EXPECT_EQ(whole.stop, "guest exited");
    EXPECT_TRUE(tagged(whole, "[profile]").empty());  // reported only at the limit
}

TEST_F(Diagnostics, ProfileWindows) {
    // The window starts beyond the limit, so it is clamped to an empty one at 10. The run still
    // makes its ten dispatches, and the stop reason names the window, not the limit.
    const ChildRun beyond = run_child("program", {"CORVANE_PROFILE_DISPATCH=1", "CORVANE_PROFILE_DISPATCH_START=100",
                                                  "CORVANE_TEST_DIAG_LIMIT=10"});
    EXPECT_EQ(beyond.stop, "Dispatch profile window complete at " + hex32(after_read));
    EXPECT_EQ(tagged(beyond, "[profile-window]"),
              std::vector<std::string>{"[profile-window] start=100 executed=10 sampled=0 pc=" + hex32(after_read) +
                                       " unique=0"});

    // Dispatches 4 to 7: sceIoRead, the loop, sceIoRead, the loop.
    const ChildRun inside = run_child("program", {"CORVANE_PROFILE_DISPATCH=1", "CORVANE_PROFILE_DISPATCH_START=3",
                                                  "CORVANE_PROFILE_DISPATCH_COUNT=4"});
    EXPECT_EQ(inside.stop, "Dispatch profile window complete at " + hex32(read));
    const std::vector<std::string> lines = tagged(inside, "[profile-window]");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[profile-window] start=3 executed=7 sampled=4 pc=" + hex32(read) + " unique=2");
    EXPECT_EQ(std::set<std::string>(lines.begin() + 1, lines.end()),
              (std::set<std::string>{"[profile-window] " + hex32(read) + " count=2 name=sceIoRead",
                                     "[profile-window] " + hex32(after_read) + " count=2 name=unknown"}));

    // A window that runs past the program's end stops with the program's reason.
    const ChildRun ended = run_child("program", {"CORVANE_PROFILE_DISPATCH=1", "CORVANE_PROFILE_DISPATCH_START=15"});
    EXPECT_EQ(ended.stop, "guest exited");
    EXPECT_TRUE(starts_with(tagged(ended, "[profile-window]").at(0), "[profile-window] start=15 executed=16 sampled=1 "));
}

TEST_F(Diagnostics, PcTraceWithItsArgumentStrings) {
    const ChildRun run = run_child("program", {"CORVANE_TRACE_PC=" + hex32(open), "CORVANE_TRACE_MEM="});
    EXPECT_EQ(run.stop, "guest exited");
    const std::vector<std::string> lines = tagged(run, "[trace-pc]");
    ASSERT_EQ(lines.size(), 1u);
    const std::string path = "disc0:/PSP_GAME/USRDIR/DIAG.BIN";
    std::string words;
    // The path has 31 characters; with its terminator it fills exactly the 32 bytes, or eight
    // words, that a0mem shows.
    std::string padded = path + std::string(1, '\0');
    for (size_t i = 0; i < 32; i += 4) {
        uint32_t w;
        // Copies the bytes in host order, which matches the guest's little-endian words on a
        // little-endian host: "disc" becomes 0x63736964.
        std::memcpy(&w, padded.data() + i, 4);
        words += (i == 0 ? "" : ",") + hex32(w);
    }
    EXPECT_TRUE(starts_with(lines[0], "[trace-pc] " + hex32(open) + " sceIoOpen v0=")) << lines[0];
    EXPECT_TRUE(contains(lines[0], " a1=0x00000001 a2=0x00000000 a3=")) << lines[0];
    // a1 (1) is no guest address: no a1str and no a1mem.
    EXPECT_TRUE(contains(lines[0], " ra=" + hex32(after_open) + " a0str=\"" + path + "\" a0mem=" + words)) << lines[0];
    EXPECT_FALSE(contains(lines[0], "a1str")) << lines[0];
    EXPECT_FALSE(contains(lines[0], "a1mem")) << lines[0];

    // Without CORVANE_TRACE_MEM the strings are still printed but no memory words are.
    const ChildRun reads = run_child("program", {"CORVANE_TRACE_PC=" + hex32(read)});
    const std::vector<std::string> read_lines = tagged(reads, "[trace-pc]");
    ASSERT_EQ(read_lines.size(), 5u);
    for (const std::string& line : read_lines) {
        EXPECT_TRUE(contains(line, " a0=0x00000003 ")) << line;
        EXPECT_TRUE(contains(line, " ra=" + hex32(after_read) + " a1str=\"read buffer\"")) << line;
        EXPECT_FALSE(contains(line, "mem=")) << line;
    }
}

TEST_F(Diagnostics, DispatchTraceOfTranslatedFunctions) {
    const ChildRun run = run_child("program", {"CORVANE_TRACE=1"});
    EXPECT_EQ(run.stop, "guest exited");
    const std::vector<std::string> lines = tagged(run, "[dispatch]");
    // Half of the 16 dispatches are translated calls: one open, five reads, one delay and one
    // exit.
    ASSERT_EQ(lines.size(), 8u);  // interpreted dispatches are not traced
    EXPECT_TRUE(starts_with(lines[0], "[dispatch] " + hex32(open) + " sceIoOpen a0=")) << lines[0];
    EXPECT_TRUE(contains(lines[0], " a1=0x00000001 a2=0x00000000 a3=")) << lines[0];
    EXPECT_TRUE(contains(lines[0], " ra=" + hex32(after_open))) << lines[0];
    for (size_t i = 1; i <= 5; ++i)
        EXPECT_TRUE(starts_with(lines[i], "[dispatch] " + hex32(read) + " sceIoRead a0=0x00000003 ")) << lines[i];
    EXPECT_TRUE(starts_with(lines[6], "[dispatch] " + hex32(delay) + " sceKernelDelayThread a0=0x00000064 "));
    EXPECT_TRUE(starts_with(lines[7], "[dispatch] " + hex32(exit) + " sceKernelExitGame a0="));
}

TEST_F(Diagnostics, RecentDispatchRingOldestFirst) {
    // The delay is dispatch 14, but the ring holds only the seven translated calls up to it. The
    // failing call is among them, so it must be recorded before the function runs.
    const ChildRun failed = run_child("program_throw", {"CORVANE_TRACE_ON_ERROR="});
    EXPECT_TRUE(starts_with(failed.stop, "error: delay failed while executing sceKernelDelayThread dispatch=" +
                                             hex32(delay)))
        << failed.stop;
    const std::vector<std::string> heading = tagged(failed, "[recent-dispatches]");
    EXPECT_EQ(heading, std::vector<std::string>{"[recent-dispatches] oldest-to-newest count=7"});
    const std::vector<std::string> records = tagged(failed, "[recent]");
    ASSERT_EQ(records.size(), 7u);
    EXPECT_TRUE(starts_with(records[0], "[recent] uid=3 name=diag_main pc=" + hex32(open) + " a0=")) << records[0];
    for (size_t i = 1; i <= 5; ++i)
        EXPECT_TRUE(starts_with(records[i], "[recent] uid=3 name=diag_main pc=" + hex32(read) + " a0=0x00000003 a1="))
            << records[i];
    // The newest is the failing dispatch.
    EXPECT_TRUE(starts_with(records[6], "[recent] uid=3 name=diag_main pc=" + hex32(delay) + " a0=0x00000064 "))
        << records[6];

    // Six dispatches include three translated calls: sceIoOpen at 2 and sceIoRead at 4 and 6. The
    // heading carries "dispatch-limit" to set this dump apart from one caused by an error.
    const ChildRun limited = run_child("program", {"CORVANE_TRACE_ON_ERROR=", "CORVANE_TEST_DIAG_LIMIT=6"});
    EXPECT_EQ(limited.stop, "Dispatch limit reached at " + hex32(after_read));
    EXPECT_EQ(tagged(limited, "[recent-dispatches]"),
              std::vector<std::string>{"[recent-dispatches] dispatch-limit oldest-to-newest count=3"});
    const std::vector<std::string> limit_records = tagged(limited, "[recent]");
    ASSERT_EQ(limit_records.size(), 3u);
    EXPECT_TRUE(contains(limit_records[0], " pc=" + hex32(open) + " "));
    EXPECT_TRUE(contains(limit_records[2], " pc=" + hex32(read) + " "));
}

TEST_F(Diagnostics, UnchangedPcStop) {
    // In this scenario delay_thread changes no register, so the line shows them as the guest
    // passed them, with a0 still the delay of 100.
    const ChildRun run = run_child("program_stuck", {"CORVANE_STRICT_PC_PROGRESS=", "CORVANE_TRACE_ON_ERROR="});
    EXPECT_EQ(run.stop, "Recompiled function returned without changing PC: sceKernelDelayThread at " + hex32(delay));
    const std::vector<std::string> lines = tagged(run, "[unchanged-pc]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(starts_with(lines[0], "[unchanged-pc] pc=" + hex32(delay) +
                                          " function=sceKernelDelayThread v0=0x00000010 a0=0x00000064 a1="))
        << lines[0];
    EXPECT_TRUE(contains(lines[0], " t3=")) << lines[0];

    // Without the ring switch the lean loop stops the same way and prints nothing.
    const ChildRun lean = run_child("program_stuck", {"CORVANE_STRICT_PC_PROGRESS="});
    EXPECT_EQ(lean.stop, run.stop);
    EXPECT_TRUE(tagged(lean, "[unchanged-pc]").empty());
}

// Uses no fixture because its addresses are constants and no guest program is loaded, though it is
// skipped under the same condition.
TEST(DiagnosticProbeStops, StopBeforeTheProbedFunction) {
    if (!std::filesystem::exists(program_path()))
        GTEST_SKIP() << "guest programs off";
    const ChildRun seek = run_child("null_seek", {"CORVANE_FILE_OBJECT_DIAG=", "CORVANE_FILE_OBJECT_STOP_ON_NULL="});
    EXPECT_EQ(seek.stop, "File-object diagnostic stop before null seek at 0x08938F7C");
    EXPECT_FALSE(contains(seek.out, "probed function called"));
    // The fatal size check protects the [0] on the next line from an empty list.
    ASSERT_EQ(tagged(seek, "[fileobj]").size(), 1u);
    EXPECT_TRUE(starts_with(tagged(seek, "[fileobj]")[0], "[fileobj] pc=0x08938F7C uid=3 name=diag_main v0="));

    const ChildRun callback =
        run_child("callback", {"CORVANE_WORLD_STREAM_DIAG=", "CORVANE_WORLD_STREAM_STOP_AT_CALLBACK="});
    EXPECT_EQ(callback.stop, "World-stream diagnostic stop at callback 0x089563C0");
    EXPECT_FALSE(contains(callback.out, "probed function called"));
    ASSERT_EQ(tagged(callback, "[worlddiag]").size(), 1u);

    // A stop switch without its probe selects the diagnostic loop and does nothing else.
    const ChildRun alone = run_child("callback", {"CORVANE_WORLD_STREAM_STOP_AT_CALLBACK="});
    EXPECT_EQ(alone.stop, "probed function done");
    EXPECT_TRUE(contains(alone.out, "probed function called"));
    EXPECT_TRUE(tagged(alone, "[worlddiag]").empty());
}

// ------------------------------------------------------- pieces, in process

TEST(RecentDispatchRing, KeepsTheLast64OldestFirst) {
    corvane::RecentDispatchRing ring;
    AllegrexContext ctx{};
    // Only a0 changes between records, and the dump shows 0, 1 and 2, so the ring must copy the
    // registers at each call instead of keeping a reference to ctx.
    for (uint32_t i = 0; i < 3; ++i) {
        ctx.gpr[corvane::reg::a0] = i;
        ring.record(ctx, 0x08804000 + 4 * i, 7, "short");
    }
    std::ostringstream few;
    ring.dump(few, "oldest-to-newest");
    EXPECT_EQ(few.str(),
              "[recent-dispatches] oldest-to-newest count=3\n"
              "[recent] uid=7 name=short pc=0x08804000 a0=0x00000000 a1=0x00000000 a2=0x00000000 a3=0x00000000 "
              "sp=0x00000000 ra=0x00000000\n"
              "[recent] uid=7 name=short pc=0x08804004 a0=0x00000001 a1=0x00000000 a2=0x00000000 a3=0x00000000 "
              "sp=0x00000000 ra=0x00000000\n"
              "[recent] uid=7 name=short pc=0x08804008 a0=0x00000002 a1=0x00000000 a2=0x00000000 a3=0x00000000 "
              "sp=0x00000000 ra=0x00000000\n");

    const std::string long_name(80, 'n');
    // Brings the total to 70 records. With room for 64, the first six are overwritten: the oldest
    // left is number 6 at 0x08804018 and the newest number 69 at 0x08804114.
    for (uint32_t i = 3; i < 70; ++i)
        ring.record(ctx, 0x08804000 + 4 * i, 7, long_name.c_str());
    EXPECT_EQ(ring.fill_count(), 64u);
    EXPECT_EQ(ring.from_oldest(0).pc, 0x08804000u + 4 * 6);
    EXPECT_EQ(ring.from_oldest(63).pc, 0x08804000u + 4 * 69);
    // An 80-character name is cut to 63.
    EXPECT_EQ(std::string(ring.from_oldest(63).name), std::string(63, 'n'));
}

TEST(PcTraceLine, UnreadableStringsEndAfterTheQuote) {
    corvane::GuestMemory memory(kRam32);
    AllegrexContext ctx{};
    // a0: 256 bytes without a terminator; a1: a string that runs off the end of RAM.
    ctx.gpr[corvane::reg::a0] = 0x08100000;
    // 300 bytes of 'x' reach past the 256 that the printer searches, so it finds no terminator
    // although the memory is readable.
    memory.copy_in(0x08100000, std::vector<uint8_t>(300, 'x'));
    ctx.gpr[corvane::reg::a1] = 0x09FFFFFE;
    // Fills the last two bytes of RAM, so the string has no terminator before the end. The 32
    // bytes of a dump don't fit there either, and the expected line has no a1mem.
    memory.copy_in(0x09FFFFFE, std::vector<uint8_t>{'h', 'i'});
    std::ostringstream out;
    corvane::print_pc_trace(out, memory, ctx, 0x08900000, "fn", true);
    EXPECT_EQ(out.str(),
              "[trace-pc] 0x08900000 fn v0=0x00000000 a0=0x08100000 a1=0x09FFFFFE a2=0x00000000 a3=0x00000000 "
              "s0=0x00000000 s1=0x00000000 s2=0x00000000 s3=0x00000000 sp=0x00000000 ra=0x00000000 a0str=\" "
              "a1str=\" a0mem=0x78787878,0x78787878,0x78787878,0x78787878,0x78787878,0x78787878,0x78787878,"
              "0x78787878\n");
}

TEST(ProfileWindowBounds, ClampToTheLimit) {
    // first and end form a half-open range: dispatches first + 1 to end are sampled, so end -
    // first is the sample count.
    struct Case {
        uint64_t start, count, max, first, end;
    };
    // A count of 0 means up to the limit. A start beyond the limit gives an empty window at the
    // limit, and the UINT64_MAX case makes sure that start + count, which would wrap around to 4,
    // still ends at 20.
    const std::vector<Case> cases = {
        {100, 0, 10, 10, 10},           {3, 4, 1000, 3, 7},  {3, 0, 1000, 3, 1000},
        {5, UINT64_MAX, 20, 5, 20},     {5, 10, 12, 5, 12},  {0, 5, 10, 0, 5},
    };
    for (const Case& c : cases) {
        const corvane::ProfileWindow w = corvane::profile_window(c.start, c.count, c.max);
        EXPECT_EQ(w.first, c.first) << c.start << "+" << c.count << " of " << c.max;
        EXPECT_EQ(w.end, c.end) << c.start << "+" << c.count << " of " << c.max;
    }
}

}  // namespace
