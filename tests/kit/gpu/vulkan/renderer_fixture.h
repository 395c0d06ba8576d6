#pragma once
// The renderer of the running test, brought up in a data folder of this process under the
// test command's Xvfb and lavapipe, and the child-process runs of the same program.

#include <filesystem>
#include <map>
#include <string>

#include "kit/gpu/vulkan/renderer_state.h"
#include "kit/gpu/vulkan/vulkan_renderer.h"
#include "tests/support/child_process.h"

namespace vulkan_test {

// The running test's renderer: the test's first call brings a fresh one up (a failure fails the
// test), and it ends with the test.
halvard::gpu::VulkanRenderer& shared_renderer();
// What its initialisation printed, and its error when it failed.
const std::string& startup_output();
const std::string& startup_error();
// The data folder its pipeline files are kept in.
std::filesystem::path data_folder();
void shared_renderer_shutdown();

// Runs this program again with VULKAN_TEST_CHILD = mode and these variables.
test_support::ChildRun run_child(const std::string& mode, std::map<std::string, std::string> environment);
// The child's side: "initialize" brings a renderer up and down and prints the result;
// "device_lost" begins frames until the wait for a frame two back.
int run_child_mode(const std::string& mode);

}  // namespace vulkan_test
