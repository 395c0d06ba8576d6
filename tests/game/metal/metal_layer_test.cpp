// The host-memory layer under the Metal backend and shell: passes clear, blits copy bytes
// (the depth plane too), command buffers run in order on the layer's thread, completions
// can be held back, background pipelines take their delay or fail, and the library
// finds entry points and function constants by name.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "game/metal/layer/metal_layer.h"
#include "game/metal/layer/metal_layer_controls.h"
#include "game/metal/metal_shared.h"

namespace {

namespace layer = skelda::metal::layer;
namespace controls = skelda::metal::layer::controls;

std::shared_ptr<layer::Texture> texture(layer::PixelFormat format, uint32_t width, uint32_t height) {
    layer::TextureDescriptor d;
    d.format = format;
    d.width = width;
    d.height = height;
    return skelda::metal::device()->new_texture(d);
}

TEST(MetalLayer, PassesClearAndBlitsCopyInCommitOrder) {
    auto device = skelda::metal::device();
    auto color = texture(layer::PixelFormat::rgba8, 4, 2);
    auto depth = texture(layer::PixelFormat::depth32_stencil8, 4, 2);
    auto buffer = device->new_buffer(32);
    auto depth_buffer = device->new_buffer(32);
    auto commands = skelda::metal::queue()->command_buffer();
    layer::RenderPassDescriptor pass;
    pass.color = color;
    pass.clear_color[0] = 1.0, pass.clear_color[2] = 0.5, pass.clear_color[3] = 1.0;
    pass.depth_stencil = depth;
    pass.clear_depth = 0.25;
    pass.clear_stencil = 7;
    auto& encoder = commands->render_encoder(pass);
    encoder.draw(3, 0, 6);
    encoder.end();
    auto& blit = commands->blit_encoder();
    blit.copy_texture_to_buffer(color, 0, 0, 4, 2, buffer, 0, 16, 32, layer::BlitOption::none);
    blit.copy_texture_to_buffer(depth, 0, 0, 4, 2, depth_buffer, 0, 16, 32, layer::BlitOption::depth_from_depth_stencil);
    blit.end();
    std::atomic<int> handled{0};
    commands->add_completed_handler([&](layer::CommandBuffer& done) {
        EXPECT_EQ(done.status(), layer::CommandStatus::completed);
        handled += 1;
    });
    EXPECT_EQ(commands->status(), layer::CommandStatus::not_enqueued);
    commands->commit();
    commands->wait_until_completed();
    controls::drain();
    EXPECT_EQ(handled.load(), 1);
    uint32_t texel;
    std::memcpy(&texel, buffer->contents() + 12, 4);
    EXPECT_EQ(texel, 0xFF8000FFu);
    float d;
    std::memcpy(&d, depth_buffer->contents() + 28, 4);
    EXPECT_EQ(d, 0.25f);
    EXPECT_EQ(depth->stencil()[5], 7);
    ASSERT_EQ(color->draws().size(), 1u);
    EXPECT_EQ(color->draws()[0].vertex_count, 6u);
    EXPECT_EQ(commands->error(), nullptr);
}

TEST(MetalLayer, HeldCompletionsWaitAndFailuresCarryTheirReason) {
    controls::hold_completions(true);
    auto commands = skelda::metal::queue()->command_buffer();
    commands->commit();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(commands->status(), layer::CommandStatus::committed);
    controls::hold_completions(false);
    commands->wait_until_completed();
    EXPECT_EQ(commands->status(), layer::CommandStatus::completed);
    controls::fail_command_buffers(1, "page fault");
    auto failing = skelda::metal::queue()->command_buffer();
    failing->commit();
    failing->wait_until_completed();
    EXPECT_EQ(failing->status(), layer::CommandStatus::error);
    ASSERT_NE(failing->error(), nullptr);
    EXPECT_EQ(failing->error()->description, "page fault");
}

TEST(MetalLayer, BackgroundPipelinesTakeTheirDelayOrFail) {
    auto device = skelda::metal::device();
    layer::Error error;
    auto library = device->new_library("vertex float4 v(uint id) {}\nfragment float4 f() {}\n", true, error);
    ASSERT_NE(library, nullptr);
    layer::RenderPipelineDescriptor d;
    d.vertex = library->new_function("v");
    d.fragment = library->new_function("f");
    d.label = "key";
    controls::set_pipeline_delay(std::chrono::milliseconds(30));
    std::promise<bool> made;
    const auto start = std::chrono::steady_clock::now();
    device->new_render_pipeline_async(d, [&](std::shared_ptr<layer::RenderPipeline> p, const layer::Error*) {
        made.set_value(p != nullptr && p->descriptor().label == "key");
    });
    EXPECT_TRUE(made.get_future().get());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    controls::set_pipeline_delay(std::chrono::milliseconds(0));
    controls::fail_async_pipelines(1, "too many registers");
    std::promise<std::string> failed;
    device->new_render_pipeline_async(d, [&](std::shared_ptr<layer::RenderPipeline> p, const layer::Error* e) {
        failed.set_value(p == nullptr && e != nullptr ? e->description : "made");
    });
    EXPECT_EQ(failed.get_future().get(), "too many registers");
}

TEST(MetalLayer, LibrariesFindEntryPointsAndConstantsByName) {
    auto device = skelda::metal::device();
    layer::Error error;
    const char* source = "constant bool a [[function_constant(0)]];\nfragment float4 shade(int x) {}\n"
                         "float4 helper(int x) {}\n";
    auto library = device->new_library(source, true, error);
    ASSERT_NE(library, nullptr);
    EXPECT_NE(library->new_function("shade"), nullptr);
    EXPECT_EQ(library->new_function("helper"), nullptr);  // not an entry point
    EXPECT_EQ(library->new_function("shad"), nullptr);
    EXPECT_NE(library->new_function("shade", {{0, true}}, error), nullptr);
    EXPECT_EQ(library->new_function("shade", {{1, true}}, error), nullptr);
    EXPECT_EQ(error.description, "function constant 1 is not declared");
    EXPECT_EQ(device->new_library("#error no such type\n", true, error), nullptr);
    EXPECT_EQ(error.description, "#error no such type");
}

TEST(MetalLayer, MediaTimeIsInjectable) {
    controls::set_media_clock([] { return 12.5; });
    EXPECT_EQ(layer::media_time(), 12.5);
    controls::set_media_clock({});
    EXPECT_NE(layer::media_time(), 12.5);
}

}  // namespace
