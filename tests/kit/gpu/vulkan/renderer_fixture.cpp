/*
 * Brings up one renderer on demand for the running test, and acts as the child when the same
 * program is started again in a named mode. In the parent, the first request makes a data folder,
 * registers a listener and initialises the renderer, keeping its printed output and error. The
 * listener destroys the renderer when the test ends. A child run starts this executable with the
 * mode in its environment. The child then brings up its own renderer, never the shared one, runs
 * one scene and reports through printed lines and an exit code.
 */
#include "renderer_fixture.h"

#include "draw_state_scenes.h"

#include "runtime/guest_memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

#include "tests/support/temp_folder.h"

namespace vulkan_test {

namespace {

// The strings outlive the renderer: a shutdown resets only the pointer, so the output and error of
// the last start can still be read afterwards.
struct Shared {
    std::unique_ptr<halvard::gpu::VulkanRenderer> renderer;
    std::string output;
    std::string error;
    bool ok = false;
};

Shared& shared() {
    static Shared s;
    return s;
}

// readlink adds no terminating zero, so the string is built from the returned length. A failed
// call gives an empty string.
std::string self_program() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, n > 0 ? static_cast<size_t>(n) : 0);
}

// Five draw states through pipeline_for. The first run makes them; a later run in the same
// data folder finds them made by the prewarm and takes them from its map. A short run ends
// without waiting for the prewarm.
int run_pipelines_child(halvard::gpu::VulkanRenderer& renderer, bool short_run) {
    halvard::gpu::VulkanRenderer::Impl& s = *renderer.state();
    // Five different keys: blend_source and depth_function run from 0 to 4, while blend_enable
    // alternates 0, 1, 0, 1, 0.
    std::vector<halvard::gpu::PipelineKey> keys(5);
    for (uint32_t i = 0; i < keys.size(); ++i) {
        keys[i].colour_mask = 0xF;
        keys[i].blend_enable = i % 2;
        keys[i].blend_source = i;
        keys[i].depth_function = i;
    }
    // The prewarm runs on its own thread: wait (bounded) until it has what the keys file held.
    for (int i = 0; i < (short_run ? 0 : 2000); ++i) {
        {
            // The lock lives only in this inner block, so it is released before the sleep and the
            // prewarm thread can take it to set finished. At most 2000 waits of 5 ms, about 10
            // seconds, pass before the keys are asked for anyway.
            std::lock_guard lock(s.prewarm->mutex);
            if (s.prewarm->finished) break;
        }
        usleep(5000);
    }
    for (const auto& key : keys) {
        if (s.pipeline_for(key) == VK_NULL_HANDLE) {
            std::cout << "no pipeline" << std::endl;
            return 1;
        }
    }
    std::cout << "made anew: " << s.new_pipelines << ", from the prewarm: " << s.prewarm_used << std::endl;
    renderer.shutdown();
    return 0;
}

// Twenty coloured indexed triangles of one state (depth-clamped where the device can), which the draw path merges unless told
// not to, presented and captured to VULKAN_TEST_CAPTURE.
int run_draws_child(halvard::gpu::VulkanRenderer& renderer) {
    const corvane::GuestMemory guest{32 * 1024 * 1024};
    for (int i = 0; i < 20; ++i) {
        halvard::gpu::DrawCall call;
        call.primitive = 3;
        call.target_address = 0x04000000;
        call.target_format = 3;
        call.vertex_has_color = 1;
        // An identity matrix: k % 5 is zero at 0, 5, 10 and 15, the diagonal of a 4 × 4 matrix.
        for (float* m : {call.world, call.view, call.projection})
            for (int k = 0; k < 16; ++k) m[k] = k % 5 == 0 ? 1.0f : 0.0f;
        // Centre less offset is 240 and 136, so with the usual centre + scale * position - offset,
        // x from -1 to 1 covers 0 to 480 and y from 1 to -1 covers 0 to 272.
        call.viewport.scale_x = 240;
        call.viewport.scale_y = -136;
        call.viewport.center_x = 2048;
        call.viewport.center_y = 2048;
        call.viewport.offset_x = 2048 - 240;
        call.viewport.offset_y = 2048 - 136;
        call.viewport.scale_z = -32767.5f;  // clamped to the GE's depth range
        call.viewport.center_z = 32767.5f;
        call.clip_enabled = 1;
        // Each triangle is 0.2 wide but starts only 0.09 after the one before, so neighbours
        // overlap and their order shows in the picture.
        const float x = -0.9f + 0.09f * float(i);
        // Each product stays within its byte: at i = 19 the three are 228, 27 and 133, so no
        // channel spills into the next.
        const uint32_t colour = 0xFF000000u | uint32_t(i * 12) | uint32_t(255 - i * 12) << 8 | uint32_t(i * 7) << 16;
        halvard::gpu::Vertex a, b, c;
        a.x = x, a.y = -0.5f, b.x = x + 0.2f, b.y = -0.5f, c.x = x + 0.1f, c.y = 0.5f;
        a.color = b.color = c.color = colour;
        call.vertices = {a, b, c};
        call.indices = {0, 1, 2};
        renderer.submit(call, guest);
    }
    // Read before present, so that it holds the batch as the last submit left it.
    const uint32_t batches = renderer.state()->planner.batch.draws;
    renderer.present(0x04000000);
    // Without the variable nothing is captured: the result line still prints, with "no", and the
    // exit code is 1.
    const char* path = std::getenv("VULKAN_TEST_CAPTURE");
    const bool written = path != nullptr && renderer.capture_frame(path);
    std::cout << "draws in the last batch: " << batches << ", captured: " << (written ? "yes" : "no") << std::endl;
    renderer.shutdown();
    return written ? 0 : 1;
}

// Flips to 0x04100000 before and after 0x04000000 has a target; prints what each showed.
int run_show_target_child(halvard::gpu::VulkanRenderer& renderer) {
    const corvane::GuestMemory guest{32 * 1024 * 1024};
    // Two vertices give the opposite corners of a 480 × 272 rectangle, in pixels since through is
    // set.
    auto quad_into = [&](uint32_t address) {
        halvard::gpu::DrawCall call;
        call.primitive = 6;
        call.through = 1;
        call.target_address = address;
        halvard::gpu::Vertex a, b;
        b.x = 480, b.y = 272;
        call.vertices = {a, b};
        renderer.submit(call, guest);
    };
    quad_into(0x04100000);
    renderer.present(0x04100000);
    std::cout << "shown first: 0x" << std::hex << renderer.state()->shown_address << std::endl;
    quad_into(0x04000000);
    quad_into(0x04100000);
    renderer.present(0x04100000);
    std::cout << "shown then: 0x" << std::hex << renderer.state()->shown_address << std::dec << std::endl;
    renderer.shutdown();
    return 0;
}

}  // namespace

std::filesystem::path data_folder() {
    // Worked out once per process. An empty variable counts as unset; the folder made instead is
    // written back to the environment, so code that reads the variable later agrees with this
    // function.
    static const std::filesystem::path folder = [] {
        const char* given = std::getenv("SKELDA_DATA_DIR");
        if (given != nullptr && given[0] != '\0') return std::filesystem::path(given);
        std::filesystem::path made = test_support::process_folder("vulkan-data");
        setenv("SKELDA_DATA_DIR", made.c_str(), 1);
        return made;
    }();
    return folder;
}

// Ends the renderer when the test that brought it up ends, so the next test that asks for one
// gets a fresh renderer: targets, textures, write-back and pacing state never carry over.
class EndRendererWithTest : public testing::EmptyTestEventListener {
    // Runs after every test, also one that never asked for a renderer; resetting an empty pointer
    // does nothing.
    void OnTestEnd(const testing::TestInfo&) override { shared_renderer_shutdown(); }
};

// The reference is good only until the test ends or shared_renderer_shutdown is called. A failed
// start still leaves a renderer in place, so later calls in that test don't retry but report the
// same failure again.
halvard::gpu::VulkanRenderer& shared_renderer() {
    Shared& s = shared();
    if (!s.renderer) {
        // The static makes this happen once, though a renderer is made for many tests; a second
        // listener would be appended otherwise. The listener list owns the object and deletes it.
        static const bool listening = [] {
            testing::UnitTest::GetInstance()->listeners().Append(new EndRendererWithTest);
            return true;
        }();
        (void)listening;
        // Called for its side effect: the environment must name the folder before the renderer is
        // made.
        data_folder();
        s.renderer = std::make_unique<halvard::gpu::VulkanRenderer>();
        // Standard output is captured only around initialize, then printed again so the test log
        // still shows it.
        testing::internal::CaptureStdout();
        s.ok = s.renderer->initialize({"vulkan tests"}, s.error);
        s.output = testing::internal::GetCapturedStdout();
        std::cout << s.output;
    }
    EXPECT_TRUE(s.ok) << s.error;
    return *s.renderer;
}

const std::string& startup_output() {
    shared_renderer();
    return shared().output;
}

// Unlike startup_output, this starts nothing, so shared_renderer must have run first for the error
// to mean anything.
const std::string& startup_error() { return shared().error; }

void shared_renderer_shutdown() { shared().renderer.reset(); }

// A data folder given by the caller is kept, which lets two runs share one and the second find the
// first's pipeline files.
test_support::ChildRun run_child(const std::string& mode, std::map<std::string, std::string> environment) {
    environment["VULKAN_TEST_CHILD"] = mode;
    if (environment.count("SKELDA_DATA_DIR") == 0) {
        environment["SKELDA_DATA_DIR"] = test_support::process_folder("vulkan-child-data").string();
    }
    return test_support::run_child(self_program(), {}, environment, std::chrono::seconds(120));
}

// Exit code 2 means the renderer did not start; other codes come from the mode. A mode that
// matches no name below takes the plain path at the end, which counts the clear passes and shuts
// down.
int run_child_mode(const std::string& mode) {
    halvard::gpu::VulkanRenderer renderer;
    std::string error;
    if (!renderer.initialize({"vulkan child"}, error)) {
        std::cout << "initialize failed: " << error << std::endl;
        return 2;
    }
    if (mode == "pipelines") return run_pipelines_child(renderer, false);
    if (mode == "short_run") return run_pipelines_child(renderer, true);
    if (mode == "draws") return run_draws_child(renderer);
    if (mode == "stencil_copy") return run_stencil_copy_child(renderer);
    if (mode == "gpu_decode") return run_gpu_decode_child(renderer);
    if (mode == "draw_traces") return run_draw_traces_child(renderer);
    if (mode == "indexed_decode") return run_indexed_decode_child(renderer);
    if (mode == "gpu_decode_switch") return run_gpu_decode_switch_child(renderer);
    if (mode == "show_target") return run_show_target_child(renderer);
    if (mode == "device_lost") {
        // Getting past this call counts as failure, hence the exit code 1.
        renderer.begin_frame();
        std::cout << "no loss seen" << std::endl;
        return 1;
    }
    uint32_t variants = 0;
    for (VkRenderPass pass : renderer.state()->clear_passes) variants += pass != VK_NULL_HANDLE ? 1 : 0;
    std::cout << "clear variants: " << variants << std::endl;
    renderer.shutdown();
    std::cout << "initialize: ok" << std::endl;
    return 0;
}

}  // namespace vulkan_test
