#pragma once
// Shared pieces of the runtime core tests: an environment guard and a fixture
// that gives each test a fresh runtime and leaves the process-wide hooks clear.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.h"

namespace corvane_test {

constexpr uint32_t kRam32 = 0x2000000;

// Sets (or with a null value unsets) one variable for the guard's lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

inline void clear_runtime_hooks() {
    corvane::set_runtime_missing_function_hook(nullptr);
    corvane::set_runtime_unsupported_hook(nullptr);
    corvane::set_runtime_starvation_hook(nullptr, 0);
    corvane::set_runtime_heartbeat_hook(nullptr, 0);
    corvane::set_runtime_pre_dispatch_hook(nullptr);
    corvane::set_runtime_post_dispatch_hook(nullptr);
    corvane::set_runtime_pre_chained_call_hook(nullptr);
    corvane::set_runtime_post_chained_call_hook(nullptr);
    corvane::set_runtime_post_import_hook(nullptr);
    corvane::set_interpreter_services({});
}

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        clear_runtime_hooks();
        corvane::set_runtime_thread_identity(1, "main");
        runtime = std::make_unique<corvane::Runtime>(kRam32);
    }
    void TearDown() override { clear_runtime_hooks(); }

    corvane::Runtime& rt() { return *runtime; }
    corvane::AllegrexContext& ctx() { return runtime->cpu(); }

    std::unique_ptr<corvane::Runtime> runtime;
};

}  // namespace corvane_test
