// The chunk walk before decoding: empty data chunks are dropped (the decoder would copy them
// into a buffer it has not made), and a chunk that runs past the end of the file refuses it.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kit/gpu/texture_pack/png_decode.h"
#include "png_fixture.h"

namespace {

using Chunks = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// The fixture's 2 × 1 RGBA picture as its chunks: IHDR, one IDAT, IEND.
Chunks picture_chunks() {
    const std::vector<uint8_t> file = pack_test::rgba_png(2, 1, {1, 2, 3, 4, 5, 6, 7, 8});
    Chunks chunks;
    for (size_t at = 8; at < file.size();) {
        const uint32_t length = uint32_t{file[at]} << 24 | uint32_t{file[at + 1]} << 16 | uint32_t{file[at + 2]} << 8 | file[at + 3];
        chunks.emplace_back(std::string(file.begin() + static_cast<long>(at) + 4, file.begin() + static_cast<long>(at) + 8),
                            std::vector<uint8_t>(file.begin() + static_cast<long>(at) + 8,
                                                 file.begin() + static_cast<long>(at + 8 + length)));
        at += 12 + length;
    }
    return chunks;
}

std::vector<uint8_t> assemble(const Chunks& chunks) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const auto& [type, data] : chunks) pack_test::chunk(out, type.c_str(), data);
    return out;
}

std::string decode(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& pixels) {
    halvard::gpu::DecodedImage image;
    std::string reason;
    if (!halvard::gpu::decode_png(bytes, image, reason)) return reason.empty() ? "(no reason)" : reason;
    pixels.assign(image.rgba.get(), image.rgba.get() + size_t{image.width} * image.height * 4);
    return "";
}

TEST(PngDecode, EmptyDataChunksMeanNothing) {
    const Chunks plain = picture_chunks();
    ASSERT_EQ(plain.size(), 3u);
    const auto& ihdr = plain[0];
    const auto& data = plain[1];
    const auto& iend = plain[2];
    ASSERT_EQ(data.first, "IDAT");
    ASSERT_GT(data.second.size(), 4u);
    const std::pair<std::string, std::vector<uint8_t>> empty{"IDAT", {}};
    const std::vector<uint8_t> half1(data.second.begin(), data.second.begin() + 4);
    const std::vector<uint8_t> half2(data.second.begin() + 4, data.second.end());
    const std::pair<std::string, std::vector<uint8_t>> first{"IDAT", half1}, second{"IDAT", half2};
    const Chunks cases[] = {
        {ihdr, empty, data, iend},
        {ihdr, empty, empty, data, empty, iend},
        {ihdr, first, empty, second, iend},
        {ihdr, data, empty, iend},
    };
    for (const Chunks& c : cases) {
        std::vector<uint8_t> pixels;
        EXPECT_EQ(decode(assemble(c), pixels), "") << c.size();
        EXPECT_EQ(pixels, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8})) << c.size();
    }
    // Only empty data: refused with the decoder's reason, nothing copied.
    std::vector<uint8_t> pixels;
    EXPECT_NE(decode(assemble({ihdr, empty, iend}), pixels), "");
}

TEST(PngDecode, ChunksMustLieInsideTheFile) {
    const std::vector<uint8_t> file = assemble(picture_chunks());
    const size_t idat = 8 + 12 + 13;  // behind the signature and IHDR
    struct Case { const char* name; std::vector<uint8_t> bytes; bool decodes; };
    std::vector<Case> cases;
    auto longer = file;
    longer[idat + 3] = static_cast<uint8_t>(longer[idat + 3] + 40);  // the data chunk claims 40 bytes more
    cases.push_back({"length past the end", longer, false});
    auto huge = file;
    huge[idat] = 0xFF;  // a length that wraps a 32-bit sum
    cases.push_back({"length near 4 GiB", huge, false});
    cases.push_back({"IEND cut short", std::vector<uint8_t>(file.begin(), file.end() - 4), false});
    // What follows IEND is not read, whatever it claims.
    auto trailing = file;
    trailing.insert(trailing.end(), {0xFF, 0xFF, 0xFF, 0xFF, 'I', 'D', 'A', 'T', 0});
    cases.push_back({"bytes after IEND", trailing, true});
    for (const Case& c : cases) {
        std::vector<uint8_t> pixels;
        const std::string reason = decode(c.bytes, pixels);
        EXPECT_EQ(reason.empty(), c.decodes) << c.name << ": " << reason;
    }
}

}  // namespace
