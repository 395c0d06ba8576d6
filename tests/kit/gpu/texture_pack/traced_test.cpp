// The texture-pack trace. Its switch is read once per process, so these cases run only in the
// processes CTest starts with SKELDA_TRACE_TEXTURE_PACK set (kit_texture_pack_tests.env.trace_*).

#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_gpu.h"
#include "kit/gpu/texture_pack/replacement_textures.h"
#include "pack_test_helpers.h"
#include "png_fixture.h"
#include "runtime/guest_memory.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

namespace {

using halvard::gpu::Replacement;

// The first call settles the answer for the process. The variable is then flipped to the opposite,
// and a second call must still give the first answer.
TEST(TraceSwitch, ReadOnceFromTheEnvironment) {
    const char* expected = std::getenv("TEXPACK_TEST_TRACE");
    if (!expected) GTEST_SKIP() << "runs with the switch set, under kit_texture_pack_tests.env.*";
    const bool on = std::string(expected) == "on";
    EXPECT_EQ(halvard::gpu::texture_pack_trace(), on);
    test_support::ScopedEnv flipped("SKELDA_TRACE_TEXTURE_PACK", on ? "0" : "1");
    EXPECT_EQ(halvard::gpu::texture_pack_trace(), on);
}

// A skip in SetUp keeps the test body from running, so the cases need no check of their own.
struct TracedPack : ::testing::Test {
    void SetUp() override {
        if (std::getenv("TEXPACK_TEST_TRACE") == nullptr) GTEST_SKIP() << "runs with the trace switch on";
    }
};

// Takes one texture through lookup, decoding and upload, and a second one through a failed lookup,
// then compares the whole output with the four lines in that order.
TEST_F(TracedPack, LookupDecodeAndUploadLines) {
    test_support::TempFolder temp;
    const auto folder = temp.path() / "pack";
    corvane::GuestMemory memory(32u << 20);
    halvard::gpu::TextureState texture;
    texture.address = 0x08400000;
    texture.format = 3;
    texture.width = texture.height = texture.buffer_width = 64;
    halvard::gpu::TexturePackKey key;
    uint32_t cw = 0, ch = 0;
    // The key is worked out before the pack is read, because the image file has to be named after
    // it to be found.
    ASSERT_TRUE(halvard::gpu::compute_texture_pack_key(memory, texture, 0, {}, key, cw, ch));
    const std::string text = halvard::gpu::format_texture_pack_key(key);
    pack_test::write_file(folder / (text + ".png"), pack_test::solid_png(256, 256, 0xFF0000FF));
    std::string error;
    auto pack = halvard::gpu::TexturePack::parse(folder, "ZKXQ40271", error);
    ASSERT_NE(pack, nullptr) << error;

    testing::internal::CaptureStdout();
    auto record = pack->find(memory, texture, 0);
    halvard::gpu::TextureState other = texture;
    other.address = 0x08500000;
    EXPECT_EQ(pack->find(memory, other, 0), nullptr);
    ASSERT_NE(record, nullptr);
    // Called directly on this thread, so the decode line falls between the lookups and the upload
    // each time.
    pack->decode(*record);
    pack_test::FakeGpu gpu;
    // 349552 / 1024 is 341.4, printed as 341 KiB. The 256 × 256 picture itself is 256 KiB; its
    // smaller levels add about a third.
    gpu.image_bytes = [](const Replacement&) { return uint64_t{349552}; };
    halvard::gpu::ReplacementTextures textures;
    ASSERT_TRUE(textures.initialize(gpu, error));
    EXPECT_NE(textures.descriptor(*record, *pack, 7), VK_NULL_HANDLE);
    halvard::gpu::TexturePackKey other_key;
    ASSERT_TRUE(halvard::gpu::compute_texture_pack_key(memory, other, 0, {}, other_key, cw, ch));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[texpack] 0x8400000 64x64 fmt=3 key " + text + " -> " + text + ".png\n"
              "[texpack] 0x8500000 64x64 fmt=3 key " + halvard::gpu::format_texture_pack_key(other_key) +
                  " (not in the pack)\n"
              "[texpack] decoded " + text + ".png 256x256\n"
              "[texpack] frame 7: uploaded " + text + ".png (341 KiB with mips)\n");
}

}  // namespace
