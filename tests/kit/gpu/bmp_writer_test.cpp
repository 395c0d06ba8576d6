// The BMP writer byte for byte: header, bottom-up rows, channel order, row padding, the
// empty picture and a file that cannot be written.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kit/gpu/bmp_writer.h"
#include "tests/support/hostile_names.h"

namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder of its own. The process id in its name keeps test processes
// running side by side apart, and TearDown removes the folder so that the next test in the same
// process starts empty.
class BmpWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("bmp-writer-tests-" + std::to_string(::getpid()));
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    std::string path(const char* name) const { return (folder / name).string(); }

    // A file that cannot be opened reads as an empty vector, so the size assertions below also
    // catch a missing file. They must come before u32(), u16() or any slice, which do no bounds
    // checks.
    static std::vector<uint8_t> read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
        // BMP fields are little-endian. The top byte is cast first, because a byte of 128 or more
        // shifted by 24 would not fit a signed int.
        return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
    }
    static uint32_t u16(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8; }

    fs::path folder;
};

TEST_F(BmpWriterTest, OnePixelInBothChannelOrders) {
    const uint8_t pixel[4] = {10, 20, 30, 40};
    // The file holds blue, green, red. RGBA input is therefore swapped, and BGRA input keeps its
    // order. The fourth source byte, 40, is dropped; the 0 stored last pads the 3-byte row to 4.
    const struct {
        bool bgr;
        std::vector<uint8_t> stored;
    } cases[] = {{false, {30, 20, 10, 0}}, {true, {10, 20, 30, 0}}};
    for (const auto& c : cases) {
        const std::string file = path(c.bgr ? "bgr.bmp" : "rgb.bmp");
        ASSERT_TRUE(halvard::gpu::write_bmp(file, pixel, 1, 1, c.bgr));
        const std::vector<uint8_t> b = read(file);
        ASSERT_EQ(b.size(), 58u);
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 54, b.end()), c.stored) << c.bgr;
        // The whole header.
        const std::vector<uint8_t> header = {'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0,
                                             1,   0,   0,  0, 1, 0, 24, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                             0,   0,   0,  0, 0, 0, 0,  0, 0, 0};
        // The fields that are not zero: file size 58, pixel data at 54, info header size 40, width
        // and height 1, one plane, 24 bits per pixel and 4 bytes of image data. The positive
        // height is what marks the rows as bottom-up.
        EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 54), header);
    }
}

TEST_F(BmpWriterTest, RowsAreStoredBottomUpAndPaddedToFourBytes) {
    // 2 x 3 pixels: each pixel's red byte names its row and column.
    std::vector<uint8_t> pixels;
    // Row 2, column 1 gets red 33, so a misplaced pixel shows which one it is. Green, blue and
    // alpha all differ, so a swapped channel shows as well.
    for (uint8_t row = 0; row < 3; ++row)
        for (uint8_t x = 0; x < 2; ++x)
            pixels.insert(pixels.end(), {static_cast<uint8_t>(row * 16 + x), 0xEE, 0xDD, 0xFF});
    const std::string file = path("rows.bmp");
    ASSERT_TRUE(halvard::gpu::write_bmp(file, pixels.data(), 2, 3, false));
    const std::vector<uint8_t> b = read(file);
    // Rows of 6 bytes padded to 8.
    ASSERT_EQ(b.size(), 54u + 8 * 3);
    EXPECT_EQ(u32(b, 2), 78u);
    EXPECT_EQ(u32(b, 34), 24u);
    for (uint32_t row = 0; row < 3; ++row) {
        // The last picture row comes first in the file: row 2 is at 54 and row 0 at 70.
        const size_t at = 54 + 8 * (2 - row);
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + at, b.begin() + at + 8),
                  (std::vector<uint8_t>{0xDD, 0xEE, static_cast<uint8_t>(row * 16), 0xDD, 0xEE,
                                        static_cast<uint8_t>(row * 16 + 1), 0, 0}))
            << "row " << row;
    }
}

TEST_F(BmpWriterTest, ACaptureOfTheScreenSize) {
    std::vector<uint8_t> pixels(480 * 272 * 4, 0x80);
    const std::string file = path("capture.bmp");
    ASSERT_TRUE(halvard::gpu::write_bmp(file, pixels.data(), 480, 272, false));
    const std::vector<uint8_t> b = read(file);
    // A row of 480 * 3 = 1440 bytes is already a multiple of 4 and gets no padding: 1440 * 272 +
    // 54 = 391734.
    ASSERT_EQ(b.size(), 391734u);
    EXPECT_EQ(u32(b, 2), 391734u);
    EXPECT_EQ(u32(b, 18), 480u);
    EXPECT_EQ(u32(b, 22), 272u);
    EXPECT_EQ(u16(b, 28), 24u);
    EXPECT_EQ(u32(b, 34), 1440u * 272);
    EXPECT_FALSE(fs::exists(file + ".part"));
}

TEST_F(BmpWriterTest, AnEmptyPictureIsAHeaderAlone) {
    const std::string file = path("empty.bmp");
    // With a width of 0 there is no pixel to read, so a null pointer is accepted, and the height
    // of 5 still goes into the header.
    ASSERT_TRUE(halvard::gpu::write_bmp(file, nullptr, 0, 5, false));
    const std::vector<uint8_t> b = read(file);
    ASSERT_EQ(b.size(), 54u);
    EXPECT_EQ(u32(b, 2), 54u);
    EXPECT_EQ(u32(b, 18), 0u);
    EXPECT_EQ(u32(b, 22), 5u);
    EXPECT_EQ(u32(b, 34), 0u);
}

TEST_F(BmpWriterTest, RefusedWithoutWritingAnything) {
    const uint8_t pixel[4] = {};
    EXPECT_FALSE(halvard::gpu::write_bmp(path("missing/folder/x.bmp"), pixel, 1, 1, false));
    // A picture whose file size would not fit the header's 32 bits.
    EXPECT_FALSE(halvard::gpu::write_bmp(path("huge.bmp"), pixel, 0x40000000, 4, false));
    EXPECT_FALSE(fs::exists(path("huge.bmp")));
    // Also shows that the missing parent folders were not created and that no partial file stayed
    // behind.
    EXPECT_TRUE(fs::is_empty(folder));
}

// Every screenshot and capture: a device, FIFO, socket, link or folder at the name is left as
// it was, the reason is given, and nothing is left beside it.
TEST_F(BmpWriterTest, ANameThatIsNotARegularFileIsLeftAsItWas) {
    const uint8_t pixel[4] = {1, 2, 3, 4};
    for (const auto& row : test_support::hostile_names()) {
        SCOPED_TRACE(row.label);
        const fs::path at = folder / "shot.bmp";
        {
            test_support::HostileEntry entry(row.kind, at);
            // A row whose entry reports that it was not made is passed over, so its kind goes
            // unchecked in that run.
            if (!entry.made()) continue;
            std::string why;
            EXPECT_FALSE(halvard::gpu::write_bmp(at.string(), pixel, 1, 1, false, &why));
            // The row's reason carries three leading characters that the writer's message does not
            // have.
            EXPECT_EQ(why, std::string(row.reason).substr(3));
            EXPECT_EQ(entry.changed(), "");
            // The two names listed may exist while the entry stands; anything else in the folder
            // would be something the writer left.
            EXPECT_EQ(test_support::entries_besides(folder, {"shot.bmp", "shot.bmp.outside"}),
                      std::vector<std::string>{});
        }
    }
}

}  // namespace
