// The kit-built program of tests/guest/ge_demo, run interpreted through the system
// installation with the GE module over the null backend and a stand-in for the display
// flip: its lists draw, its GE callbacks run in the guest, and its frames capture as BMPs.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kit/gpu/ge_module.h"
#include "kit/gpu/null_backend.h"
#include "kit/hle/hle_registrar.h"
#include "app/modules/system_modules.h"
#include "kit/hle/install_system.h"
#include "kit/hle/system_memory.h"
#include "kit/kernel/kernel.h"
#include "runtime/elf_image.h"
#include "runtime/interpreter.h"
#include "runtime/nid_registry.h"
#include "runtime/runtime.h"
#include "runtime/runtime_hooks.h"

namespace {

namespace fs = std::filesystem;
namespace reg = corvane::reg;

// Runs two guest programs from their entry to their exit call and checks what they printed and
// drew. Both tests load the ELF, install the system, bind the GE functions to a null backend and
// replace the exit function with one that stops the runtime; the guest's lines then come back
// through captured stderr. The demo test also stands in for the display flip, so that each flip
// presents and captures a frame. Hooks and kernel state belong to the process and not to a
// runtime, so they are reset before and after a run.
constexpr uint32_t kLoadBase = 0x08804000;
constexpr uint32_t kExitGameNid = 0x05572A5F;
constexpr uint32_t kSetFrameBufNid = 0x289D82FE;

// The build defines the macro when it has the guest program; without it the path is empty and the
// tests skip.
fs::path demo_path() {
#ifdef SKELDA_GE_DEMO_ELF
    return SKELDA_GE_DEMO_ELF;
#else
    return {};
#endif
}

fs::path signals_path() {
#ifdef SKELDA_GE_SIGNALS_ELF
    return SKELDA_GE_SIGNALS_ELF;
#else
    return {};
#endif
}

// The hooks and interpreter services are process-wide and would outlast the runtime they were
// installed for, so a later test in the same process could still reach them.
void clear_runtime_hooks() {
    corvane::set_runtime_missing_function_hook(nullptr);
    corvane::set_runtime_unsupported_hook(nullptr);
    corvane::set_runtime_starvation_hook(nullptr, 0);
    corvane::set_interpreter_services({});
}

class GeDemo : public ::testing::Test {
protected:
    void SetUp() override {
        if (demo_path().empty() || !fs::exists(demo_path()))
            GTEST_SKIP() << "the guest program ge_demo is not built (guest programs off)";
        // The process id keeps test processes that run side by side out of each other's folder.
        folder = fs::temp_directory_path() / ("ge-demo-tests-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        ::setenv("SKELDA_DATA_DIR", folder.c_str(), 1);
        clear_runtime_hooks();
        halvard::reset_kernel_for_tests();
        halvard::reset_volatile_memory_for_tests();
    }
    void TearDown() override {
        clear_runtime_hooks();
        halvard::reset_kernel_for_tests();
        // TearDown also runs after a skip in SetUp, and then the folder was never named or
        // created.
        if (!folder.empty())
            fs::remove_all(folder);
    }

    // Serves as the data folder given through SKELDA_DATA_DIR and receives the captured frames.
    fs::path folder;
};

TEST_F(GeDemo, ThreeFramesOfListsSignalsAndFinishes) {
    corvane::Runtime runtime(32 * 1024 * 1024);
    corvane::add_builtin_nid_table(runtime.nids());
    const corvane::Elf32Image image = corvane::Elf32Image::from_file(demo_path());
    image.load_and_relocate(runtime.memory, kLoadBase);
    testing::internal::CaptureStdout();
    halvard::install_system(runtime, image, halvard::ProfilePaths{}, skelda_app::system_modules());
    testing::internal::GetCapturedStdout();
    halvard::kernel().paced = false;

    // The backend gets a pointer to this stream and the last check reads it after shutdown, so it
    // is declared ahead of the backend and outlives it.
    std::ostringstream backend_lines;
    std::unique_ptr<halvard::gpu::GeBackend> backend = halvard::gpu::make_null_backend({}, &backend_lines);
    std::string error;
    ASSERT_TRUE(backend->initialize({}, error));
    halvard::gpu::GeModule module;
    // The lambda refers to the local unique_ptr, which has to stay alive for as long as the module
    // may ask for its backend.
    module.backend = [&backend] { return backend.get(); };
    halvard::HleRegistrar registrar(runtime);
    halvard::gpu::register_ge(registrar, module);

    // The display hub's share of a flip, as far as a backend sees it.
    std::vector<uint32_t> flips;
    // The handler captures this test's locals by reference, which holds because the run ends
    // inside the test body.
    runtime.register_hle("sceDisplay", kSetFrameBufNid, [&](corvane::Runtime& rt, corvane::AllegrexContext& ctx) {
        flips.push_back(ctx.gpr[reg::a0]);
        backend->write_back_frame(rt.memory);
        backend->present_image(ctx.gpr[reg::a0]);
        // The name uses the presented count after present_image has run, so the first flip writes
        // frame_1.bmp and the third frame_3.bmp, the names that the loop below opens. Capturing
        // before presenting would shift them by one.
        const std::string path = (folder / ("frame_" + std::to_string(backend->frames_presented()) + ".bmp")).string();
        EXPECT_TRUE(backend->capture_frame(path));
        backend->begin_frame();
        halvard::kernel().finish(ctx, 0);
    });
    runtime.register_hle("LoadExecForUser", kExitGameNid,
                         [](corvane::Runtime& rt, corvane::AllegrexContext&) { rt.stop("guest exited"); });

    corvane::install_interpreter_services();
    // The guest's printed lines arrive on stderr, so the capture has to begin before the run and
    // end before the first check that shows them.
    testing::internal::CaptureStderr();
    runtime.run(image.runtime_entry(kLoadBase), 50'000'000);
    const std::string printed = testing::internal::GetCapturedStderr();
    // This check is fatal because counts and frames from a run that broke off would only add
    // noise; TearDown still cleans up.
    ASSERT_EQ(runtime.stop_reason(), "guest exited") << printed;

    EXPECT_NE(printed.find("[guest] ge_demo: 3 frames, 0 lists still running\n"
                           "[guest] ge_demo: 3 signals (last 0x00000123), 3 finishes\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(flips, (std::vector<uint32_t>{0x04000000, 0x04000000, 0x04000000}));
    // Nine draws over three frames, three to a frame on average.
    EXPECT_EQ(backend->draws_submitted(), 9u);
    EXPECT_EQ(backend->frames_presented(), 3u);
    EXPECT_TRUE(module.lists.empty()) << "every list was done and synced away";
    EXPECT_TRUE(module.callbacks.empty());

    for (int frame = 1; frame <= 3; ++frame) {
        std::ifstream in(folder / ("frame_" + std::to_string(frame) + ".bmp"), std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // A missing file reads as no bytes and stops here, before the next line takes the first
        // two bytes of the vector. The size is exact, so a change to the capture's dimensions or
        // pixel depth has to be followed here.
        ASSERT_EQ(bytes.size(), 391734u) << frame;
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 2), "BM");
    }
    backend->shutdown();
    EXPECT_NE(backend_lines.str().find("[render] null backend: 3 frames, 9 draws submitted, 0 block transfers, 0 uploads"),
              std::string::npos)
        << backend_lines.str();
}

// tests/guest/ge_signals: a SIGNAL + END pair does not end its list. Each list goes on to
// its draw and FINISH + END, the signal callback comes first, then the finish callback with
// its argument, then sceGeListSync sees the list done.
TEST(GeSignals, SignalEndPairsGoOnToTheFinishCallback) {
    // This test has no fixture, so it checks for its program and does the resets itself at both
    // ends.
    if (signals_path().empty() || !fs::exists(signals_path()))
        GTEST_SKIP() << "the guest program ge_signals is not built (guest programs off)";
    clear_runtime_hooks();
    halvard::reset_kernel_for_tests();
    halvard::reset_volatile_memory_for_tests();
    // Both results are copied out of the inner scope, because the runtime, the module and the
    // backend are gone when the scope closes.
    std::string printed;
    uint64_t draws = 0;
    {
        corvane::Runtime runtime(32 * 1024 * 1024);
        corvane::add_builtin_nid_table(runtime.nids());
        const corvane::Elf32Image image = corvane::Elf32Image::from_file(signals_path());
        image.load_and_relocate(runtime.memory, kLoadBase);
        testing::internal::CaptureStdout();
        halvard::install_system(runtime, image, halvard::ProfilePaths{}, skelda_app::system_modules());
        testing::internal::GetCapturedStdout();
        halvard::kernel().paced = false;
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
        testing::internal::CaptureStderr();
        runtime.run(image.runtime_entry(kLoadBase), 50'000'000);
        printed = testing::internal::GetCapturedStderr();
        // Not fatal, so that the shutdown and the resets below still happen when the guest stopped
        // for another reason.
        EXPECT_EQ(runtime.stop_reason(), "guest exited") << printed;
        draws = backend->draws_submitted();
        backend->shutdown();
    }
    clear_runtime_hooks();
    halvard::reset_kernel_for_tests();

    std::string expected;
    // Each row gives the printed name, the signal id and the list id. List ids follow the order of
    // enqueueing, which leaves 5 for the jump list added after the loop.
    const struct {
        const char* name;
        unsigned id, list;
    } lists[] = {{"suspend", 0x11, 1}, {"continue", 0x12, 2}, {"pause", 0x13, 3}, {"sync", 0x18, 4}};
    char line[256];
    for (const auto& l : lists) {
        // The finish id is the signal id with bit 0x80 set: for suspend, signal 0x00000011 is
        // followed by finish 0x00000091 and sync 0x00000001. The longest block, for continue,
        // takes 180 characters, so the buffer of 256 does not cut it.
        std::snprintf(line, sizeof line,
                      "[guest] ge_signals: %s\n"
                      "[guest] ge_signals:   signal 0x%08X 0x00005151\n"
                      "[guest] ge_signals:   finish 0x%08X 0x0000F1F1\n"
                      "[guest] ge_signals:   sync 0x%08X 0x00000000\n",
                      l.name, l.id, 0x80 | l.id, l.list);
        expected += line;
    }
    // The jump signal reports nothing itself; its list still reaches its finish.
    expected += "[guest] ge_signals: jump\n"
                "[guest] ge_signals:   finish 0x000000A0 0x0000F1F1\n"
                "[guest] ge_signals:   sync 0x00000005 0x00000000\n"
                "[guest] ge_signals: done\n";
    // The blocks are searched for as one string, so a missing, extra or reordered line anywhere
    // between the first and the last fails the test.
    EXPECT_NE(printed.find(expected), std::string::npos) << printed;
    EXPECT_EQ(draws, 5u) << "every list drew its triangle after the signal";
}

}  // namespace
