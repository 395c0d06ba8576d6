// Choices over what a device reports: memory types, the depth format, frames in flight and
// the timestamp mask.

#include <gtest/gtest.h>

#include <set>

#include "kit/gpu/vulkan/device_choice.h"

namespace {

using namespace halvard::gpu;

constexpr VkMemoryPropertyFlags kLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags kVisible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags kCoherent = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags kCached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

// The zeroed struct starts with memoryTypeCount at 0, so the count doubles as the write index and
// a type's index is its place in the list. Heap indices stay 0. The list must not exceed
// VK_MAX_MEMORY_TYPES entries, since nothing here checks the bound.
VkPhysicalDeviceMemoryProperties memory_of(std::initializer_list<VkMemoryPropertyFlags> types) {
    VkPhysicalDeviceMemoryProperties m{};
    for (VkMemoryPropertyFlags f : types) m.memoryTypes[m.memoryTypeCount++].propertyFlags = f;
    return m;
}

TEST(DeviceChoice, MemoryTypeIsTheFirstAllowedWithTheFlags) {
    const auto m = memory_of({kLocal, kVisible | kCoherent, kVisible | kCoherent | kCached, kLocal | kVisible | kCoherent});
    EXPECT_EQ(memory_type(m, 0xF, kVisible | kCoherent), 1u);
    // Bit i of the mask allows type i. 0xD is binary 1101, so the search passes over type 1 and
    // takes type 2, whose extra cached flag does no harm.
    EXPECT_EQ(memory_type(m, 0xD, kVisible | kCoherent), 2u);  // type 1 not allowed
    EXPECT_EQ(memory_type(m, 0xF, kLocal | kVisible), 3u);
    // A result of 0 can mean either a match at type 0 or no match, so the index alone does not
    // tell a caller which it was.
    EXPECT_EQ(memory_type(m, 0x1, kVisible), 0u);  // none: type 0
}

TEST(DeviceChoice, HostMemoryPrefersCachedAndCoherent) {
    // Type 0 is cached only, type 1 coherent only and type 2 both. Mask 0x3 hides type 2, and then
    // the last argument decides: true takes the cached type 0, false the coherent type 1.
    const auto m = memory_of({kVisible | kCached, kVisible | kCoherent, kVisible | kCoherent | kCached});
    HostMemoryType t = host_memory_type(m, 0x7, false);
    EXPECT_EQ(t.index, 2u);
    EXPECT_TRUE(t.found && t.cached && t.coherent);
    t = host_memory_type(m, 0x3, true);
    EXPECT_EQ(t.index, 0u);
    EXPECT_TRUE(t.cached);
    EXPECT_FALSE(t.coherent);
    t = host_memory_type(m, 0x3, false);
    EXPECT_EQ(t.index, 1u);
    EXPECT_FALSE(t.cached);
    EXPECT_TRUE(t.coherent);
    EXPECT_FALSE(host_memory_type(memory_of({kLocal}), 0x1, true).found);
}

TEST(DeviceChoice, DepthFormatPrefersStencilThenFloat) {
    // With stencil switched off, a plain D32 float wins, then D16, and a combined format comes
    // last with its stencil part unused. The messages print the raw VkFormat value: 124 is
    // D16_UNORM and 130 is D32_SFLOAT_S8_UINT.
    struct Row {
        std::set<VkFormat> supported;
        bool switched_off;
        VkFormat format;
        bool stencil;
        std::string messages;
    } rows[] = {
        {{VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT}, false,
         VK_FORMAT_D32_SFLOAT_S8_UINT, true, ""},
        {{VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT}, false, VK_FORMAT_D24_UNORM_S8_UINT, true, ""},
        {{VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D32_SFLOAT}, true, VK_FORMAT_D32_SFLOAT, false, ""},
        {{VK_FORMAT_D32_SFLOAT}, false, VK_FORMAT_D32_SFLOAT, false,
         "[render] no depth+stencil format; the stencil test is not emulated\n"},
        {{VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D16_UNORM}, true, VK_FORMAT_D16_UNORM, false,
         "[render] no 32-bit float depth buffer; using format 124\n"},
        {{VK_FORMAT_D32_SFLOAT_S8_UINT}, true, VK_FORMAT_D32_SFLOAT_S8_UINT, false,
         "[render] no 32-bit float depth buffer; using format 130\n"},
        {{}, true, VK_FORMAT_D32_SFLOAT, false, ""},
    };
    for (const Row& r : rows) {
        const DepthChoice c = choose_depth_format([&](VkFormat f) { return r.supported.count(f) != 0; }, r.switched_off);
        EXPECT_EQ(c.format, r.format);
        EXPECT_EQ(c.stencil_buffer, r.stencil);
        EXPECT_EQ(c.messages, r.messages);
    }
}

TEST(DeviceChoice, FramesInFlightTakeOneOrTwo) {
    EXPECT_EQ(frames_in_flight_from(nullptr), 2u);
    EXPECT_EQ(frames_in_flight_from("0"), 1u);
    EXPECT_EQ(frames_in_flight_from("1"), 1u);
    EXPECT_EQ(frames_in_flight_from("7"), 2u);
    // A negative number ends at the upper limit, as a huge unsigned value would; a signed clamp to
    // 1..2 would give 1.
    EXPECT_EQ(frames_in_flight_from("-1"), 2u);
    EXPECT_EQ(frames_in_flight_from("two"), 1u);  // no number reads as 0
}

TEST(DeviceChoice, TimestampMaskKeepsTheValidBits) {
    EXPECT_EQ(timestamp_mask(36), 0xFFFFFFFFFull);
    // Shifting a 64-bit value by 64 or more is undefined in C++, so full and oversized widths must
    // give all ones without such a shift.
    EXPECT_EQ(timestamp_mask(64), ~0ull);
    EXPECT_EQ(timestamp_mask(80), ~0ull);
}

}  // namespace
