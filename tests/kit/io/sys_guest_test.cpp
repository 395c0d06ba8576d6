// The kit-built program of tests/guest/rtc_clock, run interpreted through the system
// installation: the C library's time and the real-time clock's tick agree.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "app/modules/system_modules.h"
#include "kit/hle/install_system.h"
#include "kit/io/open_files.h"
#include "kit/io/rtc.h"
#include "runtime/elf_image.h"
#include "runtime/interpreter.h"
#include "runtime/nid_registry.h"
#include "runtime/runtime_hooks.h"
#include "sys_fixture.h"

namespace sys_test {
namespace {

constexpr uint32_t load_base = 0x08804000;

TEST(RtcGuestProgram, LibcTimeAndTheCurrentTickAgree) {
#ifndef SKELDA_RTC_CLOCK_ELF
    GTEST_SKIP() << "the guest program rtc_clock is not built (guest programs off)";
#else
    use_test_data_folder();
    halvard::reset_kernel_for_tests();
    halvard::reset_io_state_for_tests();
    corvane::Runtime runtime(ram_size);
    corvane::add_builtin_nid_table(runtime.nids());
    const corvane::Elf32Image image = corvane::Elf32Image::from_file(SKELDA_RTC_CLOCK_ELF);
    image.load_and_relocate(runtime.memory, load_base);
    corvane::install_interpreter_services();
    testing::internal::CaptureStdout();
    halvard::install_system(runtime, image, halvard::ProfilePaths{}, skelda_app::system_modules());
    testing::internal::GetCapturedStdout();
    halvard::kernel().paced = false;

    testing::internal::CaptureStderr();
    runtime.run(image.runtime_entry(load_base), 10'000'000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(runtime.stop_reason(), "guest called sceKernelExitGame") << err;

    std::smatch time_line;
    std::smatch tick_line;
    ASSERT_TRUE(std::regex_search(err, time_line, std::regex(R"(\[guest\] libc time (\d+) stored (\d+)\n)"))) << err;
    ASSERT_TRUE(std::regex_search(err, tick_line, std::regex(R"(\[guest\] rtc tick high (\d+) low (\d+) result 0\n)"))) << err;
    const uint64_t seconds = std::stoull(time_line[1]);
    EXPECT_EQ(std::stoull(time_line[2]), seconds);
    const uint64_t tick = (std::stoull(tick_line[1]) << 32) | std::stoull(tick_line[2]);
    const uint64_t tick_seconds = (tick - halvard::rtc::unix_epoch_tick) / 1'000'000;
    // The tick was read after the time: the same second, or the next one if it just began.
    EXPECT_GE(tick_seconds, seconds);
    EXPECT_LE(tick_seconds, seconds + 1);
    // Both show the host's wall clock of the run's start, moved by little virtual time.
    const uint64_t host = static_cast<uint64_t>(std::time(nullptr));
    EXPECT_LE(seconds, host + 1);
    EXPECT_GE(seconds + 60, host);

    corvane::set_runtime_missing_function_hook(nullptr);
    corvane::set_runtime_unsupported_hook(nullptr);
    corvane::set_runtime_starvation_hook(nullptr, 0);
    corvane::set_interpreter_services({});
    halvard::reset_kernel_for_tests();
    halvard::reset_io_state_for_tests();
#endif
}

}  // namespace
}  // namespace sys_test
