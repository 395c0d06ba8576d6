// Pack folders and textures.ini: what opens, what fails with which sentence, and what lines
// are skipped with which message.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "kit/gpu/texture_pack/texture_pack.h"
#include "png_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using halvard::gpu::TexturePack;
using halvard::gpu::TexturePackInfo;
using halvard::gpu::TexturePackKey;
using pack_test::write_text;

// Writes pack folders with a textures.ini or bare images, parses them, and checks the resulting
// maps, options, error sentences and warnings. A test normally writes its files first and then
// calls one of two fixture helpers: opened, which expects a pack and can hand back what went to
// stderr, or failure, which expects none and hands back the error. Both go through the same parse
// helper, so the folder exists by then; tests of a missing folder call TexturePack directly.
// Sentences are compared as whole strings, so rewording one in the parser means changing it here.
constexpr const char* kKey = "0840000000000606deadbeef";
// The same key as parsed: the first 16 hex digits fill the 64-bit half and the last 8 the 32-bit
// half.
const TexturePackKey kKeyValue{0x0840000000000606ull, 0xdeadbeefu};
// The game the fixture parses for unless a test passes another id; it decides which [games] row is
// followed.
constexpr const char* kGame = "ZKXQ40271";

struct PackFolder : ::testing::Test {
    test_support::TempFolder temp;
    fs::path folder() const { return temp.path() / "pack"; }

    void ini(const std::string& text) { write_text(folder() / "textures.ini", text); }

    // Creates the folder first, so a test that wrote nothing meets an empty folder rather than a
    // missing one.
    std::unique_ptr<TexturePack> parse(std::string& error, const std::string& game = kGame) {
        fs::create_directories(folder());
        return TexturePack::parse(folder(), game, error);
    }
    // Expects the pack not to open. The check does not stop the test, so a pack that opens by
    // mistake also shows up as a wrong sentence in the caller.
    std::string failure(const std::string& game = kGame) {
        std::string error;
        auto pack = parse(error, game);
        EXPECT_EQ(pack, nullptr);
        return error;
    }
    // Warnings are captured even when the caller does not ask for them, which keeps them out of
    // the test output. A null pack is only recorded as a failure here, so callers that go on to
    // use the pack assert on it themselves.
    std::unique_ptr<TexturePack> opened(std::string* messages = nullptr) {
        std::string error;
        testing::internal::CaptureStderr();
        auto pack = parse(error);
        const std::string printed = testing::internal::GetCapturedStderr();
        if (messages) *messages = printed;
        EXPECT_NE(pack, nullptr) << error;
        return pack;
    }
};

TEST_F(PackFolder, FolderFailuresNameTheFolder) {
    std::string error;
    // Bypasses the fixture's parse, which would create the folder.
    EXPECT_EQ(TexturePack::parse(temp.path() / "none", kGame, error), nullptr);
    EXPECT_EQ(error, "no texture pack folder at " + (temp.path() / "none").string());
    EXPECT_EQ(failure(), "no textures.ini and no hash-named images in " + folder().string());
    write_text(folder() / "textures.zip", "PK");
    // The zip changes the sentence only because there is no textures.ini yet; the next step adds
    // one.
    EXPECT_EQ(failure(), "zipped packs (textures.zip) are not supported; unpack it into " + folder().string());
    ini("[options]\nhash = xxh64\n[hashes]\n" + std::string(kKey) + " = a.png\n");
    EXPECT_NE(opened(), nullptr);  // with a textures.ini the zip is ignored
}

TEST_F(PackFolder, HashNamedImagesAloneOpenWithDefaultOptions) {
    const std::string stem = "0840000000000606DEADBEEF";
    // Three of the six names count: the bare key with its capitals, and the ones ending in _0 and
    // _00. The _1 suffix, the jpg and the key of only 22 digits are passed over.
    for (const char* name : {"0840000000000606DEADBEEF.PNG", "0840000000000606deadbee0_0.png",
                             "0840000000000606deadbee1_00.png", "0840000000000606deadbee2_1.png",
                             "0840000000000606deadbee3.jpg", "0840000000000606deadbe.png"})
        pack_test::write_file(folder() / name, {1});
    fs::create_directories(folder() / "0840000000000606deadbee4.png");  // a folder named like an image
    // Something that is not a regular file must be skipped even though its name fits.
    ASSERT_EQ(mkfifo((folder() / "0840000000000606deadbee5.png").c_str(), 0600), 0);
    pack_test::write_file(folder() / "sub" / "0840000000000606deadbee6.png", {1});  // not searched
    auto pack = opened();
    ASSERT_NE(pack, nullptr);
    EXPECT_TRUE(pack->options.xxh64);
    EXPECT_FALSE(pack->options.ignore_address);
    // Checked before the lookups below, because operator[] on the map inserts an empty entry for a
    // key that is absent.
    EXPECT_EQ(pack->files.size(), 3u);
    // Capitals in the name do not change the key, but the name is kept as it is on disk, since it
    // is needed to open the file.
    EXPECT_EQ(pack->files[kKeyValue], "0840000000000606DEADBEEF.PNG");
    EXPECT_EQ(pack->files[(TexturePackKey{0x0840000000000606ull, 0xdeadbee0u})], "0840000000000606deadbee0_0.png");
    EXPECT_EQ(pack->files.count(TexturePackKey{0x0840000000000606ull, 0xdeadbee1u}), 1u);
}

TEST_F(PackFolder, ReaderSentences) {
    struct Case { std::string text; std::string error; };
    // The empty hash value leaves two spaces in its sentence. The last case has a valid hash but
    // no rows and no images, and gives the same sentence as a folder without a textures.ini.
    const Case cases[] = {
        {"[hashes]\n" + std::string(kKey) + " = a.png\n", "textures.ini: [options] does not say which hash the pack uses"},
        {"[options]\nhash = quick\n", "textures.ini: hash = quick is not supported (xxh64 and xxh32 are)"},
        {"[options]\nhash =\n", "textures.ini: hash =  is not supported (xxh64 and xxh32 are)"},
        // A byte-order mark is no white space: the section is not opened.
        {"\xEF\xBB\xBF[options]\nhash = xxh64\n", "textures.ini: [options] does not say which hash the pack uses"},
        {"[options]\nhash = xxh64\n", "no textures.ini and no hash-named images in " + folder().string()},
    };
    // All cases share one folder, and each replaces the textures.ini of the one before.
    for (const Case& c : cases) {
        ini(c.text);
        EXPECT_EQ(failure(), c.error) << c.text;
    }
}

TEST_F(PackFolder, OptionsAndRowsReadAsWritten) {
    // Mixes CRLF line ends, section names and option keys in odd capitals, a repeated key, a
    // backslash path, an empty file name, a row for level 1, and values that cannot be read. The
    // pack must still open: bad values are dropped one by one.
    ini("; made by hand\r\n[OPTIONS]\r\nHash = XXH32\r\nignoreAddress = yes\r\nreducehash = on\r\n"
        "ignoremipmap = 1\r\nskiplastdxt1blocks128x64 = 3\r\nskiplastdxt1blocks128x128 = 4x\r\nversion = 2\r\n"
        "[hashes]\r\n" + std::string(kKey) + " = first.png\r\n" + std::string(kKey) + " = second.png\r\n"
        "0840000000000606DEADBEE0 = sub\\x.png\r\n0840000000000606deadbee1 =\r\n"
        "0123456789ABCDEF01234567_1 = level.png\r\n"
        "[filtering]\r\n" + std::string(kKey) + " = Nearest\r\n0 = linear\r\n0840000000000606deadbee1 = blurry\r\n"
        "[reducehashranges]\r\n64, 32 = 0.25\r\n64,64 = x\r\n");
    pack_test::write_file(folder() / "0840000000000606deadbeef.png", {1});  // the row wins
    auto pack = opened();
    ASSERT_NE(pack, nullptr);
    EXPECT_FALSE(pack->options.xxh64);
    EXPECT_TRUE(pack->options.ignore_address);
    EXPECT_TRUE(pack->options.reduce_hash);
    EXPECT_TRUE(pack->options.ignore_mipmap);
    EXPECT_EQ(pack->options.skip_last_dxt1_blocks_128x64, 3u);
    // The value 4x is not taken as 4; trailing characters make the number invalid and the option
    // stays 0.
    EXPECT_EQ(pack->options.skip_last_dxt1_blocks_128x128, 0u);
    // Of two rows with the same key the later one stands, and it also beats the image on disk
    // named after that key.
    EXPECT_EQ(pack->files[kKeyValue], "second.png");
    EXPECT_EQ(pack->files[(TexturePackKey{0x0840000000000606ull, 0xdeadbee0u})], "sub/x.png");
    // The three are the repeated key counted once, the sub/x.png row and the row with the empty
    // name; the _1 row adds nothing.
    EXPECT_EQ(pack->files.size(), 3u);
    EXPECT_EQ(pack->filtering[kKeyValue], halvard::gpu::ReplacementFilter::nearest);
    // A short key is read as a number, so a lone 0 is the key with both halves zero.
    EXPECT_EQ(pack->filtering[(TexturePackKey{0, 0})], halvard::gpu::ReplacementFilter::linear);
    // The row saying blurry names no known filter and is left out.
    EXPECT_EQ(pack->filtering.size(), 2u);
    EXPECT_EQ(pack->options.reduce_hash_ranges.size(), 1u);
    // The two sizes share one 32-bit key, the first in the upper 16 bits: 64 and 32 give 64 x
    // 65536 + 32 = 4194336.
    EXPECT_FLOAT_EQ(pack->options.reduce_hash_ranges[(64u << 16) | 32u], 0.25f);

    TexturePackInfo info;
    std::string error;
    ASSERT_TRUE(TexturePack::inspect(folder(), kGame, info, error));
    EXPECT_EQ(info.key_count, 3u);  // the empty name counts
    // Neither image exists in the folder, so inspect lists the names the rows give without needing
    // the files; the empty name is left out.
    EXPECT_EQ(info.images, (std::vector<std::string>{"second.png", "sub/x.png"}));
}

TEST_F(PackFolder, SkippedLinesSayWhy) {
    // The bad rows for the key come before its good one, so ok.png also shows that a rejected path
    // does not block a later row. In the ranges, 16777728 equals (256 << 16) | 512: packed without
    // a limit check, that row would land on the key of the good first range and replace it. The
    // others have an address of nine hex digits, a new width above the old one, a zero width, a
    // missing or extra number, and a prefix without digits.
    ini("[options]\nhash = xxh64\n[hashes]\nxyz = a.png\n../x.png = b.png\n" + std::string(kKey) + " = ../x.png\n" +
        kKey + " = sub/../x.png\n" + kKey + " = a..b.png\n" + kKey + " = /tmp/x.png\n" + kKey +
        " = \\\\tmp\\x.png\n" + kKey + " = ..\\x.png\n" + kKey + " = ok.png\n"
        "[hashranges]\n"
        "0x08800000,256,512 = 256,272\n"
        "0x08800000,256,16777728 = 256,66048\n"
        "100000000,256,512 = 256,272\n"
        "08800000,256,512 = 512,272\n"
        "08800000,256,512 = 0,272\n"
        "08800000,256 = 256,272\n"
        "08800000,256,512 = 256,272,1\n"
        "0x,256,512 = 256,272\n");
    std::string messages;
    auto pack = opened(&messages);
    ASSERT_NE(pack, nullptr);
    // Compared as one string, so an additional, missing or reordered warning fails the test. Key
    // warnings carry the line number, counted from 1 with section headers included.
    EXPECT_EQ(messages,
              "[texpack] textures.ini:4: not a texture key: xyz\n"
              "[texpack] textures.ini:5: not a texture key: ../x.png\n"
              "[texpack] ignoring a path outside the pack: ../x.png\n"
              "[texpack] ignoring a path outside the pack: sub/../x.png\n"
              "[texpack] ignoring a path outside the pack: a..b.png\n"
              "[texpack] ignoring a path outside the pack: /tmp/x.png\n"
              "[texpack] ignoring a path outside the pack: \\\\tmp\\x.png\n"
              "[texpack] ignoring a path outside the pack: ..\\x.png\n"
              "[texpack] ignoring hash range 0x08800000,256,16777728 = 256,66048\n"
              "[texpack] ignoring hash range 100000000,256,512 = 256,272\n"
              "[texpack] ignoring hash range 08800000,256,512 = 512,272\n"
              "[texpack] ignoring hash range 08800000,256,512 = 0,272\n"
              "[texpack] ignoring hash range 08800000,256 = 256,272\n"
              "[texpack] ignoring hash range 08800000,256,512 = 256,272,1\n"
              "[texpack] ignoring hash range 0x,256,512 = 256,272\n");
    EXPECT_EQ(pack->files[kKeyValue], "ok.png");
    ASSERT_EQ(pack->options.hash_ranges.size(), 1u);
    const auto& [range_key, range] = *pack->options.hash_ranges.begin();
    // The address takes the upper 32 bits, then width and height take 16 bits each, so 256 and 512
    // fill the lower half as 0x01000200.
    EXPECT_EQ(range_key, (0x08800000ull << 32) | (256u << 16) | 512u);
    EXPECT_EQ(range.width, 256u);
    EXPECT_EQ(range.height, 272u);
}

TEST_F(PackFolder, GamesLoadNestedFilesForTheRunningGameOnly) {
    // The first row names textures.ini itself and belongs to another game, so it must not be
    // followed here. The last has neither an id nor a file, yet its empty id is still listed.
    ini("[options]\nhash = xxh64\n[hashes]\n" + std::string(kKey) + " = main.png\n"
        "[games]\nABCD12345 = textures.ini\nZKXQ40271 = extra.ini\n = \n");
    // The nested file has its own [games] row for this game leading out of the pack. The pack
    // opens all the same, so that section is not followed in a nested file.
    write_text(folder() / "extra.ini", "[options]\nhash = xxh32\n[hashes]\n" + std::string(kKey) + " = extra.png\n"
               "[games]\nZKXQ40271 = ../escape.ini\n");
    auto pack = opened();
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(pack->files[kKeyValue], "extra.png");  // a nested file replaces rows and options
    EXPECT_FALSE(pack->options.xxh64);
    EXPECT_EQ(pack->games, (std::vector<std::string>{"ABCD12345", "ZKXQ40271", ""}));
    // The stand-alone reader must give the same list in the same order, with other games' ids
    // included.
    EXPECT_EQ(halvard::gpu::texture_pack_games(folder() / "textures.ini"), pack->games);

    std::string error;
    // An id that matches no row is no error; the pack opens with the main file's rows alone.
    auto other = parse(error, "zkxq40271");  // ids match case-sensitively
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->files[kKeyValue], "main.png");
}

TEST_F(PackFolder, GamesNamingAFileOutsideThePackFail) {
    // Ends with the 8 characters of the [games] line and its newline, which the last case cuts off
    // with substr. Changing this ending means changing that 8.
    const std::string head = "[options]\nhash = xxh64\n[hashes]\n" + std::string(kKey) + " = a.png\n[games]\n";
    ini(head + "ZKXQ40271 = ../extra.ini\n");
    EXPECT_EQ(failure(), "textures.ini: [games] names a file outside the pack: ../extra.ini");

    write_text(temp.path() / "outside.ini", "[hashes]\n");
    // The name link.ini looks harmless, so only resolving the link shows that it leads outside the
    // pack.
    fs::create_symlink(temp.path() / "outside.ini", folder() / "link.ini");
    ini(head + "ZKXQ40271 = link.ini\n");
    EXPECT_EQ(failure(), "textures.ini: [games] names a file outside the pack: link.ini");

    // Opening a FIFO for reading normally waits for a writer, so the parser has to refuse it
    // rather than open it and hang.
    ASSERT_EQ(mkfifo((folder() / "fifo.ini").c_str(), 0600), 0);
    ini(head + "ZKXQ40271 = fifo.ini\n");
    EXPECT_EQ(failure(), "cannot read " + (folder() / "fifo.ini").string());

    ini(head + "ZKXQ40271 = missing.ini\n");
    EXPECT_EQ(failure(), "cannot read " + (folder() / "missing.ini").string());

    // A header with a remark after it is no [games] header: the line below is not read.
    ini(head.substr(0, head.size() - 8) + "[games] ; for the other release\nZKXQ40271 = ../extra.ini\n");
    // Had the header counted, the row for this game would have failed with the sentence about a
    // file outside the pack.
    EXPECT_NE(opened(), nullptr);
}

TEST_F(PackFolder, TexturesIniThatIsHugeOrLeadsOutIsNotRead) {
    fs::create_directories(folder());
    {
        // The inner block closes the stream before the file is resized.
        std::ofstream huge(folder() / "textures.ini");
    }
    // One byte over the limit: 64 MiB is 67108864, so the file is 67108865 bytes long. Resizing
    // sets the length without the test having to write the data.
    fs::resize_file(folder() / "textures.ini", (64u << 20) + 1);
    const std::string path = (folder() / "textures.ini").string();
    EXPECT_EQ(failure(), "cannot read " + path + ": larger than 64 MiB");

    // The name has to be free, because create_symlink fails when something already has it.
    fs::remove(folder() / "textures.ini");
    write_text(temp.path() / "elsewhere.ini", "[options]\nhash = xxh64\n[hashes]\n" + std::string(kKey) + " = a.png\n");
    fs::create_symlink(temp.path() / "elsewhere.ini", folder() / "textures.ini");
    EXPECT_EQ(failure(), "cannot read " + path);

    fs::remove(folder() / "textures.ini");
    // A relative target is resolved from the link's own folder, so this points at pack/inside.ini.
    // It dangles until the rename on the next line puts the file there.
    fs::create_symlink("inside.ini", folder() / "textures.ini");
    fs::rename(temp.path() / "elsewhere.ini", folder() / "inside.ini");
    // A textures.ini that is a link is fine as long as its target stays within the pack.
    EXPECT_NE(opened(), nullptr);
}

TEST_F(PackFolder, EveryKeyKeptStillOpens) {
    // The only row has an empty file name. It still counts as a key, so the pack opens instead of
    // failing for having no images.
    ini("[options]\nhash = xxh64\n[hashes]\n" + std::string(kKey) + " =\n");
    TexturePackInfo info;
    std::string error;
    fs::create_directories(folder());
    ASSERT_TRUE(TexturePack::inspect(folder(), kGame, info, error)) << error;
    EXPECT_EQ(info.key_count, 1u);
    EXPECT_TRUE(info.images.empty());
    EXPECT_FALSE(TexturePack::inspect(temp.path() / "none", kGame, info, error));
    // A failed inspect must not leave the earlier result in place: the count goes from 1 back to
    // 0.
    EXPECT_EQ(info.key_count, 0u);
}

}  // namespace
