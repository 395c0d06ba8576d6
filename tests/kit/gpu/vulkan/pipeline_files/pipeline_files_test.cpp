// The key order, the records of pipeline_keys.bin and the header check of pipeline_cache.bin.

#include <gtest/gtest.h>

#include <cstring>

#include "kit/gpu/vulkan/pipeline_cache_header.h"
#include "kit/gpu/vulkan/pipeline_key.h"

namespace {

using namespace halvard::gpu;

// Builds files as raw bytes and passes them through the encoder, the decoder and the cache header
// check. file_of writes four header words, low byte first, and then zeroed records; the number of
// records is given apart from the count in the header, so that the two can disagree. The tests go
// from the order of keys to a full round trip, to the masking of one record's words, to files
// refused whole, and end with the driver's cache header compared with a DeviceIdentity.
std::vector<uint8_t> file_of(uint32_t magic, uint32_t version, uint32_t words, uint32_t count, size_t records) {
    std::vector<uint8_t> out;
    const auto put = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put(magic);
    put(version);
    put(words);
    put(count);
    for (size_t i = 0; i < records * kPipelineKeyWords; ++i) put(0);
    return out;
}

TEST(PipelineKeyOrder, FieldsCompareInDeclarationOrder) {
    PipelineKey a, b;
    // a has the larger blend_source, yet sorts first because its blend_enable is 0 against 1.
    a.blend_source = 5;
    b.blend_enable = 1;
    EXPECT_TRUE(a < b);  // blend_enable decides first
    EXPECT_FALSE(b < a);
    PipelineKey c, d;
    c.pixel_scale_y = 1.0f;
    d.pixel_scale_x = 1.0f;
    EXPECT_TRUE(c < d);
    PipelineKey e, f;
    // A float comparison would call the two zeros equal. By bits -0 is 0x80000000, so the keys
    // stay distinct and the order agrees with equality.
    e.pixel_scale_x = -0.0f;  // compared by bits: -0 is above +0
    EXPECT_TRUE(f < e);
    EXPECT_FALSE(e == f);
    EXPECT_TRUE(PipelineKey{} == PipelineKey{});
}

TEST(PipelineKeysFile, RoundTripsEveryField) {
    PipelineKey k;
    // The fields set here get nonzero values, so one that was left out of the record would read
    // back as zero and fail the last comparison.
    k.blend_enable = 1;
    k.blend_source = 10;
    k.blend_destination = 18;
    k.blend_equation = 5;
    k.depth_test = 1;
    k.depth_write = 1;
    k.depth_function = 7;
    k.cull = 1;
    k.cull_clockwise = 1;
    k.colour_mask = 0xF;
    k.alpha_test = 1;
    k.raw_vertices = 1;
    k.alpha_output = 4;
    k.stencil_state = 0x1FFF;
    k.stencil_values = 0xFFFFFF;
    k.colour_test = 5;
    k.colour_reference = 0x123456;
    k.colour_test_mask = 0xABCDEF;
    k.depth_clamp = 1;
    k.sixteen_bit = 3;
    k.shader_blend = 1;
    k.dither = 1;
    k.dither_rows01 = 0xDEADBEEF;
    k.dither_rows23 = 0x01234567;
    k.fixed_source = 0x808080;
    k.fixed_destination = 0x010203;
    k.pixel_scale_x = 2.0f;
    k.pixel_scale_y = 4.0f;
    const PipelineKey keys[] = {PipelineKey{}, k};
    const std::vector<uint8_t> bytes = encode_pipeline_keys(keys);
    // A 16-byte header and 25 words, or 100 bytes, for each key.
    EXPECT_EQ(bytes.size(), 16u + 2 * 100);
    EXPECT_EQ(std::memcmp(bytes.data(), "QJHV", 4), 0);
    std::vector<PipelineKey> read;
    ASSERT_TRUE(decode_pipeline_keys(bytes, read));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_TRUE(read[0] == PipelineKey{});
    EXPECT_TRUE(read[1] == k);
}

TEST(PipelineKeysFile, RecordValuesAreMaskedToTheirRanges) {
    // Words wider than their fields, as a damaged file could hold. Most are cut to their low bits:
    // 7 becomes 1 for blend_enable, and stencil_state keeps 13 bits.
    uint32_t w[kPipelineKeyWords] = {};
    w[0] = 7;
    w[9] = 0xFF;
    w[12] = 7;
    w[13] = 0xFFFFFFFF;
    w[14] = 0xFFFFFFFF;
    w[15] = 0xF;
    w[18] = 0x7;
    w[21] = 0xFFFFFFFF;
    const PipelineKey k = pipeline_key_from_record(w);
    EXPECT_EQ(k.blend_enable, 1);
    EXPECT_EQ(k.colour_mask, 0xFu);
    // Not masked like the others: 7 is beyond the last alpha output and becomes 0, where keeping
    // low bits would have given another output.
    EXPECT_EQ(k.alpha_output, 0u);
    EXPECT_EQ(k.stencil_state, 0x1FFFu);
    EXPECT_EQ(k.stencil_values, 0xFFFFFFu);
    EXPECT_EQ(k.colour_test, 7u);
    EXPECT_EQ(k.depth_clamp, 1);
    EXPECT_EQ(k.sixteen_bit, 3u);
    EXPECT_EQ(k.dither, 1);
    EXPECT_EQ(k.fixed_source, 0xFFFFFFu);
}

TEST(PipelineKeysFile, BadFilesAreIgnoredWhole) {
    std::vector<PipelineKey> keys;
    // A header with no records is a valid file, and gives an empty list.
    EXPECT_TRUE(decode_pipeline_keys(file_of(kPipelineKeysMagic, 5, 25, 0, 0), keys));  // 16 bytes, n = 0
    EXPECT_TRUE(keys.empty());
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {"short", std::vector<uint8_t>(12, 0)},
        {"magic", file_of(0x12345678, 5, 25, 1, 1)},
        {"version", file_of(kPipelineKeysMagic, 4, 25, 1, 1)},
        {"words", file_of(kPipelineKeysMagic, 5, 24, 1, 1)},
        {"count above the records", file_of(kPipelineKeysMagic, 5, 25, 2, 1)},
        {"count below the records", file_of(kPipelineKeysMagic, 5, 25, 0, 1)},
        {"above 4096 records", file_of(kPipelineKeysMagic, 5, 25, 4097, 4097)},
    };
    for (Row& r : rows) {
        // A key is planted before each call, so the check for empty proves that a refused file
        // also clears what the caller's list held.
        keys.push_back(PipelineKey{});
        EXPECT_FALSE(decode_pipeline_keys(r.bytes, keys)) << r.what;
        EXPECT_TRUE(keys.empty()) << r.what;
    }
    std::vector<uint8_t> odd = file_of(kPipelineKeysMagic, 5, 25, 1, 1);
    // One stray byte after a complete record makes the size disagree with the count.
    odd.push_back(0);
    EXPECT_FALSE(decode_pipeline_keys(odd, keys));
    // Four bytes more than the largest file, 16 + 4096 * 100 = 409,616.
    std::vector<uint8_t> oversized(409620, 0);
    EXPECT_FALSE(decode_pipeline_keys(oversized, keys));
}

TEST(PipelineKeysFile, KeepsTheFirst4096Keys) {
    std::vector<PipelineKey> many(5000);
    // Numbering the keys shows which ones survive: 0 to 4095 are kept, and the 904 after them are
    // dropped without an error.
    for (uint32_t i = 0; i < many.size(); ++i) many[i].colour_reference = i;
    const std::vector<uint8_t> bytes = encode_pipeline_keys(many);
    EXPECT_EQ(bytes.size(), kPipelineKeysMaxBytes);
    std::vector<PipelineKey> read;
    ASSERT_TRUE(decode_pipeline_keys(bytes, read));
    ASSERT_EQ(read.size(), 4096u);
    EXPECT_EQ(read.back().colour_reference, 4095u);
}

TEST(PipelineCacheHeader, AcceptsOnlyThisDevicesCaches) {
    DeviceIdentity device;
    device.vendor_id = 0x10005;
    device.device_id = 7;
    // The first UUID byte is 0, so passing 0 as uuid0 below matches this device and 9 does not.
    for (uint8_t i = 0; i < 16; ++i) device.cache_uuid[i] = i;
    const auto header = [&](uint32_t length, uint32_t version, uint32_t vendor, uint32_t id, uint8_t uuid0, size_t size) {
        std::vector<uint8_t> data(size, 0);
        const uint32_t words[] = {length, version, vendor, id};
        // The copy is limited to the buffer's size, and the UUID is written only when all 32
        // header bytes fit.
        std::memcpy(data.data(), words, std::min<size_t>(16, size));
        if (size >= 32) {
            std::memcpy(&data[16], device.cache_uuid.data(), 16);
            data[16] = uuid0;
        }
        return data;
    };
    EXPECT_EQ(check_pipeline_cache({}, device), CacheData::empty);
    // The words that fit are all correct, so the size alone decides: 20 bytes cannot hold the
    // 32-byte header.
    EXPECT_EQ(check_pipeline_cache(header(32, 1, 0x10005, 7, 0, 20), device), CacheData::too_short);
    EXPECT_EQ(check_pipeline_cache(header(32, 1, 0x10005, 7, 0, 64), device), CacheData::accepted);
    // From here each header differs from the accepted one in a single value: length, version,
    // vendor, device and UUID in turn.
    EXPECT_EQ(check_pipeline_cache(header(31, 1, 0x10005, 7, 0, 64), device), CacheData::foreign);
    EXPECT_EQ(check_pipeline_cache(header(32, 2, 0x10005, 7, 0, 64), device), CacheData::foreign);
    EXPECT_EQ(check_pipeline_cache(header(32, 1, 0x10DE, 7, 0, 64), device), CacheData::foreign);
    EXPECT_EQ(check_pipeline_cache(header(32, 1, 0x10005, 8, 0, 64), device), CacheData::foreign);
    EXPECT_EQ(check_pipeline_cache(header(32, 1, 0x10005, 7, 9, 64), device), CacheData::foreign);
    EXPECT_STREQ(cache_rejection_reason(CacheData::too_short), "too short");
    EXPECT_STREQ(cache_rejection_reason(CacheData::foreign), "made by another device or driver");
}

}  // namespace
