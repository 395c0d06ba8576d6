// The VFPU guest program of tests/guest/vfpu, run from its entry through the
// dispatch loop and the interpreter to its call of sceKernelExitGame.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "runtime/elf_image.h"
#include "runtime/interpreter.h"
#include "runtime/runtime.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/runtime/vfpu_test_support.h"

using namespace corvane;
using namespace vfpu_test;

namespace {

void stop_as_exited(CorpusRuntime& runtime, AllegrexContext&) { static_cast<Runtime&>(runtime).stop("guest exited"); }

class VfpuGuestTest : public corvane_test::RuntimeTest {
protected:
    static constexpr uint32_t kLoadBase = 0x08804000;
    static constexpr uint32_t kResults = 0x08A02000;

    void SetUp() override {
        RuntimeTest::SetUp();
        install_interpreter_services();
    }

    void run_program() {
        const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
        const std::filesystem::path path = exe.parent_path().parent_path() / "guest" / "vfpu" / "vfpu.elf";
        if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is not built (guest programs off)";
        const Elf32Image image = Elf32Image::from_file(path);
        image.load_and_relocate(rt().memory, kLoadBase);
        const auto info = image.find_module_info(rt().memory, kLoadBase);
        ASSERT_TRUE(info.has_value());
        for (const PspImport& import : image.scan_imports(rt().memory, *info))
            if (import.module == "LoadExecForUser") rt().register_function(import.stub, stop_as_exited, "sceKernelExitGame");
        ctx().gpr[29] = 0x09F00000;
        testing::internal::CaptureStderr();
        rt().run(image.runtime_entry(kLoadBase), 10'000'000);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(rt().stop_reason(), "guest exited");
    }
    uint32_t result(unsigned i) { return rt().memory.load32(kResults + 4 * i); }
};

TEST_F(VfpuGuestTest, InterpretedProgramGivesTheVfpuResults) {
    ScopedDotMode exact(0);
    run_program();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::map<unsigned, uint32_t> expected = {
        // A reversing source prefix; the prefixed triple dot; the exact dot's small term and truncation.
        {0, bits(4)}, {1, bits(3)}, {2, bits(2)}, {3, bits(1)}, {4, bits(34)}, {5, bits(1)}, {6, 0x3F800000},
        // vcrsp.t, vqmul.q, vfad.t, vavg.q.
        {8, 0}, {9, 0}, {10, bits(1)}, {12, bits(24)}, {13, bits(48)}, {14, bits(48)}, {15, bits(-6)},
        {16, bits(6)}, {17, bits(3)},
        // vf2h.q, vh2f.s, vi2uc.t, vi2s.p, vt5650.s, vuc2i.s, the first random word.
        {20, 0x00027C00}, {21, 0x80007BFF}, {24, 0x7F800200}, {25, 0}, {28, 0x000100FF}, {29, 0x9ABC1234},
        {30, 0xF81F}, {32, 0x7FFFFFFF}, {33, 0}, {34, 0}, {35, 0}, {36, 0x45544086},
        // vf2in, vf2iz, vf2iu, vf2in of NaN, vf2id of -inf, vi2f with scale 1.
        {37, 2}, {38, 0xFFFFFFFF}, {39, 2}, {40, 0x7FFFFFFF}, {41, 0x80000000}, {42, bits(1.5f)},
        // vhtfm3 with its homogeneous lane, vmidt.q with an abs bit.
        {44, bits(6)}, {45, bits(8)}, {46, bits(1)}, {48, 0x3EAAAAAB},
        // vsat0 and vsqrt of -0, vmax and vmin of a NaN and 1.
        {49, 0}, {50, 0}, {52, kQuietNan}, {53, bits(1)},
        // vsocp.p, vbfy1.q.
        {56, bits(0.75f)}, {57, bits(0.25f)}, {58, 0}, {59, bits(1)},
        {60, bits(3)}, {61, bits(-1)}, {62, bits(7)}, {63, bits(-1)},
        // vcmp.q EQ and the branches on its bits.
        {64, 0x1D}, {65, 1}, {66, 1}, {67, 0},
        // Prefixes after a fully masked operation, and the untouched destination.
        {68, 0xE4}, {69, 0xE4}, {70, 0}, {71, bits(1)},
    };
    for (const auto& [index, value] : expected) EXPECT_EQ(result(index), value) << "result " << index;
    // The libm result under the tolerance policy.
    expect_libm_close(flt(result(51)), 1.0);
}

}  // namespace
