// deps: halvard_host
// Input scripts, live-file lines, window sizes and binding texts from outside:
// parsing never fails, the live offset stays inside the file, steps stay
// sorted, and the headless shell carries out whatever parses.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "kit/host/headless_shell.h"
#include "kit/host/input/input_bindings.h"
#include "kit/host/input_script.h"
#include "kit/host/shell_registry.h"

#include "fuzz_scratch.h"

namespace {

std::string temp_path(const char* name) {
    return (fuzz::scratch_folder("input_script") / name).string();
}

void check_sorted(const halvard::host::script::Steps& steps) {
    for (std::size_t i = 1; i < steps.steps.size(); ++i) {
        if (steps.steps[i - 1].frame > steps.steps[i].frame) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("SKELDA_DATA_DIR", temp_path("data").c_str(), 1);
    unsetenv("SKELDA_INPUT_LIVE");
    unsetenv("SKELDA_SCREENSHOT_DIR");
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace script = halvard::host::script;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = bytes.substr(0, bytes.find('\0'));

    script::Step step;
    script::parse_step(bytes, 7, step);
    script::name_and_frames(bytes, 4);
    int width = 0;
    int height = 0;
    if (halvard::host::parse_window_size(text.c_str(), width, height) &&
        (width < 1 || width > 16384 || height < 1 || height > 16384))
        std::abort();
    halvard::input::Binding keys{};
    halvard::input::parse(bytes, keys);

    // The same bytes as a live file, read twice as it grows.
    const std::string live = temp_path("live.txt");
    std::ofstream(live, std::ios::binary | std::ios::trunc) << bytes;
    script::Steps steps;
    steps.live_path = live;
    script::read_live(steps, 3);
    if (steps.live_offset > size) std::abort();
    std::ofstream(live, std::ios::binary | std::ios::app) << "\n";
    script::read_live(steps, 9);
    if (steps.live_offset > size + 1) std::abort();
    check_sorted(steps);

    // The script run by the headless shell for a few presents.
    setenv("SKELDA_INPUT_SCRIPT", text.c_str(), 1);
    auto shell = halvard::host::make_headless_shell();
    std::string error;
    halvard::host::ShellConfig config;
    config.capture_frame = [](const std::string&) { return true; };
    shell->initialize(config, error);
    halvard::gpu::PresentImage image;
    for (int i = 0; i < 12; ++i) shell->present(image, 0, std::nullopt);
    shell->pad();
    while (script::take_save_answer()) {
    }
    return 0;
}
