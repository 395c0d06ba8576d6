// The test program's own entry: it runs the tests, or, when VULKAN_TEST_CHILD names a mode,
// one renderer run as a child process of a test (switches are read once per process).
// Every run forces the Khronos validation layer on through the loader and fails on its errors.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "renderer_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace {

std::filesystem::path validation_log;

void force_validation() {
    const std::filesystem::path folder = test_support::process_folder("vulkan-validation");
    validation_log = folder / "validation.log";
    std::filesystem::remove(validation_log);
    std::ofstream settings(folder / "vk_layer_settings.txt");
    settings << "khronos_validation.report_flags = error\n"
             << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
             << "khronos_validation.log_filename = " << validation_log.string() << "\n";
    settings.close();
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
    setenv("VK_LAYER_SETTINGS_PATH", (folder / "vk_layer_settings.txt").c_str(), 1);
}

// This process's folders under the temporary folder go when it ends.
void remove_process_folders() {
    std::error_code ec;
    for (const char* prefix : {"vulkan-validation", "vulkan-data", "vulkan-child-data"}) {
        std::filesystem::remove_all(test_support::process_folder(prefix), ec);
    }
}

class ValidationCheck : public testing::Environment {
public:
    void TearDown() override {
        vulkan_test::shared_renderer_shutdown();
        const std::string log = test_support::read_text_file(validation_log.string());
        EXPECT_EQ(log.find("Validation Error"), std::string::npos) << log;
        remove_process_folders();
    }
};

}  // namespace

int main(int argc, char** argv) {
    force_validation();
    if (const char* mode = std::getenv("VULKAN_TEST_CHILD")) {
        const int code = vulkan_test::run_child_mode(mode);
        const std::string log = test_support::read_text_file(validation_log.string());
        remove_process_folders();
        if (log.find("Validation Error") != std::string::npos) {
            std::cout << "validation errors:\n" << log;
            return 10;
        }
        return code;
    }
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new ValidationCheck);
    // Every renderer of this process keeps its pipeline cache and settings in a folder of the
    // process's own, not the user's, which parallel tests and other runs would share.
    vulkan_test::data_folder();
    return RUN_ALL_TESTS();
}
