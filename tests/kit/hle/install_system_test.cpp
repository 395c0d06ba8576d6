// The system installation over the kit-built program of tests/guest/threads_wakeup:
// the import report, logging stubs, strict mode, the profile's hooks, the start
// argument and the first thread; then the program itself, run interpreted.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hle_fixture.h"
#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "app/modules/system_modules.h"
#include "kit/hle/install_system.h"
#include "kit/hle/system_memory.h"
#include "kit/hle/thread_manager.h"
#include "runtime/elf_image.h"
#include "runtime/error.h"
#include "runtime/interpreter.h"
#include "runtime/nid_registry.h"

namespace hle_test {
namespace {

constexpr uint32_t load_base = 0x08804000;
constexpr uint32_t exit_game_nid = 0x05572A5F;
// The path is 32 characters long, so with its terminating NUL it is the 33 bytes that a0 and the
// guest's own first line report further down.
constexpr const char* guest_path = "disc0:/PSP_GAME/SYSDIR/EBOOT.BIN";

// The program's unbound imports: a module that does not exist, whose NID 0x20 the
// test names in the runtime's registry and whose NID 0x10 stays unknown, and an
// unknown NID of a real module.
constexpr const char* test_module = "SkeldaTestOnly";
// These two NIDs differ only in that SetUp gives this one a name, so the report prints
// "testNeverBound" for it and the bare number for 0x00000010.
constexpr uint32_t named_nid = 0x00000020;
constexpr uint32_t unnamed_nid = 0x00000010;
constexpr uint32_t unknown_io_nid = 0x0000ABCD;

// The number in parentheses counts the unbound imports of that module, and 1 + 2 makes the 3 of
// the heading. A named import is listed by its name in place of its NID. The text has to match to
// the character, since the tests compare the whole report.
constexpr const char* unimplemented_listing =
    "Unimplemented imports: 3 of 12\n"
    "  IoFileMgrForUser (1)\n"
    "    0x0000ABCD\n"
    "  SkeldaTestOnly (2)\n"
    "    0x00000010\n"
    "    testNeverBound\n";

// The import report: the installation's output from its first report line on. The
// media bring-up prints its own lines before it, once per process, in whichever
// test brings the media up first.
std::string report_of(const std::string& out) {
    // The size of the output stands for "no report line found", which std::min then lowers to the
    // earliest match.
    size_t first = out.size();
    // Any of the three can open the report: the listing comes first when it is asked for,
    // otherwise the stub summary does.
    for (const std::string prefix : {"Unimplemented imports: ", "Import stubs: ", "HLE imports: "}) {
        if (out.rfind(prefix, 0) == 0)
            return out;
        // The leading newline admits a prefix only at the start of a line, and the +1 then steps
        // over it. In "media up\nImport stubs: ..." the match is at 8 and the report starts at 9.
        if (const size_t at = out.find("\n" + prefix); at != std::string::npos)
            first = std::min(first, at + 1);
    }
    // Without a report line the whole output is returned, so that a failing comparison shows what
    // was printed instead.
    return first == out.size() ? out : out.substr(first);
}

// The build passes the program's location as a macro. Without it the path is empty, which SetUp
// takes as a reason to skip.
std::filesystem::path program_path() {
#ifdef SKELDA_THREADS_WAKEUP_ELF
    return SKELDA_THREADS_WAKEUP_ELF;
#else
    return {};
#endif
}

// The fixture holds a runtime with the guest program loaded but nothing installed. A test first
// calls implemented_by_the_modules() if it needs the expected counts, then sets its switches or
// variant, and then calls install(). The kernel and the active variant are process-wide, so they
// are reset around each test.
class InstallSystem : public ::testing::Test {
protected:
    void SetUp() override {
        const std::filesystem::path path = program_path();
        // A skip here leaves runtime and image null. GoogleTest then omits the test body but still
        // runs TearDown, which therefore must not touch either of them.
        if (path.empty() || !std::filesystem::exists(path))
            GTEST_SKIP() << "the guest program threads_wakeup is not built (guest programs off)";
        use_test_data_folder();
        clear_runtime_hooks();
        halvard::reset_kernel_for_tests();
        halvard::reset_volatile_memory_for_tests();
        runtime = std::make_unique<corvane::Runtime>(ram_size);
        corvane::add_builtin_nid_table(runtime->nids());
        // The name goes into this runtime's registry before the installation, because both the
        // report and the profile hook's binding by name look it up there.
        runtime->nids().add(test_module, named_nid, "testNeverBound");
        image = std::make_unique<corvane::Elf32Image>(corvane::Elf32Image::from_file(path));
        // The image has to be in guest memory first, as the module information and the import
        // table are both read from there.
        image->load_and_relocate(runtime->memory, load_base);
        const std::optional<corvane::PspModuleInfo> info = image->find_module_info(runtime->memory, load_base);
        ASSERT_TRUE(info.has_value());
        imports = image->scan_imports(runtime->memory, *info);
    }
    void TearDown() override {
        clear_runtime_hooks();
        // The variant is held by pointer beyond the installation, so without this the next test
        // would install with the previous test's hooks.
        halvard::set_active_variant(nullptr);
        halvard::reset_kernel_for_tests();
    }

    // The import report of the installation (see report_of).
    std::string install() {
        // GoogleTest allows one stdout capture at a time. The catch below ends it before
        // rethrowing, or the next capture in the process would abort.
        testing::internal::CaptureStdout();
        try {
            halvard::install_system(*runtime, *image, halvard::ProfilePaths{}, skelda_app::system_modules());
        } catch (...) {
            testing::internal::GetCapturedStdout();
            throw;
        }
        return report_of(testing::internal::GetCapturedStdout());
    }

    // What the installation's own module registration binds, counted on a runtime
    // of its own; notes the imports it leaves unbound, named as the report names them.
    size_t implemented_by_the_modules() {
        // A separate runtime keeps these bindings out of the one under test, where they would hide
        // what install() itself binds.
        corvane::Runtime reference(ram_size);
        corvane::add_builtin_nid_table(reference.nids());
        halvard::HleRegistrar r(reference);
        testing::internal::CaptureStdout();  // the media bring-up may speak here
        try {
            halvard::register_modules(r, halvard::ProfilePaths{}, skelda_app::system_modules().registrars);
        } catch (...) {
            testing::internal::GetCapturedStdout();
            throw;
        }
        testing::internal::GetCapturedStdout();
        // The list is filled here and nowhere else, so unbound.size() means something only after
        // this method has run.
        unbound.clear();
        for (const corvane::PspImport& import : imports)
            if (!r.bound(import.module, import.nid))
                unbound.push_back(import.module + "::" +
                                  runtime->nids().resolve(import.module, import.nid).value_or(hex(import.nid)));
        // Sorting frees the comparison from the order in which the program's import table happens
        // to name them.
        std::sort(unbound.begin(), unbound.end());
        // This counts the bindings the modules register, whether or not the program imports them.
        // That is why "implemented" and "logging stubs" in the summary need not add up to the 12
        // imports.
        return r.bound_count();
    }

    // The tail goes before the line's end; strict mode uses it for its remark.
    std::string summary(size_t implemented, size_t stubs, const char* tail = "") {
        return "Import stubs: " + std::to_string(imports.size()) + " bound for interpretation\n" +
               "HLE imports: " + std::to_string(imports.size()) + " total, " + std::to_string(implemented) +
               " implemented, " + std::to_string(stubs) + " logging stubs" + tail + "\n";
    }

    std::unique_ptr<corvane::Runtime> runtime;
    std::unique_ptr<corvane::Elf32Image> image;
    std::vector<corvane::PspImport> imports;
    std::vector<std::string> unbound;
    // Both switches are kept clear for the fixture's lifetime, so that a setting in the
    // developer's shell cannot change the expected report. A test that wants one sets it with a
    // ScopedEnv of its own, which ends before these do.
    ScopedEnv no_list{"SKELDA_LIST_STUBS", nullptr};
    ScopedEnv no_strict{"SKELDA_STRICT_HLE", nullptr};
};

TEST_F(InstallSystem, ReportsTheImportsAndStartsModuleStartWithItsArgument) {
    const size_t implemented = implemented_by_the_modules();
    const std::vector<std::string> expected_unbound = {
        "IoFileMgrForUser::0x0000ABCD", "SkeldaTestOnly::0x00000010", "SkeldaTestOnly::testNeverBound"};
    // The listing has "3 of 12" written into it, so a change to the guest program's imports must
    // be followed there too.
    ASSERT_EQ(imports.size(), 12u);
    ASSERT_EQ(unbound, expected_unbound);
    EXPECT_EQ(install(), summary(implemented, unbound.size()));

    EXPECT_EQ(halvard::read_cstring(runtime->memory, halvard::start_argument_address, 64), guest_path);
    // Offset 32 is the byte just after the 32 characters, so the string is terminated in guest
    // memory and not merely cut off by the read limit.
    EXPECT_EQ(runtime->memory.load8(halvard::start_argument_address + 32), 0u);
    const corvane::AllegrexContext& ctx = runtime->cpu();
    // The first thread gets the argument's size in a0, 32 characters and the NUL, and its guest
    // address in a1.
    EXPECT_EQ(ctx.gpr[reg::a0], 33u);
    EXPECT_EQ(ctx.gpr[reg::a1], 0x08100000u);
    // The installation leaves the CPU at the program's entry with one thread current, and no guest
    // code has run yet. A later run() starts from this state.
    EXPECT_EQ(ctx.pc, image->runtime_entry(load_base));
    const halvard::Thread* first = halvard::kernel().find_thread(halvard::kernel().current_thread);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name, "module_start");
    EXPECT_EQ(halvard::kernel().threads.size(), 1u);
    // Every import stub now reaches its binding.
    for (const corvane::PspImport& import : imports) {
        // This holds for the three unbound imports as well, because outside strict mode they are
        // bound to logging stubs.
        EXPECT_TRUE(runtime->has_function(import.stub)) << import.module << " " << hex(import.nid);
        EXPECT_NE(runtime->find_hle(import.module, import.nid), nullptr) << import.module << " " << hex(import.nid);
    }
}

TEST_F(InstallSystem, ALoggingStubSpeaksOnceAndAnswersZero) {
    install();
    corvane::AllegrexContext& ctx = runtime->cpu();
    const corvane::HleHandler* stub = runtime->find_hle(test_module, named_nid);
    ASSERT_NE(stub, nullptr);
    const corvane::HleHandler* unknown = runtime->find_hle("IoFileMgrForUser", unknown_io_nid);
    ASSERT_NE(unknown, nullptr);
    // The capture starts after the installation, so the comparison sees just what the handlers
    // print.
    testing::internal::CaptureStderr();
    // The stub is called with a0 = 1, 2 and 3, but the expected output has a single line for it
    // with a0=1, so the later calls are silent.
    for (uint32_t call = 0; call < 3; ++call) {
        ctx.gpr[reg::a0] = 1 + call;
        ctx.gpr[reg::a1] = 0xABCDEF01;
        ctx.gpr[reg::a2] = 0;
        ctx.gpr[reg::a3] = 0xFFFFFFFF;
        ctx.gpr[reg::ra] = 0x08804010;
        // A nonzero value is planted so that the zero checked below must come from the stub.
        ctx.gpr[reg::v0] = 0x1234;
        (*stub)(*runtime, ctx);
        EXPECT_EQ(ctx.gpr[reg::v0], 0u);
    }
    (*unknown)(*runtime, ctx);
    // The second line shows a0=3, left over from the last turn of the loop. It appears although
    // the other stub has already spoken, so "once" is counted for each import and not for the
    // process.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[hle-stub] SkeldaTestOnly::testNeverBound a0=0x00000001 a1=0xABCDEF01 a2=0x00000000 "
              "a3=0xFFFFFFFF ra=0x08804010\n"
              "[hle-stub] IoFileMgrForUser::0x0000ABCD a0=0x00000003 a1=0xABCDEF01 a2=0x00000000 "
              "a3=0xFFFFFFFF ra=0x08804010\n");
}

TEST_F(InstallSystem, ListsTheUnimplementedImportsByModule) {
    const size_t implemented = implemented_by_the_modules();
    // Even "0" turns the listing on: the variable's presence decides, not its value.
    ScopedEnv list("SKELDA_LIST_STUBS", "0");
    ASSERT_EQ(unbound.size(), 3u);
    EXPECT_EQ(install(), unimplemented_listing + summary(implemented, unbound.size()));
}

TEST_F(InstallSystem, StrictModeLeavesUnboundImportsUnbound) {
    const size_t implemented = implemented_by_the_modules();
    ScopedEnv list("SKELDA_LIST_STUBS", "");
    ScopedEnv strict("SKELDA_STRICT_HLE", "");
    // Strict mode still lists the three imports, but the summary counts 0 stubs for them and
    // find_hle gives null. What the modules bind is unaffected, as the last check shows.
    EXPECT_EQ(install(), unimplemented_listing + summary(implemented, 0, " (strict mode)"));
    EXPECT_EQ(runtime->find_hle(test_module, named_nid), nullptr);
    EXPECT_EQ(runtime->find_hle(test_module, unnamed_nid), nullptr);
    EXPECT_EQ(runtime->find_hle("IoFileMgrForUser", unknown_io_nid), nullptr);
    EXPECT_NE(runtime->find_hle("ThreadManForUser", 0x446D8DE6), nullptr);
}

// The profile's hooks: the extra HLE after every module, the image patch after the
// start argument and before the first thread.
struct HookSightings {
    bool extra_saw_threadman = false;
    std::string patch_saw_argument;
    // The installation is expected to show the hook 0 threads, so the field starts at 99 to make a
    // hook that never ran fail the test.
    size_t patch_saw_threads = 99;
};
// The hooks are free functions with no argument for a test's own data, so they leave what they saw
// here.
HookSightings sightings;

// One binding is new and one repeats a module's, which covers both effects a profile can have.
// Each handler answers with a value of its own, by which the test recognises it in v0.
void extra_hle(halvard::HleRegistrar& registrar) {
    sightings.extra_saw_threadman = registrar.bound("ThreadManForUser", 0x446D8DE6);
    registrar.add(test_module, "testNeverBound",
                  [](corvane::Runtime&, corvane::AllegrexContext& ctx) { halvard::kernel().finish(ctx, 0x80010002); });
    registrar.add("SysMemUserForUser", "sceKernelPrintf",
                  [](corvane::Runtime&, corvane::AllegrexContext& ctx) { halvard::kernel().finish(ctx, 0x600D); });
}

void patch_image(corvane::Runtime& runtime, const corvane::Elf32Image&) {
    sightings.patch_saw_argument = halvard::read_cstring(runtime.memory, halvard::start_argument_address, 64);
    sightings.patch_saw_threads = halvard::kernel().threads.size();
}

TEST_F(InstallSystem, TheProfileHooksRunAfterTheModulesAndBeforeTheFirstThread) {
    const size_t implemented = implemented_by_the_modules();
    // The variant is static because the installation system keeps a pointer to it, which must stay
    // valid until TearDown clears it.
    static const halvard::ProfileVariant edition{nullptr, "test edition", extra_hle, patch_image, {}};
    halvard::set_active_variant(&edition);
    // Assigning a fresh value restores the starting values, including the 99, should the test be
    // repeated in one process.
    sightings = {};
    // Of the hook's two bindings only testNeverBound adds to the count, as sceKernelPrintf was
    // bound already. It also takes one import from the stubs, 3 - 1 = 2.
    EXPECT_EQ(install(), summary(implemented + 1, 2));
    EXPECT_TRUE(sightings.extra_saw_threadman);
    EXPECT_EQ(sightings.patch_saw_argument, guest_path);
    EXPECT_EQ(sightings.patch_saw_threads, 0u);

    // The hook's binding of an import no module binds took the place of its stub.
    const corvane::HleHandler* bound = runtime->find_hle(test_module, named_nid);
    ASSERT_NE(bound, nullptr);
    (*bound)(*runtime, runtime->cpu());
    EXPECT_EQ(runtime->cpu().gpr[reg::v0], 0x80010002u);
    // The hook's later binding of sceKernelPrintf replaced the module's.
    const corvane::HleHandler* printf = runtime->find_hle("SysMemUserForUser", 0x13A5ABEF);
    ASSERT_NE(printf, nullptr);
    (*printf)(*runtime, runtime->cpu());
    EXPECT_EQ(runtime->cpu().gpr[reg::v0], 0x600Du);
}

TEST_F(InstallSystem, AnExecutableWithoutModuleInformationIsRefused) {
    // An ELF32 header is 52 bytes. With the remaining fields zero it declares no program or
    // section headers, so it parses as an executable but has nowhere to hold module information.
    std::vector<uint8_t> header(52, 0);
    // After the magic come the marks for 32-bit, little-endian and version 1. The two-byte fields
    // below can therefore be set through their low byte alone.
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::copy(std::begin(ident), std::end(ident), header.begin());
    header[16] = 2;   // executable
    header[18] = 8;   // MIPS
    header[20] = 1;   // version
    header[40] = 52;  // header size
    const corvane::Elf32Image bare = corvane::Elf32Image::from_bytes(header, "bare.elf");
    try {
        halvard::install_system(*runtime, bare, halvard::ProfilePaths{}, skelda_app::system_modules());
        FAIL() << "installed without module information";
    } catch (const corvane::Error& error) {
        EXPECT_STREQ(error.what(), "PSP module info not found in executable");
    }
    // The refusal comes before a first thread is made, so a failed installation leaves no thread
    // in the kernel.
    EXPECT_TRUE(halvard::kernel().threads.empty());
}

// The first guest program that runs as a game would: interpreted from its entry
// through the installed system to its sceKernelExitGame.
TEST_F(InstallSystem, TheThreadsProgramRunsInterpretedToItsEnd) {
    corvane::install_interpreter_services();
    install();
    halvard::kernel().paced = false;
    // This must follow the installation, so that it takes the place of any binding the modules
    // made for the same import. Its stop reason is what tells a proper exit from any other end of
    // the run.
    runtime->register_hle("LoadExecForUser", exit_game_nid,
                          [](corvane::Runtime& rt, corvane::AllegrexContext&) { rt.stop("guest exited"); });
    testing::internal::CaptureStderr();
    runtime->run(image->runtime_entry(load_base), 50'000'000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(runtime->stop_reason(), "guest exited");

    std::vector<std::string> lines;
    std::istringstream in(err);
    // The runtime's own notices share standard error, so just the guest's lines are compared. The
    // full text is printed when the comparison fails.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("[guest] ", 0) == 0)
            lines.push_back(line);
    // The order matters as much as the text: the sleeper has to be asleep before the waker acts,
    // and main reports the sleeper's end before the waker's "ok".
    const std::vector<std::string> expected = {
        "[guest] main: started as disc0:/PSP_GAME/SYSDIR/EBOOT.BIN (33 bytes)",
        "[guest] sleeper: going to sleep",
        "[guest] waker: waking sleeper",
        "[guest] sleeper: woken with 0 after the waker's delay",
        "[guest] main: sleeper ended with 7",
        "[guest] waker: ok",
        "[guest] main: done",
    };
    EXPECT_EQ(lines, expected) << err;
}

}  // namespace
}  // namespace hle_test
