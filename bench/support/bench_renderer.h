#pragma once
// What the Vulkan benchmarks share: a fresh data folder for their settings and a started
// renderer. Needs a window: run them under xvfb-run with lavapipe where there is no display.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kit/gpu/vulkan/vulkan_renderer.h"

namespace bench {

// A new empty data folder of the process's own under the temporary folder, its name beginning
// with the given name, made the process's data folder before anything reads the settings, and
// removed with everything in it when the benchmark ends, however it returns. A folder of its
// own: two runs at once never empty each other's.
class FreshDataFolder {
public:
    explicit FreshDataFolder(const char* name) {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data())) {
            std::perror(("cannot make a data folder like " + pattern).c_str());
            std::exit(1);
        }
        path_ = pattern;
        setenv("SKELDA_DATA_DIR", pattern.c_str(), 1);
    }
    ~FreshDataFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    FreshDataFolder(const FreshDataFolder&) = delete;
    FreshDataFolder& operator=(const FreshDataFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Starts the renderer with the window title; when it cannot, says why under the program's name.
inline bool start_renderer(halvard::gpu::VulkanRenderer& renderer, const char* program, const char* title) {
    std::string error;
    if (renderer.initialize({title}, error)) return true;
    std::fprintf(stderr, "%s: %s\n", program, error.c_str());
    return false;
}

}  // namespace bench
