#pragma once
// The base of the fixtures that run guest code: a fresh runtime and kernel per test, the
// runtime's hooks cleared, and the settings in a data folder of the test process.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "kit/kernel/kernel.h"
#include "runtime/runtime.h"

namespace test_support {

constexpr uint32_t ram_size = 0x2000000;
constexpr uint32_t image_top = 0x08900000;
constexpr uint32_t test_gp = 0x08888000;

// Clears the runtime hooks that the kernel, the interpreter and overlay support install.
void clear_runtime_hooks();
// Points SKELDA_DATA_DIR at folder, made if missing, away from the user's own settings.
void use_data_folder(const std::filesystem::path& folder);

class GuestRuntimeTest : public ::testing::Test {
protected:
    // Hooks cleared, the data folder set, a fresh runtime of ram_size, the kernel reset and
    // (after before_install) installed over it at test_gp and image_top, unpaced.
    void start_guest_runtime(const std::filesystem::path& data_folder,
                             const std::function<void()>& before_install = {});
    // Hooks cleared and the kernel reset, so that nothing of the test outlives it.
    void stop_guest_runtime();

    // Calls the function bound for module::name at nid on the CPU context with arguments in
    // a0-a3 then t0-t3, v0 and v1 0xDEADBEEF beforehand; answers v0 (0xDEADBEEF when none is bound).
    uint32_t call_bound(const std::string& module, const std::string& name, uint32_t nid,
                        std::initializer_list<uint32_t> args);

    halvard::Kernel& k() { return halvard::kernel(); }
    corvane::GuestMemory& memory() { return runtime->memory; }
    corvane::AllegrexContext& cpu() { return runtime->cpu(); }

    std::unique_ptr<corvane::Runtime> runtime;
};

}  // namespace test_support
