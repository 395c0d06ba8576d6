// Lookup by key with its wildcards, decoding on the loader threads, and the budget of decoded
// pixels waiting for upload.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "kit/gpu/texture_pack/texture_pack.h"
#include "pack_test_helpers.h"
#include "png_fixture.h"
#include "runtime/guest_memory.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using halvard::gpu::Replacement;
using halvard::gpu::ReplacementFilter;
using halvard::gpu::TexturePack;
using halvard::gpu::TexturePackKey;
using State = Replacement::State;

// Follows a replacement image from the lookup of its key to the release of its decoded pixels. The
// lookup tests fill the pack's tables by hand and check which file a texture finds. The decoding
// tests write images into a temporary folder and decode on the test's own thread, so the failure
// text and the pixels can be compared exactly. The budget tests open the pack with one loader
// thread: a request queues an idle record, the loader decodes it and adds to pending_bytes, and
// consumed frees the pixels so that waiting work can go on.
constexpr uint32_t kTexture = 0x08400000;

TEST(PackLoaders, CountFollowsTheHardwareThreads) {
    struct Case { unsigned hardware, loaders; };
    // The standard library may report 0 hardware threads when it cannot tell, and that still gives
    // one loader. The second comes at 8 threads, and 64 do not bring a third.
    for (const Case c : {Case{0, 1}, Case{3, 1}, Case{4, 1}, Case{7, 1}, Case{8, 2}, Case{15, 2}, Case{64, 2}})
        EXPECT_EQ(halvard::gpu::texture_pack_loader_count(c.hardware), c.loaders) << c.hardware;
}

// The pack is filled directly rather than parsed, so its tables hold only what the test puts
// there.
struct PackLookup : ::testing::Test {
    corvane::GuestMemory memory{32u << 20};
    TexturePack pack;
    halvard::gpu::TextureState texture;
    TexturePackKey key;

    void SetUp() override {
        pack.folder = "/pack";
        texture.address = kTexture;
        texture.format = 3;
        texture.width = texture.height = texture.buffer_width = 64;
        uint32_t covered_width = 0, covered_height = 0;
        // The key belongs to the texture as set up here. A test that changes the texture or the
        // options afterwards must not expect this key to describe it.
        ASSERT_TRUE(halvard::gpu::compute_texture_pack_key(memory, texture, 0, pack.options, key, covered_width,
                                                           covered_height));
    }
    std::string found() {
        auto record = pack.find(memory, texture, 0);
        return record ? record->file : "";
    }
};

TEST_F(PackLookup, WildcardsAreTriedInOrder) {
    // low keeps the word with size and palette, high keeps the address.
    const uint64_t low = key.upper & 0xFFFFFFFFull, high = key.upper & ~0xFFFFFFFFull;
    // From exact to loose: the whole key, size and palette alone, everything but the hash,
    // everything but the address, everything but size and palette, the address alone, and last the
    // hash alone.
    const TexturePackKey tries[7] = {{key.upper, key.lower}, {low, 0}, {key.upper, 0}, {low, key.lower},
                                     {high, key.lower}, {high, 0}, {0, key.lower}};
    // All seven entries match the same texture, and each file name carries its place in the order,
    // so the answer shows which try won.
    for (int i = 0; i < 7; ++i) pack.files[tries[i]] = std::to_string(i + 1) + ".png";
    // Take the entries away one by one: each time the next one answers.
    for (int i = 0; i < 7; ++i) {
        // Drops the records made by earlier lookups, so the answer comes from the entries still in
        // files.
        pack.replacements.clear();
        EXPECT_EQ(found(), std::to_string(i + 1) + ".png");
        pack.files.erase(tries[i]);
    }
    EXPECT_EQ(found(), "");
}

TEST_F(PackLookup, AnAddressRowMatchesEveryTextureThereUnlessAddressesAreIgnored) {
    pack.files[TexturePackKey{uint64_t{kTexture} << 32, 0}] = "address.png";
    EXPECT_EQ(found(), "address.png");
    // The new size changes both the size bits and the bytes hashed, but not the address, so the
    // row still matches.
    texture.width = texture.height = 32;
    EXPECT_EQ(found(), "address.png");
    // The texture's key now has no address part, so a row that names one cannot match.
    pack.options.ignore_address = true;
    EXPECT_EQ(found(), "");
    pack.files[TexturePackKey{0, 0}] = "nothing.png";  // the all-zero key is never tried
    EXPECT_EQ(found(), "");
}

TEST_F(PackLookup, RecordsAreSharedAndKeepTheFirstKeysSizesAndFilter) {
    pack.files[key] = "a.png";
    // Matches the same texture by hash alone, the last of the tries. It must lose to the exact
    // entry, also after that entry is changed further down to keep the game's texture.
    pack.files[TexturePackKey{0, key.lower}] = "kept.png";
    pack.filtering[TexturePackKey{0, 0}] = ReplacementFilter::linear;
    auto first = pack.find(memory, texture, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->path, "/pack/a.png");
    EXPECT_EQ(first->filter, ReplacementFilter::linear);
    EXPECT_EQ(first->state.load(), State::idle);

    halvard::gpu::TextureState other = texture;
    other.address = kTexture + 0x10000;
    other.width = other.height = other.buffer_width = 32;
    uint32_t cw = 0, ch = 0;
    TexturePackKey other_key;
    ASSERT_TRUE(halvard::gpu::compute_texture_pack_key(memory, other, 0, pack.options, other_key, cw, ch));
    // Another address and size give another key, but it names the same file.
    pack.files[other_key] = "a.png";
    pack.filtering[other_key] = ReplacementFilter::nearest;
    auto second = pack.find(memory, other, 0);
    EXPECT_EQ(second, first);
    // The record still describes the 64-wide texture that created it, not the 32-wide one that
    // found it again.
    EXPECT_EQ(second->texture_width, 64u);

    pack.files[key] = "";  // the pack keeps the game's texture
    EXPECT_EQ(pack.find(memory, texture, 0), nullptr);
    // No key can be computed for this format, so the lookup ends without a record.
    texture.format = 11;
    EXPECT_EQ(pack.find(memory, texture, 0), nullptr);
}

struct PackDecode : ::testing::Test {
    test_support::TempFolder temp;
    // Declared after temp, so it is destroyed first and the pack is gone before its folder object
    // is.
    std::unique_ptr<TexturePack> pack;

    fs::path folder() const { return temp.path() / "pack"; }
    void image(const std::string& name, const std::vector<uint8_t>& bytes) { pack_test::write_file(folder() / name, bytes); }
    void parse() {
        // The one listed image need not exist; tests make their records through record_for instead
        // of a lookup.
        pack_test::write_text(folder() / "textures.ini", "[options]\nhash = xxh64\n[hashes]\n1 = x.png\n");
        std::string error;
        pack = TexturePack::parse(folder(), "ZKXQ40271", error);
        // A fatal assertion in a helper returns only from the helper, so the calling test would
        // carry on after it.
        ASSERT_NE(pack, nullptr) << error;
    }
    // Decodes on this thread; returns the failure line, or "" when it decoded.
    std::string decode(Replacement& record) {
        // gtest allows one capture of stderr at a time, so it is opened and closed around each
        // decode.
        testing::internal::CaptureStderr();
        pack->decode(record);
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(PackDecode, ImagesThatCannotBeUsed) {
    // Few pixels but a very long side, so a check on the pixel count alone would let it through.
    // The next one would need about 1 GB as RGBA.
    image("wide.png", pack_test::claimed_png(9000, 10));
    image("huge.png", pack_test::claimed_png(16000, 16000));
    image("zero.png", pack_test::claimed_png(0, 16));
    image("text.png", {'h', 'e', 'l', 'l', 'o'});
    image("empty.png", {});
    auto truncated = pack_test::solid_png(64, 64, 0xFF0000FF);
    truncated.resize(truncated.size() / 2);
    image("truncated.png", truncated);
    // A deflate stream of 64 MiB behind a 64 × 64 header, and a data chunk claiming 1.2 GB.
    image("bomb.png", pack_test::png(64, 64, 8, 6, std::vector<std::vector<uint8_t>>(16, std::vector<uint8_t>(4u << 20))));
    auto claims = pack_test::solid_png(1, 1, 0xFFFFFFFF);
    const std::vector<uint8_t> chunk = {0x49, 0x44, 0x00, 0x00, 'I', 'D', 'A', 'T', 0x78, 0xDA};
    // A PNG ends with an IEND chunk of 12 bytes: length, type and checksum, 4 each. Inserting
    // before it puts the false chunk where a decoder still reads.
    claims.insert(claims.end() - 12, chunk.begin(), chunk.end());
    image("claims.png", claims);
    fs::create_directories(folder() / "folder.png");
    // Opening a FIFO to read normally blocks until a writer appears, so a decoder that simply
    // opened it would hang here.
    ASSERT_EQ(mkfifo((folder() / "fifo.png").c_str(), 0600), 0);
    pack_test::write_file(temp.path() / "outside.png", pack_test::solid_png(4, 4, 0xFFFFFFFF));
    // The target is a valid image, so a refusal can only come from the link.
    fs::create_symlink(temp.path() / "outside.png", folder() / "link.png");
    {
        std::ofstream big(folder() / "big.png");
    }
    // One byte over 256 MiB. The file has no PNG signature either, so the expected reason shows
    // that size is checked before the type.
    fs::resize_file(folder() / "big.png", (256ull << 20) + 1);
    parse();

    struct Case { const char* file; const char* reason; };
    // A null reason stands for images that fail during decoding itself, where only the start of
    // the message is compared.
    const Case cases[] = {
        {"wide.png", "too large"}, {"huge.png", "too large"}, {"big.png", "too large"},
        {"text.png", "unknown image type"}, {"empty.png", "missing or unreadable"},
        {"missing.png", "missing or unreadable"}, {"folder.png", "missing or unreadable"},
        {"fifo.png", "missing or unreadable"}, {"link.png", "missing or unreadable"},
        {"zero.png", "too large"}, {"truncated.png", nullptr}, {"bomb.png", nullptr}, {"claims.png", nullptr},
    };
    for (const Case& c : cases) {
        auto record = pack_test::record_for(*pack, c.file, 64, 64);
        const std::string line = decode(*record);
        EXPECT_EQ(record->load_state(), State::failed) << c.file;
        EXPECT_TRUE(record->pixels.empty()) << c.file;
        const std::string expected = std::string("[texpack] cannot use ") + c.file + ": ";
        if (c.reason) {
            EXPECT_EQ(line, expected + c.reason + "\n");
        } else {
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(line.rfind(expected, 0), 0u) << line;
        }
    }
    // Failed images must leave nothing counted, or each would take a piece of the budget that no
    // call to consumed gives back.
    EXPECT_EQ(pack->pending_bytes, 0u);
}

TEST_F(PackDecode, ColourTypesDecodeToEightBitRgba) {
    // 2 × 1 images: 16-bit RGBA, paletted, grey with alpha.
    image("deep.png", pack_test::png(2, 1, 16, 6, {{0xAB, 0xCD, 0x12, 0x34, 0x56, 0x78, 0xFF, 0xFF,
                                                    0x00, 0x00, 0x80, 0x00, 0xFF, 0x00, 0x7F, 0x00}}));
    image("palette.png", pack_test::png(2, 1, 8, 3, {{1, 0}}, {10, 20, 30, 40, 50, 60}));
    image("grey.png", pack_test::png(2, 1, 8, 4, {{0x40, 0xFF, 0x80, 0x10}}));
    parse();
    struct Case { const char* file; std::vector<uint8_t> pixels; };
    // 16-bit samples keep their high byte, so AB CD becomes AB. The palette indexes 1, 0 bring the
    // second colour first, with alpha 255 added. Grey is copied to red, green and blue and keeps
    // its own alpha.
    const Case cases[] = {
        {"deep.png", {0xAB, 0x12, 0x56, 0xFF, 0x00, 0x80, 0xFF, 0x7F}},
        {"palette.png", {40, 50, 60, 255, 10, 20, 30, 255}},
        {"grey.png", {0x40, 0x40, 0x40, 0xFF, 0x80, 0x80, 0x80, 0x10}},
    };
    for (const Case& c : cases) {
        auto record = pack_test::record_for(*pack, c.file, 2, 1);
        EXPECT_EQ(decode(*record), "") << c.file;
        EXPECT_EQ(record->load_state(), State::decoded);
        EXPECT_EQ(record->pixels, c.pixels) << c.file;
    }
    // Three images of 2 pixels at 4 bytes each, still counted because none has been consumed.
    EXPECT_EQ(pack->pending_bytes, 24u);
}

TEST_F(PackDecode, BufferKeepsTheTexturesCoordinates) {
    image("big.png", pack_test::solid_png(2048, 2048, 0xFF00FF00));
    image("narrowed.png", pack_test::solid_png(1024, 544, 0xFF0000FF));
    parse();
    auto big = pack_test::record_for(*pack, "big.png", 512, 512);
    EXPECT_EQ(decode(*big), "");
    EXPECT_EQ(big->width, 2048u);
    EXPECT_EQ(big->height, 2048u);

    // Made for the top 512 × 272 of a 512 × 512 texture: the lower 480 rows stay transparent.
    auto narrowed = pack_test::record_for(*pack, "narrowed.png", 512, 512);
    // The image is twice the covered area, 1024 / 512 and 544 / 272, so the buffer is twice the
    // whole texture: 1024 × 1024. Stretching the image over all of it would shift the texture
    // coordinates.
    narrowed->covered_height = 272;
    EXPECT_EQ(decode(*narrowed), "");
    ASSERT_EQ(narrowed->width, 1024u);
    ASSERT_EQ(narrowed->height, 1024u);
    auto pixel = [&](uint32_t x, uint32_t y) {
        uint32_t value = 0;
        std::memcpy(&value, narrowed->pixels.data() + (size_t{y} * 1024 + x) * 4, 4);
        return value;
    };
    // Row 543 is the last one from the image and row 544 the first transparent one.
    EXPECT_EQ(pixel(1023, 543), 0xFF0000FFu);
    EXPECT_EQ(pixel(0, 544), 0u);
    EXPECT_EQ(pixel(1023, 1023), 0u);
    // The budget counts whole buffers, including the transparent rows: 16 MiB + 4 MiB.
    EXPECT_EQ(pack->pending_bytes, 2048ull * 2048 * 4 + 1024ull * 1024 * 4);
}

TEST_F(PackDecode, NamesDifferingInCaseAreResolved) {
    image("Sub/A.PNG", pack_test::solid_png(2, 2, 0xFFFFFFFF));
    parse();
    auto record = pack_test::record_for(*pack, "sub/a.png", 2, 2);
    EXPECT_EQ(decode(*record), "");
    EXPECT_EQ(record->load_state(), State::decoded);
    // The result has the spelling on disk, for the folder as well as the file.
    EXPECT_EQ(pack->resolve("SUB/a.png"), (folder() / "Sub/A.PNG").string());
}

TEST_F(PackDecode, RequestActsOnIdleRecordsOnly) {
    parse();
    auto record = pack_test::record_for(*pack, "x.png", 2, 2);
    pack->request(*record);
    // The first request moved the record out of idle, so this one must not queue it twice.
    pack->request(*record);
    EXPECT_EQ(pack->queue.size(), 1u);
    // Consumed and failed are in the list too: a request neither loads a used image again nor
    // retries a broken one.
    for (State state : {State::queued, State::decoded, State::consumed, State::failed}) {
        record->store_state(state);
        pack->request(*record);
        EXPECT_EQ(pack->queue.size(), 1u);
    }
}

struct PackBudget : PackDecode {
    void start(int images) {
        for (int i = 0; i < images; ++i) image(std::to_string(i) + ".png", pack_test::solid_png(64, 64, 0xFF0000FF));
        pack_test::write_text(folder() / "textures.ini", "[options]\nhash = xxh64\n[hashes]\n1 = 0.png\n");
        std::string error;
        // Unlike parse, open starts loader threads. Asking for one makes decoding strictly
        // sequential, which both tests below depend on.
        pack = TexturePack::open(folder(), "ZKXQ40271", error, 1);
        ASSERT_NE(pack, nullptr) << error;
        ASSERT_EQ(pack->loaders.size(), 1u);
    }
};

TEST_F(PackBudget, AtTheLimitNothingDecodesUntilPixelsAreHandedBack) {
    start(2);
    {
        // The loader thread is already running and uses the same counter, so it is read and
        // written under the mutex.
        std::lock_guard lock(pack->queue_mutex);
        // One byte of room is left, so the first job may start although its 16384 bytes then take
        // the total past the limit.
        pack->pending_bytes = TexturePack::kPendingLimit - 1;
    }
    auto first = pack_test::record_for(*pack, "0.png", 64, 64);
    auto second = pack_test::record_for(*pack, "1.png", 64, 64);
    pack->request(*first);
    ASSERT_TRUE(pack_test::wait_for(*first, State::decoded));  // one job may pass the limit
    pack->request(*second);
    // The timeout is the expected result: the loader has to hold the second job back while the
    // total is over the limit.
    EXPECT_FALSE(pack_test::wait_for(*second, State::decoded, std::chrono::milliseconds(300)));
    EXPECT_EQ(second->load_state(), State::queued);
    // Frees the first image's pixels and takes their 16384 bytes off the count, which lets the
    // waiting loader go on.
    pack->consumed(*first);
    EXPECT_EQ(first->load_state(), State::consumed);
    EXPECT_TRUE(first->pixels.empty());
    ASSERT_TRUE(pack_test::wait_for(*second, State::decoded));
    std::lock_guard lock(pack->queue_mutex);
    // Only the second image is counted on top of the starting value; the first has been taken off.
    EXPECT_EQ(pack->pending_bytes, TexturePack::kPendingLimit - 1 + 64 * 64 * 4);
}

TEST_F(PackBudget, DestroyingWithALongQueueFinishesOnlyTheCurrentDecode) {
    // Each decode yields 16 MiB, slow enough that most of the 40 jobs should still be queued when
    // the pack is destroyed.
    image("slow.png", pack_test::solid_png(2048, 2048, 0xFF0000FF));
    start(0);
    std::vector<std::shared_ptr<Replacement>> records;
    for (int i = 0; i < 40; ++i) {
        records.push_back(pack_test::record_for(*pack, "slow.png", 2048, 2048));
        pack->request(*records.back());
    }
    // The test shares ownership of the records, so their states can still be read once the pack is
    // gone.
    pack.reset();
    int decoded = 0;
    for (const auto& record : records) decoded += record->load_state() == State::decoded;
    // One decode may have finished before the reset and one may have been under way; a larger
    // count would mean that the destructor drains the queue.
    EXPECT_LE(decoded, 2);
}

}  // namespace
