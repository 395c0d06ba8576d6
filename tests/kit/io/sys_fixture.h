#pragma once
// A fresh runtime, kernel and registrar per test with the system modules bound, and direct
// calls of the bound functions with their arguments in a0-a3.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "runtime/runtime.h"

namespace sys_test {

namespace reg = corvane::reg;
using Context = corvane::AllegrexContext;

constexpr uint32_t ram_size = 0x2000000;
constexpr uint32_t test_gp = 0x08888000;
constexpr uint32_t image_top = 0x08900000;
constexpr uint32_t scratch = 0x08A00000;  // free guest memory for a test's records

// Sets (or with null unsets) one variable for the guard's lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

class SystemTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    halvard::Kernel& k() { return halvard::kernel(); }
    corvane::GuestMemory& memory() { return runtime->memory; }
    Context& cpu() { return runtime->cpu(); }

    // Calls module::name with the arguments in a0-a3 and answers v0 (0xDEADBEEF beforehand).
    uint32_t call(const std::string& module, const std::string& name, std::initializer_list<uint32_t> args = {});
    // The 64-bit answer v1:v0 of the last call.
    uint64_t wide_result() const;
    uint64_t load64(uint32_t address) const;
    void store64(uint32_t address, uint64_t value);

    std::unique_ptr<corvane::Runtime> runtime;
    std::unique_ptr<halvard::HleRegistrar> registrar;
    std::map<std::pair<std::string, std::string>, uint32_t> nids;
};

// Points SKELDA_DATA_DIR at a folder of the test process (the settings read it).
void use_test_data_folder();
// The process's temporary folder for this test binary's files.
std::string test_folder();

}  // namespace sys_test
