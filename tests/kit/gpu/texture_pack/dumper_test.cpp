// The texture dumper against a guest memory the test fills: what it writes, what it never
// writes, and a round trip through the pack reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <iterator>
#include <string>
#include <vector>

#include "kit/gpu/texture_pack/png_decode.h"
#include "kit/gpu/texture_pack/texture_dumper.h"
#include "kit/gpu/texture_pack/texture_pack.h"
#include "runtime/guest_memory.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using halvard::gpu::TextureDumper;
using halvard::gpu::TextureState;

constexpr uint32_t kTexture = 0x08400000;

std::vector<uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<fs::path> pngs(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".png") found.push_back(entry.path());
    return found;
}

// Holds the dumper's writer before each job until released.
struct WriterGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;

    std::function<void()> hold() {
        return [this] {
            std::unique_lock lock(mutex);
            opened.wait(lock, [this] { return open; });
        };
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

class Dumper : public ::testing::Test {
protected:
    corvane::GuestMemory memory{32u << 20};
    test_support::TempFolder temp;
    fs::path folder = temp.path() / "dump" / "nested";

    // A 32-bit texture at its own address, its bytes varying with seed.
    TextureState texture(uint32_t slot, uint16_t width, uint16_t height, uint32_t seed) {
        TextureState t;
        t.address = kTexture + slot * 0x100000u;
        t.format = 3;
        t.width = width;
        t.height = height;
        t.buffer_width = width;
        uint8_t* bytes = memory.raw_pointer(t.address, size_t{width} * height * 4);
        for (size_t i = 0; i < size_t{width} * height * 4; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + seed * 7 + (i >> 9));
        return t;
    }
    static std::vector<uint32_t> texels(uint32_t width, uint32_t height, uint32_t seed) {
        std::vector<uint32_t> pixels(size_t{width} * height);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint32_t>(i * 2654435761u + seed) | 0xFF000000u;
        return pixels;
    }
};

TEST_F(Dumper, WritesTheStartingIniOnceAndEachTextureOnceAsARoundTripThroughThePackReader) {
    const TextureState t = texture(0, 64, 32, 1);
    const std::vector<uint32_t> pixels = texels(64, 32, 5);
    {
        TextureDumper dumper(folder);
        EXPECT_TRUE(dumper.dump(memory, t, 0, halvard::gpu::texture_dump_options(), pixels.data()));
        EXPECT_TRUE(dumper.dump(memory, t, 0, halvard::gpu::texture_dump_options(), pixels.data()));
        TextureState no_key = t;
        no_key.format = 11;
        EXPECT_FALSE(dumper.dump(memory, no_key, 0, halvard::gpu::texture_dump_options(), pixels.data()));
    }
    const std::vector<uint8_t> ini = read_bytes(folder / "textures.ini");
    const std::string expected = "[options]\nversion = 1\nhash = xxh64\nignoreAddress = true\n\n[hashes]\n";
    ASSERT_EQ(expected.size(), 66u);
    EXPECT_EQ(std::string(ini.begin(), ini.end()), expected);
    ASSERT_EQ(pngs(folder).size(), 1u);
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_NE(entry.path().filename().string()[0], '.') << "a temporary was left: " << entry.path();

    std::string error;
    auto pack = halvard::gpu::TexturePack::parse(folder, "ZKXQ40271", error);
    ASSERT_TRUE(pack) << error;
    EXPECT_TRUE(pack->options.xxh64);
    EXPECT_TRUE(pack->options.ignore_address);
    auto record = pack->find(memory, t, 0);
    ASSERT_TRUE(record);
    EXPECT_EQ(fs::path(record->path), pngs(folder).front());
    halvard::gpu::DecodedImage image;
    std::string reason;
    ASSERT_TRUE(halvard::gpu::decode_png(read_bytes(record->path), image, reason)) << reason;
    ASSERT_EQ(image.width, 64u);
    ASSERT_EQ(image.height, 32u);
    EXPECT_EQ(std::memcmp(image.rgba.get(), pixels.data(), pixels.size() * 4), 0);
}

TEST_F(Dumper, CoveredSizeAndTheUsedRowsKey) {
    const TextureState t = texture(0, 512, 512, 2);
    const std::vector<uint32_t> pixels = texels(512, 512, 9);
    halvard::gpu::TexturePackKey key;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(halvard::gpu::compute_texture_pack_key(memory, t, 300, halvard::gpu::texture_dump_options(), key, w, h));
    {
        TextureDumper dumper(folder);
        ASSERT_TRUE(dumper.dump(memory, t, 300, halvard::gpu::texture_dump_options(), pixels.data()));
    }
    const fs::path png = folder / (halvard::gpu::format_texture_pack_key(key) + ".png");
    halvard::gpu::DecodedImage image;
    std::string reason;
    ASSERT_TRUE(halvard::gpu::decode_png(read_bytes(png), image, reason)) << reason;
    EXPECT_EQ(image.width, 512u);
    EXPECT_EQ(image.height, 512u);

    // A [hashranges] row narrows the texture: the top-left 256 × 128 is cut out.
    halvard::gpu::TexturePackOptions narrowed = halvard::gpu::texture_dump_options();
    narrowed.hash_ranges[(uint64_t{t.address} << 32) | (512u << 16) | 512u] = {256, 128};
    fs::remove_all(folder);
    {
        TextureDumper dumper(folder);
        ASSERT_TRUE(dumper.dump(memory, t, 0, narrowed, pixels.data()));
    }
    ASSERT_EQ(pngs(folder).size(), 1u);
    ASSERT_TRUE(halvard::gpu::decode_png(read_bytes(pngs(folder).front()), image, reason)) << reason;
    ASSERT_EQ(image.width, 256u);
    ASSERT_EQ(image.height, 128u);
    const uint32_t* got = reinterpret_cast<const uint32_t*>(image.rgba.get());
    for (uint32_t row : {0u, 77u, 127u})
        EXPECT_EQ(std::memcmp(got + row * 256, pixels.data() + row * 512, 256 * 4), 0) << row;

    // Rows of an odd width start at every alignment in the picture.
    narrowed.hash_ranges[(uint64_t{t.address} << 32) | (512u << 16) | 512u] = {37, 9};
    fs::remove_all(folder);
    {
        TextureDumper dumper(folder);
        ASSERT_TRUE(dumper.dump(memory, t, 0, narrowed, pixels.data()));
    }
    ASSERT_EQ(pngs(folder).size(), 1u);
    ASSERT_TRUE(halvard::gpu::decode_png(read_bytes(pngs(folder).front()), image, reason)) << reason;
    ASSERT_EQ(image.width, 37u);
    ASSERT_EQ(image.height, 9u);
    got = reinterpret_cast<const uint32_t*>(image.rgba.get());
    for (uint32_t row = 0; row < 9; ++row)
        EXPECT_EQ(std::memcmp(got + row * 37, pixels.data() + row * 512, 37 * 4), 0) << row;
}

TEST_F(Dumper, ExistingFilesKeepTheirBytes) {
    const TextureState t = texture(0, 16, 16, 3);
    const std::vector<uint32_t> pixels = texels(16, 16, 1);
    halvard::gpu::TexturePackKey key;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(halvard::gpu::compute_texture_pack_key(memory, t, 0, halvard::gpu::texture_dump_options(), key, w, h));
    fs::create_directories(folder);
    const fs::path png = folder / (halvard::gpu::format_texture_pack_key(key) + ".png");
    std::ofstream(folder / "textures.ini") << "[options]\nhash = xxh32\n";
    std::ofstream(png) << "painted";
    // A second texture whose name a folder holds: the kept names are said once per dump.
    const TextureState t2 = texture(1, 16, 16, 4);
    halvard::gpu::TexturePackKey key2;
    ASSERT_TRUE(halvard::gpu::compute_texture_pack_key(memory, t2, 0, halvard::gpu::texture_dump_options(), key2, w, h));
    fs::create_directories(folder / (halvard::gpu::format_texture_pack_key(key2) + ".png"));
    testing::internal::CaptureStdout();
    {
        TextureDumper dumper(folder);
        ASSERT_TRUE(dumper.dump(memory, t, 0, halvard::gpu::texture_dump_options(), pixels.data()));
        ASSERT_TRUE(dumper.dump(memory, t2, 0, halvard::gpu::texture_dump_options(), pixels.data()));
    }
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(said, "[texpack] " + png.string() +
                        " exists already and is kept; the dump writes no texture over an existing name (said once "
                        "per dump)\n");
    EXPECT_TRUE(fs::is_directory(folder / (halvard::gpu::format_texture_pack_key(key2) + ".png")));
    const std::vector<uint8_t> ini = read_bytes(folder / "textures.ini");
    EXPECT_EQ(std::string(ini.begin(), ini.end()), "[options]\nhash = xxh32\n");
    const std::vector<uint8_t> kept = read_bytes(png);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "painted");

    // A link at the final name is never written through.
    fs::remove(png);
    const fs::path elsewhere = temp.path() / "elsewhere.png";
    std::ofstream(elsewhere) << "outside";
    fs::create_symlink(elsewhere, png);
    {
        TextureDumper dumper(folder);
        ASSERT_TRUE(dumper.dump(memory, t, 0, halvard::gpu::texture_dump_options(), pixels.data()));
    }
    const std::vector<uint8_t> outside = read_bytes(elsewhere);
    EXPECT_EQ(std::string(outside.begin(), outside.end()), "outside");
}

// A texture met again is recognised before its key is hashed: whatever changes the key must still
// give a new picture, and whatever does not must still give none.
TEST_F(Dumper, ATextureMetAgainIsQueuedOnlyWhenItsKeyChanged) {
    struct Case {
        const char* what;
        size_t pictures;  // after the first dump and the changed one
    };
    const std::vector<uint32_t> pixels = texels(32, 16, 2);
    const auto run = [&](const Case& c, auto&& change) {
        fs::remove_all(folder);
        TextureState t = texture(0, 32, 16, 4);
        t.buffer_width = 64;  // rows apart: the gap between them is no part of the key
        halvard::gpu::TexturePackOptions options = halvard::gpu::texture_dump_options();
        {
            TextureDumper dumper(folder);
            ASSERT_TRUE(dumper.dump(memory, t, 0, options, pixels.data())) << c.what;
            change(t, options);
            ASSERT_TRUE(dumper.dump(memory, t, 0, options, pixels.data())) << c.what;
        }
        EXPECT_EQ(pngs(folder).size(), c.pictures) << c.what;
    };
    uint8_t* bytes = memory.raw_pointer(kTexture, 64 * 16 * 4);
    run({"a texel of the last row", 2}, [&](TextureState&, auto&) { bytes[15 * 256 + 127] ^= 1; });
    run({"a byte between rows", 1}, [&](TextureState&, auto&) { bytes[3 * 256 + 200] ^= 1; });
    run({"the address kept in the key", 2}, [&](TextureState&, halvard::gpu::TexturePackOptions& o) {
        o.ignore_address = false;
    });
    run({"XXH32 for the texels", 2}, [&](TextureState&, halvard::gpu::TexturePackOptions& o) { o.xxh64 = false; });
    run({"the same bytes elsewhere, the address ignored", 1}, [&](TextureState& t, auto&) {
        std::memcpy(memory.raw_pointer(kTexture + 0x100000, 64 * 16 * 4), bytes, 64 * 16 * 4);
        t.address = kTexture + 0x100000;
    });
    run({"contiguous rows", 2}, [&](TextureState& t, auto&) { t.buffer_width = 32; });

    // A palette's bytes and its word are part of the key; the texels alone are not enough.
    uint8_t* clut = memory.raw_pointer(0x08300000, 64);
    for (uint32_t i = 0; i < 64; ++i) clut[i] = static_cast<uint8_t>(i * 5);
    const auto indexed = [](TextureState& t) {
        t.format = 5;
        t.clut_address = 0x08300000;
        t.clut_format = 3;
        t.clut_loaded_bytes = 64;
        t.clut_max_bytes = 64;
    };
    for (const bool change_palette : {false, true}) {
        fs::remove_all(folder);
        TextureState t = texture(0, 32, 16, 6);
        indexed(t);
        {
            TextureDumper dumper(folder);
            ASSERT_TRUE(dumper.dump(memory, t, 0, halvard::gpu::texture_dump_options(), pixels.data()));
            if (change_palette) clut[60] ^= 0x40;
            else t.clut_word ^= 0x100;
            ASSERT_TRUE(dumper.dump(memory, t, 0, halvard::gpu::texture_dump_options(), pixels.data()));
        }
        EXPECT_EQ(pngs(folder).size(), 2u) << (change_palette ? "palette bytes" : "palette word");
    }
}

TEST_F(Dumper, AFullQueueRefusesNewTexturesForTheRunAndDestructionWritesEveryQueuedOne) {
    // Distinct bytes per texture: each gets its own address slice.
    std::vector<TextureState> textures;
    for (uint32_t i = 0; i < 300; ++i) {
        TextureState t;
        t.address = kTexture + i * 0x4000u;
        t.format = 3;
        t.width = 64;
        t.height = 64;
        t.buffer_width = 64;
        uint8_t* bytes = memory.raw_pointer(t.address, 64 * 64 * 4);
        for (size_t b = 0; b < 64 * 64 * 4; ++b) bytes[b] = static_cast<uint8_t>(b * 13);
        std::memcpy(bytes, &i, sizeof i);
        textures.push_back(t);
    }
    const std::vector<uint32_t> pixels = texels(64, 64, 4);
    WriterGate gate;
    {
        // The writer is held before its first job until all 300 were offered.
        TextureDumper dumper(folder, gate.hold());
        for (const TextureState& t : textures)
            ASSERT_TRUE(dumper.dump(memory, t, 0, halvard::gpu::texture_dump_options(), pixels.data()));
        gate.release();
        // Met again once the queue has room: refused textures stay refused for the run.
        for (const TextureState& t : textures)
            ASSERT_TRUE(dumper.dump(memory, t, 0, halvard::gpu::texture_dump_options(), pixels.data()));
    }
    EXPECT_EQ(pngs(folder).size(), 257u);
    for (uint32_t i = 257; i < 300; ++i) {
        halvard::gpu::TexturePackKey key;
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(halvard::gpu::compute_texture_pack_key(memory, textures[i], 0, halvard::gpu::texture_dump_options(),
                                                           key, w, h));
        EXPECT_FALSE(fs::exists(folder / (halvard::gpu::format_texture_pack_key(key) + ".png"))) << i;
    }
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
}

// Pictures go to the fixed slots while one is free and to ordinary buffers otherwise; each slot is
// reused only once the writer has encoded it. Every file must hold its own texture's pixels.
TEST_F(Dumper, EachPictureKeepsItsOwnPixelsWhetherInASlotOrAnOrdinaryBuffer) {
    constexpr uint32_t kHeld = 7, kAfter = 9;  // more than the slots, both before and after release
    std::vector<TextureState> textures;
    std::vector<std::vector<uint32_t>> pictures;
    for (uint32_t i = 0; i < kHeld + kAfter; ++i) {
        // Sizes around the slot limit's edge cases: a picture of exactly 512 x 512 and small ones.
        const uint16_t side = i % 5 == 0 ? 512 : static_cast<uint16_t>(16u << (i % 3));
        textures.push_back(texture(i, side, side, 40 + i));
        pictures.push_back(texels(side, side, 1000 * i));
    }
    WriterGate gate;
    {
        TextureDumper dumper(folder, gate.hold());
        std::vector<uint32_t> reused;  // the caller's buffer, overwritten as soon as dump returns
        for (uint32_t i = 0; i < kHeld + kAfter; ++i) {
            if (i == kHeld) gate.release();
            reused = pictures[i];
            ASSERT_TRUE(dumper.dump(memory, textures[i], 0, halvard::gpu::texture_dump_options(), reused.data()));
            std::fill(reused.begin(), reused.end(), 0u);
        }
    }
    for (uint32_t i = 0; i < kHeld + kAfter; ++i) {
        halvard::gpu::TexturePackKey key;
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(halvard::gpu::compute_texture_pack_key(memory, textures[i], 0,
                                                           halvard::gpu::texture_dump_options(), key, w, h));
        halvard::gpu::DecodedImage image;
        std::string reason;
        const fs::path png = folder / (halvard::gpu::format_texture_pack_key(key) + ".png");
        ASSERT_TRUE(halvard::gpu::decode_png(read_bytes(png), image, reason)) << i << ": " << reason;
        ASSERT_EQ(image.width, textures[i].width) << i;
        EXPECT_EQ(std::memcmp(image.rgba.get(), pictures[i].data(), pictures[i].size() * 4), 0) << i;
    }
}

// The dumper's sets: the value that marks a free slot is kept like any other, and growing the
// table keeps every value met.
TEST(DumperFlatSet, KeepsEveryValueThroughGrowthAndTheFreeMarker) {
    halvard::gpu::FlatSet<halvard::gpu::TexturePackKey, halvard::gpu::TexturePackKeyHash> set;
    EXPECT_TRUE(set.insert({}));
    EXPECT_FALSE(set.insert({}));
    constexpr uint32_t kMany = 20000;  // several doublings past the first capacity
    // Keys as ignore_address makes them: upper differs only in its low bits, so the hash must mix.
    for (uint32_t i = 0; i < kMany; ++i) ASSERT_TRUE(set.insert({i & 0x0F0F, i * 2654435761u + 1})) << i;
    for (uint32_t i = 0; i < kMany; ++i) ASSERT_FALSE(set.insert({i & 0x0F0F, i * 2654435761u + 1})) << i;
    EXPECT_FALSE(set.insert({}));
    EXPECT_TRUE(set.insert({1, 0}));
}

}  // namespace

namespace {

// Runs only in the processes that set SKELDA_TEXTURE_DUMP (TEXPACK_TEST_DUMP: the folder it
// names, empty when no dumper is expected).
TEST(DumpSwitch, TheRendererGetsADumperForTheNamedFolder) {
    const char* expected = std::getenv("TEXPACK_TEST_DUMP");
    ASSERT_NE(expected, nullptr);
    testing::internal::CaptureStdout();
    auto dumper = halvard::gpu::make_texture_dumper_from_environment();
    const std::string out = testing::internal::GetCapturedStdout();
    if (!*expected) {
        EXPECT_EQ(dumper, nullptr);
        EXPECT_EQ(out, "");
        return;
    }
    ASSERT_NE(dumper, nullptr);
    EXPECT_EQ(dumper->dump_folder(), fs::path(expected));
    EXPECT_EQ(out, std::string("[texpack] writing new textures to ") + expected + "\n");
    EXPECT_EQ(fs::file_size(fs::path(expected) / "textures.ini"), 66u);
    dumper.reset();
    fs::remove_all(expected);
}

}  // namespace
