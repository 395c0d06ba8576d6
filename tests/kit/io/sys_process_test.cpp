// ModuleMgrForUser's module loading over memory-stick files, start, stop and unload, and the
// calling thread's own end.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/hle/hle_helpers.h"
#include "kit/io/io_module.h"
#include "kit/io/open_files.h"
#include "kit/io/system_registrars.h"
#include "sys_fixture.h"

namespace sys_test {
namespace {

namespace fs = std::filesystem;

// A module file: "~PSP" at `at`, the name 10 bytes after it, padded to `size` bytes.
std::vector<uint8_t> module_file(size_t size, size_t at, const std::string& name) {
    // Zero-filled, so a name shorter than the space left is terminated without further work.
    std::vector<uint8_t> bytes(size, 0);
    const char magic[] = {'~', 'P', 'S', 'P'};
    // The caller must leave at least 4 bytes after `at`; this copy is not bounded by the size,
    // unlike the name below.
    std::copy(magic, magic + 4, bytes.begin() + static_cast<std::ptrdiff_t>(at));
    // Cuts the name at the end of the file. In 42 bytes with the header at 0, the name may fill
    // offsets 10 to 41.
    for (size_t i = 0; i < name.size() && at + 10 + i < size; ++i)
        bytes[at + 10 + i] = static_cast<uint8_t>(name[i]);
    return bytes;
}

TEST(StockModuleName, HeaderPositionsAndLengths) {
    struct Case {
        std::vector<uint8_t> head;
        std::string name;
    };
    std::vector<uint8_t> late = module_file(256, 200, "late");
    std::vector<uint8_t> two = module_file(100, 0, "first");
    const std::vector<uint8_t> second = module_file(100, 40, "second");
    // Lays a second header over the first file from byte 40 on. The first name sits at offsets 10
    // to 14 and survives, so the answer shows which header wins: the earlier one.
    std::copy(second.begin() + 40, second.end(), two.begin() + 40);
    // A header counts only if 43 bytes remain from its position: 213 + 43 is exactly 256, while
    // 214 + 43 is one too many. Names are cut to 28 characters, and a header with an empty name
    // gives an empty string, not "unknown".
    const Case cases[] = {
        {module_file(42, 0, "short"), "unknown"},  // too short to hold a header
        {module_file(43, 0, "sceFont"), "sceFont"},
        {module_file(256, 213, "edge"), "edge"},  // the last position that leaves 43 bytes
        {module_file(256, 214, "over"), "unknown"},
        {late, "late"},
        {two, "first"},
        {module_file(80, 0, std::string(40, 'n')), std::string(28, 'n')},
        {module_file(80, 0, ""), ""},
        {{}, "unknown"},
        {std::vector<uint8_t>(256, 0x41), "unknown"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(halvard::stock_module_name(c.head), c.name) << c.head.size();
}

// Adds a memory stick to the system fixture: files written to a host folder are opened by the
// guest under ms0:. The folder is not emptied between tests, so NONE.PRX must stay a name that no
// test writes.
class ModuleLoading : public SystemTest {
protected:
    void SetUp() override {
        // Must come first, because the registrar used below belongs to the base fixture.
        SystemTest::SetUp();
        stick = fs::path(test_folder()) / "ms0";
        fs::create_directories(stick / "MODS");
        // Clears I/O state left by earlier tests before register_io sets it up for this test's
        // stick.
        halvard::reset_io_state_for_tests();
        halvard::register_io(*registrar, {}, stick);
    }
    void TearDown() override {
        // Undoes SetUp in reverse, I/O state before the base fixture.
        halvard::reset_io_state_for_tests();
        SystemTest::TearDown();
    }
    // An existing file is replaced. The stream closes when the method returns, so the content is
    // complete before a test loads it; binary mode keeps the bytes unchanged on each host.
    void write(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream out(stick / "MODS" / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Places the path at scratch, overwriting what was there, and passes its address in a0. The
    // answer is a new uid or, if the file cannot be opened, the error code.
    uint32_t load(const std::string& guest_path) {
        halvard::write_cstring(memory(), scratch, guest_path, 256);
        return call("ModuleMgrForUser", "sceKernelLoadModule", {scratch, 0, 0});
    }
    fs::path stick;
};

TEST_F(ModuleLoading, LoadModuleHandsOutUidsAndNamesTheModuleOnce) {
    write("LIBA.PRX", module_file(300, 16, "libA_test"));
    testing::internal::CaptureStderr();
    const uint32_t first = load("ms0:/MODS/LIBA.PRX");
    const uint32_t second = load("ms0:/MODS/LIBA.PRX");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(second, first + 1);
    EXPECT_GE(first, 0x100u);
    // Two loads give one line, since a module name is announced once. The exact comparison
    // therefore needs a name that no other test in the process loads.
    EXPECT_EQ(err, "[module] loaded stock module libA_test from ms0:/MODS/LIBA.PRX (HLE)\n");
    // Loaded modules draw from the kernel's common uid counter, which now stands just past the
    // second module.
    EXPECT_EQ(static_cast<int32_t>(k().next_uid), static_cast<int32_t>(second + 1));
}

TEST_F(ModuleLoading, AMissingFileAnswersItsOpenErrorEveryTime) {
    // Opens the same path directly to learn the expected code, so the test holds no error number
    // of its own.
    const int64_t open_error = halvard::open_guest_file("ms0:/MODS/NONE.PRX", 1);
    ASSERT_LT(open_error, 0);
    // Keeps the low 32 bits, the form in which a negative result appears in v0: -1 would become
    // 0xFFFFFFFF.
    const uint32_t code = static_cast<uint32_t>(open_error);
    const int32_t uid_before = k().next_uid;
    testing::internal::CaptureStderr();
    EXPECT_EQ(load("ms0:/MODS/NONE.PRX"), code);
    EXPECT_EQ(load("ms0:/MODS/NONE.PRX"), code);
    const std::string line = "[module] cannot load ms0:/MODS/NONE.PRX: " + corvane::hex32(code) + "\n";
    // Failures are reported on every attempt, in contrast to the line for a successful load.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
    // A failed load must not use up a uid.
    EXPECT_EQ(k().next_uid, uid_before);
}

TEST_F(ModuleLoading, LoadModuleByIdReadsTheOpenFile) {
    write("LIBB.PRX", module_file(64, 0, "libB_by_id"));
    const int64_t fd = halvard::open_guest_file("ms0:/MODS/LIBB.PRX", 1);
    ASSERT_GE(fd, 0);
    testing::internal::CaptureStderr();
    const uint32_t uid = call("ModuleMgrForUser", "sceKernelLoadModuleByID", {static_cast<uint32_t>(fd), 0, 0});
    // An unknown descriptor still gets a uid, for a module called "unknown".
    const uint32_t unknown = call("ModuleMgrForUser", "sceKernelLoadModuleByID", {0x7777, 0, 0});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(unknown, uid + 1);
    // Loading by descriptor has no path to show, so the line lacks the "from" part.
    const std::string named = "[module] loaded stock module libB_by_id (HLE)\n";
    // The "unknown" line is said once per process, perhaps by an earlier test.
    EXPECT_TRUE(err == named || err == named + "[module] loaded stock module unknown (HLE)\n") << err;
}

TEST_F(ModuleLoading, StartStopAndUnloadGiveTheUidBackAndSpeakOnce) {
    testing::internal::CaptureStderr();
    // Uids 5 and 6 were not loaded here: the functions hand back their first argument without
    // requiring a known module. Stopping 5 twice and unloading 0xFFFFFFFF work the same way.
    EXPECT_EQ(call("ModuleMgrForUser", "sceKernelStartModule", {5}), 5u);
    EXPECT_EQ(call("ModuleMgrForUser", "sceKernelStartModule", {6}), 6u);
    EXPECT_EQ(call("ModuleMgrForUser", "sceKernelStopModule", {5}), 5u);
    EXPECT_EQ(call("ModuleMgrForUser", "sceKernelStopModule", {5}), 5u);
    EXPECT_EQ(call("ModuleMgrForUser", "sceKernelUnloadModule", {0xFFFFFFFF}), 0xFFFFFFFFu);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[module] sceKernelStartModule\n[module] sceKernelStopModule\n[module] sceKernelUnloadModule\n");
}

TEST_F(ModuleLoading, StopUnloadSelfEndsAndDeletesTheCallingThread) {
    const uint32_t entry = 0x08890000;
    k().start_loader_thread(cpu(), entry);
    const int32_t self = k().current_thread;
    const int32_t other = k().create_thread("other", entry + 0x100, 0x30, 0x1000, 0, test_gp);
    ASSERT_EQ(k().start_thread(cpu(), other, 0, 0), 0);
    // Starting the other thread does not switch to it, so the switch seen below must come from the
    // calling thread's end.
    ASSERT_EQ(k().current_thread, self);
    // The answer is ignored: the caller is gone afterwards, and the registers belong to the other
    // thread.
    call("ModuleMgrForUser", "sceKernelStopUnloadSelfModuleWithStatus", {0, 7, 0, 0});
    EXPECT_EQ(k().find_thread(self), nullptr);
    EXPECT_EQ(k().current_thread, other);
    // The context now stands at the other thread's entry, 0x08890100, ready for its first
    // instruction.
    EXPECT_EQ(cpu().pc, entry + 0x100);
}

}  // namespace
}  // namespace sys_test
