#pragma once
// A kernel test whose runtime knows the built-in NIDs and has the sceAudio and sceSasCore
// functions bound, with fresh channels and SAS cores; guest threads call them through stubs.

#include <gtest/gtest.h>

#include <string>

#include "../kernel/kernel_fixture.h"
#include "kit/hle/hle_registrar.h"

namespace audio_test {

using kernel_test::Context;
namespace reg = kernel_test::reg;

class AudioTest : public kernel_test::KernelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The function bound for module::name.
    corvane::HleHandler bound(const std::string& module, const std::string& name);
    // A stub that guest routines call to reach module::name.
    uint32_t stub_for(const std::string& module, const std::string& name) { return hle(name, bound(module, name)); }
    // Calls module::name at once, outside any thread, with a0..a3 and t0..t3; answers v0.
    uint32_t invoke(const std::string& module, const std::string& name, std::initializer_list<uint32_t> args);
    // The sceAudio and sceSasCore shorthands.
    uint32_t audio(const std::string& name, std::initializer_list<uint32_t> args) { return invoke("sceAudio", name, args); }
    uint32_t sas(const std::string& name, std::initializer_list<uint32_t> args) { return invoke("sceSasCore", name, args); }
};

}  // namespace audio_test
