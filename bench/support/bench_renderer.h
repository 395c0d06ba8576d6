#pragma once
// What the Vulkan benchmarks share: a fresh data folder for their settings and a started
// renderer. Needs a window: run them under xvfb-run with lavapipe where there is no display.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kit/gpu/vulkan/vulkan_renderer.h"

namespace bench {

// An empty data folder of this name under the temporary folder, made the process's data folder
// before anything reads the settings. Returns its path.
inline std::filesystem::path use_fresh_data_folder(const char* name) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / name;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::create_directories(folder);
    setenv("SKELDA_DATA_DIR", folder.c_str(), 1);
    return folder;
}

// Starts the renderer with the window title; when it cannot, says why under the program's name.
inline bool start_renderer(halvard::gpu::VulkanRenderer& renderer, const char* program, const char* title) {
    std::string error;
    if (renderer.initialize({title}, error)) return true;
    std::fprintf(stderr, "%s: %s\n", program, error.c_str());
    return false;
}

}  // namespace bench
