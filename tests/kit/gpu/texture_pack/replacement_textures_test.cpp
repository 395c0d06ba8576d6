// The replacement images on the GPU, against a stand-in device: uploads per frame, the memory
// budget and eviction, samplers, clearing, failures, and the pixels handed back to the pack.

#include <gtest/gtest.h>

#include "fake_gpu.h"
#include "kit/gpu/texture_pack/replacement_textures.h"
#include "pack_test_helpers.h"
#include "png_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

using halvard::gpu::Replacement;
using halvard::gpu::ReplacementFilter;
using halvard::gpu::ReplacementTextures;
using halvard::gpu::TexturePack;
using pack_test::FakeGpu;
using State = Replacement::State;

constexpr uint64_t kMiB = 1u << 20;

struct GpuSide : ::testing::Test {
    FakeGpu gpu;
    ReplacementTextures textures;
    TexturePack pack;  // no loaders: the tests decode by hand
    // Shared pointers keep the references handed out by decoded valid while this vector grows.
    std::vector<std::shared_ptr<Replacement>> records;

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(textures.initialize(gpu, error));
        ASSERT_TRUE(gpu.started);
    }
    // The records go before the GPU side would, so it lets go of them first, as the renderer does
    // before it drops a pack.
    void TearDown() override { textures.shutdown(); }
    // A record as a loader leaves it: decoded, its bytes counted in the pack's budget.
    Replacement& decoded(uint64_t bytes, ReplacementFilter filter = ReplacementFilter::automatic) {
        // The file name is the record's index, so the first record of a test is 0.png, which the
        // failure test expects in its message. The image is one pixel wide and bytes / 4 high, so
        // bytes should be a multiple of four.
        auto record = std::make_shared<Replacement>();
        record->file = std::to_string(records.size()) + ".png";
        record->width = 1;
        record->height = static_cast<uint32_t>(bytes / 4);
        record->pixels.assign(bytes, 0xAB);
        record->filter = filter;
        record->store_state(State::decoded);
        // Counted just as the pixels are stored, so a test can expect the sum to return to 0 once
        // each image is uploaded, failed or cleared.
        pack.pending_bytes += bytes;
        records.push_back(record);
        return *record;
    }
};

// Walks one record through its states: idle, queued by the first draw, decoded, and consumed by
// the upload, which also empties its pixels.
TEST_F(GpuSide, IdleImagesAreRequestedAndUploadedOnceDecoded) {
    // Zero bytes leave the pack's budget as it was; the record is then set back to idle as if it
    // had never been decoded.
    Replacement& record = decoded(0);
    record.store_state(State::idle);
    EXPECT_EQ(textures.descriptor(record, pack, 10), VK_NULL_HANDLE);
    EXPECT_EQ(record.load_state(), State::queued);
    // The pack has no loader thread to take the entry, so it stays in the queue to be counted.
    ASSERT_EQ(pack.queue.size(), 1u);
    EXPECT_EQ(textures.descriptor(record, pack, 10), VK_NULL_HANDLE);  // queued: nothing to do
    // Plays the loader's part by hand: the pixels are filled in before the state says they are
    // there.
    record.pixels.assign(64, 1);
    record.store_state(State::decoded);
    const VkDescriptorSet set = textures.descriptor(record, pack, 10);
    EXPECT_EQ(set, FakeGpu::set_of(1));
    EXPECT_EQ(record.load_state(), State::consumed);
    EXPECT_TRUE(record.pixels.empty());
    ASSERT_NE(record.resident, nullptr);
    // A later draw returns the same set and only moves last_used on, which eviction goes by; the
    // upload count stays at 1.
    EXPECT_EQ(textures.descriptor(record, pack, 11), set);
    EXPECT_EQ(record.resident->last_used, 11u);
    EXPECT_EQ(gpu.uploads, 1);
}

// In frame 1 the second image would bring the total to 40 MiB, over 32, so it stays decoded and
// goes up in frame 2. The 40 MiB image alone is over the limit, but as the first upload of frame 3
// it passes; otherwise it could never be shown.
TEST_F(GpuSide, AtMost32MiBAreUploadedInAFrameUnlessItIsTheFirstUpload) {
    Replacement& first = decoded(20 * kMiB);
    Replacement& second = decoded(20 * kMiB);
    Replacement& large = decoded(40 * kMiB);
    EXPECT_NE(textures.descriptor(first, pack, 1), VK_NULL_HANDLE);
    EXPECT_EQ(textures.descriptor(second, pack, 1), VK_NULL_HANDLE);
    EXPECT_EQ(second.load_state(), State::decoded);
    EXPECT_NE(textures.descriptor(second, pack, 2), VK_NULL_HANDLE);
    EXPECT_NE(textures.descriptor(large, pack, 3), VK_NULL_HANDLE);
    EXPECT_EQ(pack.pending_bytes, 0u);
    EXPECT_EQ(textures.resident_count(), 3u);
}

// Four images make 1200 MiB against a budget of 1024. Dropping one leaves 900 MiB, still above the
// target of 896 (seven eighths), so a second one goes and 600 MiB remain.
TEST_F(GpuSide, EvictionTakesTheOldestDownToSevenEighthsOfTheBudget) {
    // 1 GiB budget; images of 300 MiB each on the GPU.
    gpu.image_bytes = [](const Replacement&) { return 300 * kMiB; };
    std::vector<Replacement*> drawn;
    // One image per frame gives each a different last use, so the order of eviction is fixed:
    // frames 1 and 2 go first.
    for (uint64_t frame = 1; frame <= 4; ++frame) {
        drawn.push_back(&decoded(16));
        ASSERT_NE(textures.descriptor(*drawn.back(), pack, frame), VK_NULL_HANDLE);
    }
    EXPECT_EQ(textures.resident_bytes(), 1200 * kMiB);
    testing::internal::CaptureStderr();
    textures.begin_frame(20);  // 1200 MiB > 1024: evict the oldest until at most 896 MiB remain
    // Eviction got below the budget, so the over-budget line must not appear.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(textures.resident_bytes(), 600 * kMiB);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(drawn[i]->resident, nullptr);
        EXPECT_EQ(drawn[i]->load_state(), State::idle);  // decoded again when drawn later
    }
    EXPECT_NE(drawn[2]->resident, nullptr);
    EXPECT_EQ(gpu.live.size(), 2u);
}

// Being over budget does not remove an image that was drawn recently or is still uploading. The
// message counts in decimal megabytes: 1200 MiB are 1258 MB, and the 1024 MiB budget is 1073 MB.
TEST_F(GpuSide, RecentAndUploadingImagesStayAndTheOverBudgetLineIsPrintedOnce) {
    gpu.image_bytes = [](const Replacement&) { return 600 * kMiB; };
    // Uploads now stay in flight until the test takes them out of in_flight itself.
    gpu.finish_at_once = false;
    Replacement& old_uploading = decoded(16);
    ASSERT_NE(textures.descriptor(old_uploading, pack, 1), VK_NULL_HANDLE);
    Replacement& recent = decoded(16);
    ASSERT_NE(textures.descriptor(recent, pack, 2), VK_NULL_HANDLE);
    // Ends the upload of recent alone, so from here only its last use in frame 2 protects it.
    gpu.in_flight.erase(recent.resident->image.id);
    testing::internal::CaptureStderr();
    textures.begin_frame(5);   // recent was drawn within four frames, the other is in flight
    // Still over budget, and frame 6 is just four after frame 2, so nothing is evicted; the
    // message must not come a second time.
    textures.begin_frame(6);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[texpack] the replacements drawn right now need 1258 MB, over the 1073 MB budget "
              "(SKELDA_TEXTURE_PACK_MEMORY)\n");
    EXPECT_EQ(textures.resident_count(), 2u);
    textures.begin_frame(100);  // recent is old now, the upload still in flight
    EXPECT_EQ(textures.resident_count(), 1u);
    // The older image outlasts the newer one because its upload has not finished.
    EXPECT_NE(old_uploading.resident, nullptr);
}

// An image with a filter of its own keeps it, while an automatic one follows the sharp setting.
TEST_F(GpuSide, SharpSwitchesOnlyAutomaticImages) {
    Replacement& automatic = decoded(16);
    Replacement& nearest = decoded(16, ReplacementFilter::nearest);
    Replacement& linear = decoded(16, ReplacementFilter::linear);
    // All three must be resident first, because the sampler is looked up by the id of the image on
    // the GPU.
    for (Replacement* r : {&automatic, &nearest, &linear}) ASSERT_NE(textures.descriptor(*r, pack, 1), VK_NULL_HANDLE);
    auto sampler = [&](Replacement& r) { return gpu.sharp[r.resident->image.id]; };
    EXPECT_FALSE(sampler(automatic));
    EXPECT_TRUE(sampler(nearest));
    EXPECT_FALSE(sampler(linear));
    textures.set_sharp(true);
    // No draw lies between set_sharp and this check, so images already on the GPU must be switched
    // by the call itself.
    EXPECT_TRUE(sampler(automatic));
    EXPECT_TRUE(sampler(nearest));
    EXPECT_FALSE(sampler(linear));
}

// Covers an image uploaded in an earlier frame, one uploaded in the current frame, and one still
// holding its pixels because 20 + 20 MiB is over the frame's 32.
TEST_F(GpuSide, ClearMakesEveryImageIdleAndHandsWaitingPixelsBack) {
    Replacement& resident = decoded(16);
    ASSERT_NE(textures.descriptor(resident, pack, 1), VK_NULL_HANDLE);
    Replacement& waiting = decoded(20 * kMiB);
    Replacement& deferred = decoded(20 * kMiB);
    ASSERT_NE(textures.descriptor(waiting, pack, 2), VK_NULL_HANDLE);
    ASSERT_EQ(textures.descriptor(deferred, pack, 2), VK_NULL_HANDLE);  // over this frame's limit
    textures.clear();
    EXPECT_EQ(gpu.finishes, 1);
    EXPECT_EQ(textures.resident_count(), 0u);
    EXPECT_EQ(textures.resident_bytes(), 0u);
    EXPECT_TRUE(gpu.live.empty());
    for (Replacement* r : {&resident, &waiting, &deferred}) {
        EXPECT_EQ(r->load_state(), State::idle);
        EXPECT_EQ(r->resident, nullptr);
    }
    // The deferred image never reached the GPU, so its 20 MiB can only have been given back by
    // clear.
    EXPECT_EQ(pack.pending_bytes, 0u);
    // Idle means it can be asked for again: the next draw puts it back in the queue.
    EXPECT_EQ(textures.descriptor(resident, pack, 3), VK_NULL_HANDLE);
    EXPECT_EQ(resident.load_state(), State::queued);
}

// Either kind of failure drops the pixels, gives their bytes back to the budget and leaves a state
// that later draws do not try again.
TEST_F(GpuSide, FailedUploadsMarkTheImageFailedForGood) {
    Replacement& no_memory = decoded(64);
    gpu.next_result = halvard::gpu::ReplacementGpu::UploadResult::no_memory;
    testing::internal::CaptureStderr();
    EXPECT_EQ(textures.descriptor(no_memory, pack, 1), VK_NULL_HANDLE);
    // The name comes from decoded's numbering and the reason from the device; -2 is
    // VK_ERROR_OUT_OF_DEVICE_MEMORY.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[texpack] no GPU memory for 0.png: vkAllocateMemory failed (-2)\n");
    Replacement& other = decoded(64);
    gpu.next_result = halvard::gpu::ReplacementGpu::UploadResult::failed;
    testing::internal::CaptureStderr();
    EXPECT_EQ(textures.descriptor(other, pack, 1), VK_NULL_HANDLE);
    // Only the lack of memory is reported at this level; a plain failure prints nothing here.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The device works again, so the null sets below come from the failed state and not from
    // another refused upload.
    gpu.next_result = halvard::gpu::ReplacementGpu::UploadResult::ok;
    for (Replacement* r : {&no_memory, &other}) {
        EXPECT_EQ(r->load_state(), State::failed);
        EXPECT_TRUE(r->pixels.empty());
        EXPECT_EQ(textures.descriptor(*r, pack, 2), VK_NULL_HANDLE);
    }
    EXPECT_EQ(pack.pending_bytes, 0u);
    // Still the two first attempts: drawing a failed image does not reach the device.
    EXPECT_EQ(gpu.uploads, 2);
}

// The number of images is limited apart from their memory. At the limit a new image is turned away
// until begin_frame has made room, and it can then still be uploaded.
TEST_F(GpuSide, NoMoreThan4096ImagesAreOnTheGpu) {
    // Each image is drawn in a frame of its own, from 1 up to the limit, so by frame 5001 every
    // one of them is old enough to go.
    for (uint64_t i = 0; i < ReplacementTextures::kMaxResidents; ++i)
        ASSERT_NE(textures.descriptor(decoded(4), pack, i + 1), VK_NULL_HANDLE);
    Replacement& extra = decoded(4);
    EXPECT_EQ(textures.descriptor(extra, pack, 5000), VK_NULL_HANDLE);
    textures.begin_frame(5001);  // full: the oldest go, to make room
    EXPECT_LT(textures.resident_count(), ReplacementTextures::kMaxResidents);
    EXPECT_NE(textures.descriptor(extra, pack, 5001), VK_NULL_HANDLE);
}

// TearDown calls shutdown once more after this test, so a second call has to be accepted too.
TEST_F(GpuSide, ShutdownReturnsToTheStartAndDoesNothingAfter) {
    ASSERT_NE(textures.descriptor(decoded(16), pack, 1), VK_NULL_HANDLE);
    textures.shutdown();
    EXPECT_TRUE(gpu.stopped);
    EXPECT_TRUE(gpu.live.empty());
    EXPECT_EQ(textures.budget(), 0u);
    // The record is decoded and ready, yet without a device no set is given and the upload count
    // stays at 1.
    EXPECT_EQ(textures.descriptor(decoded(16), pack, 2), VK_NULL_HANDLE);
    EXPECT_EQ(gpu.uploads, 1);
}

// Drops the pack while one of its images is resident, one queued and one waiting with its pixels,
// then keeps using the GPU side.
TEST(GpuSideLifetime, APackDestroyedFirstLeavesNothingDangling) {
    FakeGpu gpu;
    ReplacementTextures textures;
    std::string error;
    ASSERT_TRUE(textures.initialize(gpu, error));
    auto pack = std::make_unique<TexturePack>();
    // The records are owned by the pack's map and make returns plain references, so these are not
    // used after the pack is reset.
    auto make = [&](const char* name, State state) -> Replacement& {
        auto& record = pack->replacements[name];
        record = std::make_shared<Replacement>();
        record->file = name;
        record->width = record->height = 2;
        record->pixels.assign(16, 1);
        record->store_state(state);
        return *record;
    };
    Replacement& shown = make("shown.png", State::decoded);
    Replacement& asked = make("asked.png", State::idle);
    Replacement& deferred = make("deferred.png", State::decoded);
    // 33 MiB would pass as a frame's first upload; it is held back because shown has gone up
    // before it in frame 1.
    deferred.pixels.assign(33u << 20, 0);
    ASSERT_NE(textures.descriptor(shown, *pack, 1), VK_NULL_HANDLE);
    EXPECT_EQ(textures.descriptor(asked, *pack, 1), VK_NULL_HANDLE);
    EXPECT_EQ(textures.descriptor(deferred, *pack, 1), VK_NULL_HANDLE);
    pack.reset();  // the renderer may drop its pack before the GPU side lets go
    // Frame 100 is more than 60 frames after the last request, so giving back the waiting pixels
    // falls due when the pack is already gone.
    textures.begin_frame(100);
    // The resident image stays counted without its pack, until shutdown destroys it.
    EXPECT_EQ(textures.resident_count(), 1u);
    textures.shutdown();
    EXPECT_TRUE(gpu.live.empty());
}

// The fault this guards against: a texture shown for fewer frames than its decode takes left
// its pixels counted against the loaders' budget for good, and at 256 MiB they stopped.
TEST(GpuSideBudget, PixelsNotAskedForIn60FramesGoBackAndTheNextImageLoads) {
    test_support::TempFolder temp;
    const auto folder = temp.path() / "pack";
    pack_test::write_file(folder / "flash.png", pack_test::solid_png(64, 64, 0xFF0000FF));
    pack_test::write_file(folder / "next.png", pack_test::solid_png(64, 64, 0xFF00FF00));
    pack_test::write_text(folder / "textures.ini", "[options]\nhash = xxh64\n[hashes]\n1 = flash.png\n");
    std::string error;
    auto pack = TexturePack::open(folder, "ZKXQ40271", error, 1);
    ASSERT_NE(pack, nullptr) << error;
    FakeGpu gpu;
    ReplacementTextures textures;
    ASSERT_TRUE(textures.initialize(gpu, error));
    {
        // A loader may be working on the pack by now, so the count is changed under the queue's
        // lock.
        std::lock_guard lock(pack->queue_mutex);
        // One byte below the limit still lets one image in. The 64 × 64 flash then adds 16384
        // bytes, which puts the pack over the limit and holds up next.
        pack->pending_bytes = TexturePack::kPendingLimit - 1;  // the others waiting for upload
    }
    auto flash = pack_test::record_for(*pack, "flash.png", 64, 64);
    auto next = pack_test::record_for(*pack, "next.png", 64, 64);
    EXPECT_EQ(textures.descriptor(*flash, *pack, 1), VK_NULL_HANDLE);  // drawn once, then never again
    ASSERT_TRUE(pack_test::wait_for(*flash, State::decoded));
    EXPECT_EQ(textures.descriptor(*next, *pack, 2), VK_NULL_HANDLE);
    // Frame 60 is only 59 after flash was drawn, so its pixels must still be held and next must
    // still wait.
    textures.begin_frame(60);
    // The wait is expected to run out, so it is kept to 200 ms instead of the helper's 20 seconds.
    EXPECT_FALSE(pack_test::wait_for(*next, State::decoded, std::chrono::milliseconds(200)));
    // Now 60 frames have passed: flash becomes idle, its bytes leave the count, and the loader can
    // go on with next.
    textures.begin_frame(61);
    EXPECT_EQ(flash->load_state(), State::idle);
    EXPECT_TRUE(flash->pixels.empty());
    ASSERT_TRUE(pack_test::wait_for(*next, State::decoded));
    EXPECT_NE(textures.descriptor(*next, *pack, 62), VK_NULL_HANDLE);
    textures.shutdown();
}

// The larger side decides the number of levels, halved and rounded down until it is 1: 300, 150,
// 75, 37, 18, 9, 4, 2, 1 makes nine for 300 × 7.
TEST(GpuHelpers, MipChainsAndBudgets) {
    struct Levels { uint32_t width, height, levels; };
    for (const Levels c : {Levels{256, 128, 9}, Levels{1, 1, 1}, Levels{1, 2, 2}, Levels{8192, 8192, 14}, Levels{300, 7, 9}})
        EXPECT_EQ(halvard::gpu::replacement_mip_levels(c.width, c.height), c.levels) << c.width << "x" << c.height;

    // The value is a number of MiB, and letters after it are ignored. 64 is accepted, but 63 is
    // not raised to 64: like an empty, unreadable or unset value it gives the default of 1 GiB.
    struct Budget { const char* value; uint64_t bytes; };
    for (const Budget c : {Budget{"64", 67108864}, Budget{"512", 512 * kMiB}, Budget{"512MB", 512 * kMiB},
                           Budget{"63", 1u << 30}, Budget{"", 1u << 30}, Budget{"x", 1u << 30},
                           Budget{nullptr, 1u << 30}})
        EXPECT_EQ(halvard::gpu::replacement_budget(c.value), c.bytes) << (c.value ? c.value : "unset");

    std::string error;
    EXPECT_TRUE(halvard::gpu::vk_check(VK_SUCCESS, "vkCreateImage", error));
    EXPECT_FALSE(halvard::gpu::vk_check(VK_ERROR_OUT_OF_DEVICE_MEMORY, "vkAllocateMemory", error));
    EXPECT_EQ(error, "vkAllocateMemory failed (-2)");
}

// Bit i of bits allows memory type i. Required flags must all be present, while preferred ones
// only decide between the types that remain: 0b101 rules out type 1, the device-local one, so type
// 0 is taken.
TEST(GpuHelpers, MemoryTypesAreChosenOnlyFromTheAllowedOnes) {
    VkPhysicalDeviceMemoryProperties properties{};
    properties.memoryTypeCount = 3;
    properties.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    properties.memoryTypes[1].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    properties.memoryTypes[2].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    constexpr VkMemoryPropertyFlags kStaging = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    struct Case { uint32_t bits; VkMemoryPropertyFlags required, preferred; bool found; uint32_t type; };
    const Case cases[] = {
        {0b111, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, true, 1},  // device local preferred
        {0b101, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, true, 0},  // else the first allowed
        {0b000, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, false, 0},
        {0b111, kStaging, 0, true, 2},
        {0b011, kStaging, 0, false, 0},  // never a staging type that cannot be mapped coherently
        {0b1000, 0, 0, false, 0},        // a bit past the device's types
    };
    for (const Case& c : cases) {
        // No case expects 99, so a call that reports success without setting the type is noticed.
        uint32_t type = 99;
        EXPECT_EQ(halvard::gpu::choose_memory_type(properties, c.bits, c.required, c.preferred, type), c.found) << c.bits;
        if (c.found) {
            EXPECT_EQ(type, c.type) << c.bits;
        }
    }
}

// Runs only with SKELDA_TEXTURE_PACK_MEMORY set (kit_texture_pack_tests.env.memory_*).
TEST(BudgetSwitch, InitializeReadsTheBudget) {
    // The expected budget in bytes comes in a variable of its own, so the test does not have to
    // work it out from the switch.
    const char* expected = std::getenv("TEXPACK_TEST_BUDGET");
    if (!expected) GTEST_SKIP() << "runs with the switch set, under kit_texture_pack_tests.env.*";
    FakeGpu gpu;
    ReplacementTextures textures;
    std::string error;
    ASSERT_TRUE(textures.initialize(gpu, error));
    EXPECT_EQ(textures.budget(), std::stoull(expected));
}

}  // namespace
