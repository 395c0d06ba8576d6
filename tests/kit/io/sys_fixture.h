#pragma once
// A fresh runtime, kernel and registrar per test with the system modules bound, and direct
// calls of the bound functions with their arguments in a0-a3.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "runtime/runtime.h"
#include "tests/support/guest_runtime_test.h"
#include "tests/support/scoped_env.h"

namespace sys_test {

namespace reg = corvane::reg;
using Context = corvane::AllegrexContext;

using test_support::image_top;
using test_support::ram_size;
using test_support::test_gp;
constexpr uint32_t scratch = 0x08A00000;  // free guest memory for a test's records

using test_support::ScopedEnv;

class SystemTest : public test_support::GuestRuntimeTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Calls module::name with the arguments in a0-a3 and answers v0 (0xDEADBEEF beforehand).
    uint32_t call(const std::string& module, const std::string& name, std::initializer_list<uint32_t> args = {});
    // The 64-bit answer v1:v0 of the last call.
    uint64_t wide_result() const;
    uint64_t load64(uint32_t address) const;
    void store64(uint32_t address, uint64_t value);

    std::unique_ptr<halvard::HleRegistrar> registrar;
    std::map<std::pair<std::string, std::string>, uint32_t> nids;
};

// Points SKELDA_DATA_DIR at a folder of the test process (the settings read it).
void use_test_data_folder();
// The process's temporary folder for this test binary's files.
std::string test_folder();

}  // namespace sys_test
