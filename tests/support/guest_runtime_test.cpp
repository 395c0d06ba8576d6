/*
 * Sets up and clears the state a guest test runs on: the runtime hooks, the kernel and the
 * fixture's own runtime. The hooks and the kernel are reached through free functions, not held by
 * the fixture, so both start and stop reset them. call_bound uses the runtime, so
 * start_guest_runtime must come first.
 */
#include "tests/support/guest_runtime_test.h"

#include <cstdlib>

#include "runtime/interpreter.h"
#include "tests/support/guest_arguments.h"
#include "runtime/runtime_hooks.h"

namespace test_support {

void clear_runtime_hooks() {
    corvane::set_runtime_missing_function_hook(nullptr);
    corvane::set_runtime_unsupported_hook(nullptr);
    corvane::set_runtime_starvation_hook(nullptr, 0);
    corvane::set_runtime_post_import_hook(nullptr);
    corvane::set_interpreter_services({});
}

void use_data_folder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    ::setenv("SKELDA_DATA_DIR", folder.c_str(), 1);
}

void GuestRuntimeTest::start_guest_runtime(const std::filesystem::path& data_folder,
                                           const std::function<void()>& before_install) {
    use_data_folder(data_folder);
    clear_runtime_hooks();
    runtime = std::make_unique<corvane::Runtime>(ram_size);
    halvard::reset_kernel_for_tests();
    // Runs between the reset and the install, so the reset can't undo what it prepares and the
    // install comes after it.
    if (before_install)
        before_install();
    k().install(*runtime, test_gp, image_top);
    k().paced = false;
}

uint32_t GuestRuntimeTest::call_bound(const std::string& module, const std::string& name, uint32_t nid,
                                      std::initializer_list<uint32_t> args) {
    namespace reg = corvane::reg;
    const corvane::HleHandler* handler = runtime->find_hle(module, nid);
    EXPECT_NE(handler, nullptr) << module << "::" << name << " is not bound";
    // EXPECT_NE records the failure but carries on, so the null handler needs its own return.
    if (handler == nullptr)
        return 0xDEADBEEF;
    set_arguments(cpu(), args);
    // A handler that leaves v0 alone thus answers 0xDEADBEEF, not a value left from an earlier
    // call.
    cpu().gpr[reg::v0] = 0xDEADBEEF;
    cpu().gpr[reg::v1] = 0xDEADBEEF;
    const corvane::HleHandler copy = *handler;  // the call may bind functions and move the table
    copy(*runtime, cpu());
    return cpu().gpr[reg::v0];
}

void GuestRuntimeTest::stop_guest_runtime() {
    clear_runtime_hooks();
    halvard::reset_kernel_for_tests();
}

}  // namespace test_support
