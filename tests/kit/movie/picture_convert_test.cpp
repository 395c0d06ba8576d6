// Colour conversion into guest pixels and the store of YCbCr pictures.

#include <gtest/gtest.h>

#include <string>

#include "kit/movie/picture_convert.h"
#include "runtime/runtime.h"

namespace movie_test {
namespace {

using namespace halvard::movie;

// Checks the path from a decoded picture to guest memory: one colour, one packed pixel, rows laid
// a stride apart, and planar copies remembered by address. The tests feed in single-colour
// pictures built here, with chroma planes sized by the picture's own methods, so an expected byte
// can be worked out by hand. Guest memory is filled with a marker first, and a byte that still
// holds it was not written. The address tests rely on RAM running from 0x08000000 to 0x0A000000.
Picture flat(uint32_t w, uint32_t h, uint8_t y, uint8_t cb, uint8_t cr, bool full = false) {
    Picture p;
    p.width = w;
    p.height = h;
    p.full_range = full;
    p.y.assign(size_t{w} * h, y);
    p.cb.assign(size_t{p.chroma_width()} * p.chroma_height(), cb);
    p.cr.assign(p.cb.size(), cr);
    return p;
}

TEST(PictureConvert, ColoursAndPackings) {
    struct Case {
        int y, cb, cr;
        bool full;
        Rgb rgb;
    };
    const Case cases[] = {
        {16, 128, 128, false, {0, 0, 0}},
        // The limited-range white point lands one short of 255 by the integer factors; 236 reaches it.
        {235, 128, 128, false, {254, 254, 254}},
        {236, 128, 128, false, {255, 255, 255}},
        {255, 128, 128, true, {255, 255, 255}},
        {0, 128, 128, true, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        const Rgb got = ycbcr_to_rgb(c.y, c.cb, c.cr, c.full);
        EXPECT_EQ(got.r, c.rgb.r) << c.y;
        EXPECT_EQ(got.g, c.rgb.g) << c.y;
        EXPECT_EQ(got.b, c.rgb.b) << c.y;
    }
    const Rgb red{255, 0, 0};
    // Red sits in the lowest bits in each mode: five bits in modes 0 and 1, four in mode 2, eight
    // in mode 3. Modes 1 to 3 also set the alpha bits at the top, which mode 0 leaves clear.
    EXPECT_EQ(pack_pixel(red, 0), 0x001Fu);
    EXPECT_EQ(pack_pixel(red, 1), 0x801Fu);
    EXPECT_EQ(pack_pixel(red, 2), 0xF00Fu);
    EXPECT_EQ(pack_pixel(red, 3), 0xFF0000FFu);
}

TEST(PictureConvert, RowsGoStrideApartAndLeaveTheRestUntouched) {
    corvane::Runtime rt(0x2000000);
    const uint32_t at = 0x08800000;
    // 272 rows of 512 four-byte pixels plus one spare row, so a write past the last row shows up
    // as a lost 0xAB.
    std::vector<uint8_t> fill(2048 * 273, 0xAB);
    rt.memory.copy_in(at, std::span<const uint8_t>(fill));
    // Luma 240 clamps to full white and alpha is 0xFF, so the 480 × 4 = 1920 bytes written in a
    // row are 0xFF and the other 128 keep the marker.
    write_picture_rgb(rt.memory, at, 512, 3, flat(480, 272, 240, 128, 128));
    std::vector<uint8_t> out(fill.size());
    rt.memory.copy_out(at, std::span<uint8_t>(out));
    for (uint32_t r = 0; r < 273; ++r) {
        for (uint32_t b = 0; b < 2048; ++b) {
            const uint8_t want = r < 272 && b < 1920 ? 0xFF : 0xAB;
            ASSERT_EQ(out[r * 2048 + b], want) << "row " << r << " byte " << b;
        }
    }
    // A stride below the width cuts each row; a 16-bit mode writes two bytes a pixel.
    rt.memory.copy_in(at, std::span<const uint8_t>(fill));
    // 100 pixels of two bytes put row 1 at byte 200, and the two rows end at byte 399. Black in
    // mode 0 has no alpha bit, so written bytes are 0.
    write_picture_rgb(rt.memory, at, 100, 0, flat(480, 2, 16, 128, 128));
    EXPECT_EQ(rt.memory.load8(at + 199), 0);
    EXPECT_EQ(rt.memory.load8(at + 200), 0);
    EXPECT_EQ(rt.memory.load8(at + 399), 0);
    EXPECT_EQ(rt.memory.load8(at + 400), 0xAB);
    // The caller that asks for it stops at the first row outside guest memory.
    const uint32_t near_end = 0x08000000 + 0x2000000 - 3 * 512 * 4;
    // Three rows of 2048 bytes remain before the end of RAM, and the result counts the rows
    // written.
    EXPECT_EQ(write_picture_rows(rt.memory, near_end, 512, 3, flat(480, 272, 16, 128, 128), 480, 272, true), 3u);
}

TEST(PictureConvert, APictureWhoseRowsLeaveGuestMemoryIsDropped) {
    struct Case {
        const char* name;
        uint32_t address, stride, mode;
        uint32_t rows;  // written, with stop_outside; without it the picture is dropped unless all fit
    };
    const uint32_t end = 0x08000000 + 0x2000000;
    const Case cases[] = {
        {"rows past the end of RAM", end - 3 * 512 * 4, 512, 3, 3},
        // In 32 bits, row r would land at address + r × 2^32: every row on the first.
        {"a stride that wraps 32 bits", 0x08800000, 0x40000000, 3, 1},
        {"a 16-bit stride that wraps 32 bits", 0x08800000, 0x80000000, 0, 1},
        {"a stride that wraps onto lower RAM", 0x09000000, 0xFFC00000, 3, 1},
        {"rows that all fit", 0x08800000, 512, 3, 16},
    };
    for (const Case& c : cases) {
        for (const bool stop_outside : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (stop_outside ? ", stopping outside" : ""));
            corvane::Runtime rt(0x2000000);
            // The first row's bytes, and what a wrapped row would have overwritten.
            rt.memory.store32(c.address, 0xABABABAB);
            rt.memory.store32(0x08800000, 0xABABABAB);
            // The fourth case's row 1 would land here in 32 bits: 0xFFC00000 × 4 keeps 0xFF000000,
            // and 0x09000000 plus that wraps to 0x08000000.
            rt.memory.store32(0x08000000, 0xABABABAB);
            uint32_t rows = 0;
            ASSERT_NO_THROW(rows = write_picture_rows(rt.memory, c.address, c.stride, c.mode,
                                                      flat(16, 16, 235, 128, 128), 16, 16, stop_outside));
            // Without stop_outside a picture is written whole or not at all, so one row outside
            // makes the count 0.
            const uint32_t written = stop_outside || c.rows == 16 ? c.rows : 0;
            EXPECT_EQ(rows, written);
            EXPECT_EQ(rt.memory.load32(c.address) != 0xABABABABu, written > 0);
            if (c.address != 0x08800000) {
                EXPECT_EQ(rt.memory.load32(0x08800000), 0xABABABABu);
            }
            EXPECT_EQ(rt.memory.load32(0x08000000), 0xABABABABu);
        }
    }
}

TEST(PictureConvert, TheStoreForgetsPicturesAWriteOverlaps) {
    corvane::Runtime rt(0x2000000);
    PictureStore store;
    const Picture p = flat(480, 272, 50, 60, 70);
    // 480 × 272 = 130560 luma bytes, then two chroma planes of 240 × 136 = 32640 bytes. The
    // offsets read below are the starts of the second and third planes.
    EXPECT_EQ(ycbcr_bytes(p), 195840u);
    write_picture_ycbcr(rt.memory, store, 0x08800000, p);
    EXPECT_EQ(rt.memory.load8(0x08800000 + 130560), 60);
    EXPECT_EQ(rt.memory.load8(0x08800000 + 130560 + 32640), 70);
    ASSERT_NE(store.find(0x48800000), nullptr) << "segment bits are masked";
    write_picture_ycbcr(rt.memory, store, 0x08800000 + 1000, p);
    EXPECT_EQ(store.find(0x08800000), nullptr) << "overwritten in part";
    EXPECT_NE(store.find(0x08800000 + 1000), nullptr);
    write_picture_ycbcr(rt.memory, store, 0x08800000 + 1000 + 195840, p);
    EXPECT_EQ(store.size(), 2u) << "adjacent pictures do not overlap";
    // A 64 × 64 picture takes 6144 bytes, so pictures 65536 bytes apart do not touch one another.
    // The run reaches past 0x092B0000 and so crosses both big pictures.
    for (uint32_t i = 0; i < 300; ++i)
        write_picture_ycbcr(rt.memory, store, 0x08000000 + i * 65536, flat(64, 64, 1, 2, 3));
    EXPECT_EQ(store.size(), 300u) << "the big pictures gave way to the small ones written over them";
}

}  // namespace
}  // namespace movie_test
