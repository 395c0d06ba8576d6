#pragma once
// Stand-ins for the media tests: a shell and a GE backend that write every call the media
// code makes on them into one shared log, and a kernel fixture whose runtime knows the
// built-in NIDs, with the media state, flip state and controller fresh for each test.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../kernel/kernel_fixture.h"
#include "host_test_support.h"
#include "kit/gpu/ge_backend.h"
#include "kit/hle/hle_registrar.h"
#include "kit/host/controller.h"
#include "kit/host/display.h"
#include "kit/host/media_bringup.h"
#include "kit/host/shell.h"
#include "runtime/error.h"
#include "runtime/nid_registry.h"

namespace media_test {

using Log = std::vector<std::string>;

struct ShellSetup {
    std::string name = "headless";
    bool window = false;
    bool initialize_ok = true;
    std::string initialize_error;
    bool pump_result = true;
    bool present_result = true;
    halvard::host::PadState pad;
};

// Overrides the calls whose order or arguments the tests look at and takes the rest from
// QuietShell.
class StandInShell final : public host_test::QuietShell {
public:
    // The log is borrowed and may be null, in which case nothing is recorded. A log that is given
    // has to outlive the shell.
    StandInShell(ShellSetup setup, Log* log) : setup_(std::move(setup)), log_(log) {}

    // The pointer refers to the setup's own string, so it holds as long as the shell lives and
    // that name is not changed.
    const char* name() const override { return setup_.name.c_str(); }
    // The configuration is stored before the outcome is decided, so it can be inspected after a
    // failure too. The error text is written on failure alone and otherwise keeps what the caller
    // had in it.
    bool initialize(const halvard::host::ShellConfig& config, std::string& error) override {
        note("initialize");
        config_ = config;
        if (!setup_.initialize_ok) {
            error = setup_.initialize_error;
            return false;
        }
        up_ = true;
        return true;
    }
    // True from a successful initialize on; a shell that was merely constructed counts as not
    // available.
    bool available() const override { return up_; }
    bool has_window() const override { return setup_.window; }
    bool pump_events() override {
        note("pump_events");
        return setup_.pump_result;
    }
    void sample_pad() override { note("sample_pad"); }
    halvard::host::PadState pad() const override {
        note("pad");
        return setup_.pad;
    }
    halvard::host::PointerMotion take_mouse_motion() override {
        note("take_mouse_motion");
        return {};
    }
    halvard::host::PointerMotion take_touch_motion() override {
        note("take_touch_motion");
        return {};
    }
    // The framebuffer address goes into the log, while the target time is kept in last_target,
    // because a clock value differs from run to run and could not be matched as text. The result
    // comes from the setup, so a refused present can be played as well.
    bool present(const halvard::gpu::PresentImage&, uint32_t framebuffer,
                 std::optional<halvard::host::PresentClock::time_point> target) override {
        note("present " + corvane::hex32(framebuffer));
        last_target = target;
        return setup_.present_result;
    }
    void present_due() override { note("present_due"); }
    void present_until(halvard::host::PresentClock::time_point) override { note("present_until"); }
    void pause_interpolation() override { note("pause_interpolation"); }
    void set_fast_forward(bool on) override { note(on ? "set_fast_forward on" : "set_fast_forward off"); }
    // The ratio of a 480 by 272 picture, about 1.765.
    float game_aspect() const override {
        note("game_aspect");
        return 480.0f / 272.0f;
    }

    // Public, so that tests can read the values passed in and call the callbacks among them.
    halvard::host::ShellConfig config_;
    // Empty both before the first present and after one without a target; the log tells the two
    // apart.
    std::optional<halvard::host::PresentClock::time_point> last_target;
    ShellSetup setup_;

private:
    // Const, because the const queries are recorded too; it changes the vector behind the pointer
    // and not the shell itself.
    void note(const std::string& text) const {
        if (log_)
            log_->push_back("shell." + text);
    }

    Log* log_;
    bool up_ = false;
};

// The defaults give a backend that starts, needs no renderer and hands out pictures marked as CPU
// pixels.
struct BackendSetup {
    bool needs_renderer = false;
    bool initialize_ok = true;
    std::string initialize_error;
    bool capture_ok = true;
    uint8_t image_kind = halvard::gpu::PresentImage::cpu_pixels;
};

// Tracks calls in two ways: steps whose order matters go into the log, and draws are just counted.
// The functions with empty bodies leave no trace, so a test can't conclude from the log that they
// were not called.
class StandInBackend final : public halvard::gpu::GeBackend {
public:
    StandInBackend(BackendSetup setup, Log* log) : setup_(setup), log_(log) {}

    bool needs_renderer() const override { return setup_.needs_renderer; }
    // The configuration is not kept. The error is set on failure alone, as in the shell.
    bool initialize(const halvard::gpu::BackendConfig&, std::string& error) override {
        note("initialize");
        if (!setup_.initialize_ok) {
            error = setup_.initialize_error;
            return false;
        }
        return true;
    }
    void shutdown() override {}
    void begin_frame() override { note("begin_frame"); }
    void begin_display_list() override {}
    // Counts without logging, so a frame with many draws does not bury the lines a test compares.
    void submit(const halvard::gpu::DrawCall&, const corvane::GuestMemory&) override { ++draws_; }
    void block_transfer(const halvard::gpu::BlockTransfer&, corvane::GuestMemory&) override {}
    void write_back_frame(corvane::GuestMemory&) override { note("write_back_frame"); }
    void read_back_framebuffer(uint32_t, corvane::GuestMemory&) override {}
    bool write_back_depth(uint32_t, uint32_t, uint32_t, corvane::GuestMemory&, const char*) override { return false; }
    // The log tells whether pixels were given but not their address, which varies between runs. An
    // upload may read "upload_frame", then the address, "480x272 stride 512 pixels".
    void upload_frame(uint32_t address, const uint8_t* pixels, uint32_t width, uint32_t height,
                      uint32_t stride) override {
        note("upload_frame " + corvane::hex32(address) + " " + std::to_string(width) + "x" + std::to_string(height) +
             " stride " + std::to_string(stride) + (pixels ? " pixels" : " null"));
        uploaded = pixels;
    }
    // Each request counts as one presented frame, even if the shell then refuses to present it.
    // The image carries just its kind; the other fields keep their defaults.
    halvard::gpu::PresentImage present_image(uint32_t frame_buffer) override {
        note("present_image " + corvane::hex32(frame_buffer));
        ++frames_;
        halvard::gpu::PresentImage image;
        image.kind = setup_.image_kind;
        return image;
    }
    bool capture_frame(const std::string& path) override {
        note("capture_frame " + path);
        return setup_.capture_ok;
    }
    uint64_t draws_submitted() const override { return draws_; }
    uint64_t frames_presented() const override { return frames_; }
    // Two sizes in one number: the width 480 in the low 32 bits and the height 272 in the high
    // ones. The height is widened to 64 bits before the shift, as shifting a 32-bit value by 32
    // would be undefined.
    uint64_t target_size() const override { return 480 | (uint64_t{272} << 32); }

    // The pointer of the latest upload, for comparing identity. The memory belongs to the caller
    // and may be gone by the time a test looks, so it should not be read through.
    const uint8_t* uploaded = nullptr;

private:
    void note(const std::string& text) {
        if (log_)
            log_->push_back("backend." + text);
    }

    BackendSetup setup_;
    Log* log_;
    uint64_t draws_ = 0;
    uint64_t frames_ = 0;
};

// A kernel test whose runtime knows the built-in NIDs, and fresh media, flip and
// controller state.
class MediaTest : public kernel_test::KernelTest {
protected:
    // The base comes first because the next line already uses its runtime. The resets follow, so a
    // test doesn't see a shell, flip or controller state left by another.
    void SetUp() override {
        KernelTest::SetUp();
        corvane::add_builtin_nid_table(runtime->nids());
        halvard::reset_media_for_tests();
        halvard::reset_flip_state_for_tests();
        halvard::reset_controller_for_tests();
    }
    void TearDown() override {
        halvard::reset_media_for_tests();
        KernelTest::TearDown();
    }

    // Installs stand-ins as the running shell and backend; either may be left out.
    StandInShell* install_shell(ShellSetup setup = {}) {
        auto shell = std::make_unique<StandInShell>(std::move(setup), &log);
        std::string error;
        shell->initialize({}, error);
        StandInShell* raw = shell.get();
        halvard::media_state().shell = std::move(shell);
        log.clear();
        return raw;
    }
    // Unlike the shell, the backend is installed without a call to initialize, so initialize_ok
    // has no effect here and the log stays as it is. The returned pointer is borrowed in the same
    // way.
    StandInBackend* install_backend(BackendSetup setup = {}) {
        auto backend = std::make_unique<StandInBackend>(setup, &log);
        StandInBackend* raw = backend.get();
        halvard::media_state().backend = std::move(backend);
        return raw;
    }

    // The NID the built-in table gives module::name.
    uint32_t nid(const std::string& module, const std::string& name) {
        for (const auto& entry : runtime->nids().all()) {
            if (entry.module == module && entry.name == name)
                return entry.nid;
        }
        ADD_FAILURE() << "no NID for " << module << "::" << name;
        return 0;
    }
    // The handler registered for module::name.
    corvane::HleHandler bound(const std::string& module, const std::string& name) {
        const corvane::HleHandler* handler = runtime->find_hle(module, nid(module, name));
        if (handler == nullptr) {
            ADD_FAILURE() << module << "::" << name << " is not bound";
            return {};
        }
        return *handler;
    }
    // An import stub in the fixture's form that calls the bound module::name.
    uint32_t stub_for(const std::string& module, const std::string& name) { return hle(name, bound(module, name)); }
    // Calls the bound function at once with a0 to a2, outside any thread; answers v0.
    uint32_t invoke(const std::string& module, const std::string& name, uint32_t a0 = 0, uint32_t a1 = 0,
                  uint32_t a2 = 0) {
        // Starts with the registers at zero, so arguments that are not given read as 0, and so
        // does the result if the handler never writes v0.
        corvane::AllegrexContext context{};
        context.gpr[kernel_test::reg::a0] = a0;
        context.gpr[kernel_test::reg::a1] = a1;
        context.gpr[kernel_test::reg::a2] = a2;
        bound(module, name)(*runtime, context);
        return context.gpr[kernel_test::reg::v0];
    }

    Log log;
};

}  // namespace media_test
