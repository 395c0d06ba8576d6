#include "sys_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "kit/io/power.h"
#include "kit/io/system_module.h"
#include "runtime/interpreter.h"
#include "runtime/nid_registry.h"
#include "runtime/runtime_hooks.h"

namespace sys_test {

namespace {

void clear_runtime_hooks() {
    corvane::set_runtime_missing_function_hook(nullptr);
    corvane::set_runtime_unsupported_hook(nullptr);
    corvane::set_runtime_starvation_hook(nullptr, 0);
    corvane::set_interpreter_services({});
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name))
        old_ = old;
    if (value != nullptr)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

std::string test_folder() {
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() / ("io-tests-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder.string();
}

void use_test_data_folder() {
    const std::string data = test_folder() + "/data";
    std::filesystem::create_directories(data);
    ::setenv("SKELDA_DATA_DIR", data.c_str(), 1);
}

void SystemTest::SetUp() {
    use_test_data_folder();
    clear_runtime_hooks();
    runtime = std::make_unique<corvane::Runtime>(ram_size);
    corvane::add_builtin_nid_table(runtime->nids());
    nids.clear();
    for (const corvane::NidEntry& entry : runtime->nids().all())
        nids[{entry.module, entry.name}] = entry.nid;
    halvard::reset_kernel_for_tests();
    halvard::reset_clock_frequencies_for_tests();
    k().install(*runtime, test_gp, image_top);
    k().paced = false;
    registrar = std::make_unique<halvard::HleRegistrar>(*runtime);
    halvard::register_system(*registrar);
}

void SystemTest::TearDown() {
    clear_runtime_hooks();
    halvard::reset_kernel_for_tests();
    halvard::reset_clock_frequencies_for_tests();
}

uint32_t SystemTest::call(const std::string& module, const std::string& name, std::initializer_list<uint32_t> args) {
    const auto it = nids.find({module, name});
    EXPECT_NE(it, nids.end()) << module << "::" << name << " has no NID";
    const corvane::HleHandler* handler = it != nids.end() ? runtime->find_hle(module, it->second) : nullptr;
    EXPECT_NE(handler, nullptr) << module << "::" << name << " is not bound";
    if (handler == nullptr)
        return 0xDEADBEEF;
    unsigned i = 0;
    for (uint32_t value : args)
        cpu().gpr[reg::a0 + i++] = value;
    cpu().gpr[reg::v0] = 0xDEADBEEF;
    cpu().gpr[reg::v1] = 0xDEADBEEF;
    const corvane::HleHandler copy = *handler;
    copy(*runtime, cpu());
    return cpu().gpr[reg::v0];
}

uint64_t SystemTest::wide_result() const {
    return (uint64_t{runtime->cpu().gpr[reg::v1]} << 32) | runtime->cpu().gpr[reg::v0];
}

uint64_t SystemTest::load64(uint32_t address) const {
    return uint64_t{runtime->memory.load32(address)} | (uint64_t{runtime->memory.load32(address + 4)} << 32);
}

void SystemTest::store64(uint32_t address, uint64_t value) {
    runtime->memory.store32(address, static_cast<uint32_t>(value));
    runtime->memory.store32(address + 4, static_cast<uint32_t>(value >> 32));
}

}  // namespace sys_test
