/*
 * Runs a Metal backend for a test's lifetime, feeds it draws and lets the test read or write a
 * target's colour bytes from the CPU. The constructor first resets the process-wide drawable size
 * and fill, so a test starts from the same settings whatever ran before. Draws are recorded, not
 * finished, when draw returns; paint and texel therefore commit with a wait before they touch the
 * bytes.
 */
#include "metal_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "game/metal/metal_shared.h"
#include "tests/support/temp_folder.h"

namespace metal_test {

namespace {

// Settings come from a folder of the process's own: a settings.ini in the user's folder,
// which any other run may write, would change the window's size and the present mode.
const bool own_data_folder = [] {
    if (std::getenv("SKELDA_DATA_DIR") == nullptr)
        ::setenv("SKELDA_DATA_DIR", test_support::process_folder("metal-data").c_str(), 1);
    return true;
}();

}  // namespace

StartedBackend::StartedBackend(uint32_t scale) {
    skelda::metal::set_drawable_size(0, 0);
    skelda::metal::set_fill(false);
    std::string error;
    testing::internal::CaptureStdout();
    const bool started = backend.initialize({nullptr, scale, false}, error);
    // initialize leaves the scale at 1 even when given 2 (MetalStart's start line shows it), so a
    // larger scale is asked for again.
    if (started && scale != 1) backend.set_internal_scale(scale);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(started) << error;
}

StartedBackend::~StartedBackend() {
    testing::internal::CaptureStdout();
    backend.shutdown();
    testing::internal::GetCapturedStdout();
}

Target& StartedBackend::draw(uint32_t address, uint32_t stride, uint32_t format) {
    halvard::gpu::DrawCall call;
    call.primitive = 6;
    call.through = 1;
    call.vertices.resize(2);  // one full-screen sprite
    call.vertices[1].x = 480;
    call.vertices[1].y = 272;
    call.target_address = address;
    call.target_stride = stride;
    call.target_format = format;
    backend.submit(call, memory);
    // The key drops the address's top three bits: 0x44000000 finds the same target as 0x04000000.
    return backend.target_for({address & 0x1FFFFFFF, stride, format});
}

void StartedBackend::paint(Target& target, const std::function<uint32_t(uint32_t, uint32_t)>& pixel) {
    backend.commit(true);
    auto& bytes = target.color->bytes();
    for (uint32_t y = 0; y < target.color->height(); ++y)
        for (uint32_t x = 0; x < target.color->width(); ++x) {
            // Rows are packed: in a 480-wide target texel (7, 5) starts at byte (5 * 480 + 7) * 4
            // = 9628.
            const uint32_t value = pixel(x, y);
            std::memcpy(bytes.data() + (static_cast<size_t>(y) * target.color->width() + x) * 4, &value, 4);
        }
}

uint32_t StartedBackend::texel(const Target& target, uint32_t x, uint32_t y) {
    backend.commit(true);
    uint32_t value;
    std::memcpy(&value, target.color->bytes().data() + (static_cast<size_t>(y) * target.color->width() + x) * 4, 4);
    return value;
}

std::string output_of(const std::function<void()>& run) {
    testing::internal::CaptureStdout();
    run();
    return testing::internal::GetCapturedStdout();
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t count = 0;
    // Matches do not overlap ("aa" is in "aaaa" twice); an empty needle is not allowed, since the
    // search moves on by its length.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

}  // namespace metal_test
