// The movie guest program of tests/guest/movie_demo through the real
// SkeldaNative, headless: its pictures match this process's own decode of the
// same file, the null backend received each of them, and the PSMF player paced
// its pictures by the sound it handed out.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "kit/movie/avc_decoder.h"
#include "kit/movie/picture_convert.h"
#include "kit/movie/psmf_demuxer.h"
#include "runtime/runtime.h"
#include "tests/support/child_process.h"
#include "tests/support/guest_lines.h"
#include "tests/support/temp_folder.h"
#include "tools/make_test_movie/test_movie.h"

namespace {

namespace fs = std::filesystem;

#if defined(SKELDA_NATIVE) && defined(MOVIE_DEMO_ELF) && defined(MOVIE_DEMO_ISO) && defined(MOVIE_DEMO_PMF)

using test_support::guest_lines;

// Fixed width and upper case, because the result is compared as text with what the guest program
// prints.
std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// What one picture must look like in the guest's output: a checksum of the visible area, its top
// left and bottom right pixels, and the time stamp of the unit it came from.
struct Expected {
    uint32_t checksum, first, last;
    int64_t pts;
};

// The file decoded here as the module decodes it, converted as into VRAM.
std::vector<Expected> decode_here(const std::string& file) {
    std::vector<uint8_t> bytes(fs::file_size(file));
    FILE* f = std::fopen(file.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    halvard::movie::PsmfDemuxer demuxer;
    halvard::movie::AvcDecoder decoder;
    EXPECT_TRUE(decoder.open());
    // Only its memory is used, so that the pictures are converted by the same function and in the
    // same layout as in the guest. No guest code runs in it.
    corvane::Runtime rt(0x2000000);
    std::vector<Expected> out;
    halvard::movie::Picture picture;
    auto take = [&](const halvard::movie::AccessUnit& unit) {
        // A unit that gives no picture is skipped and the decoder is never drained. The stamps are
        // right only while each unit gives its own picture at once, and the check for 10 pictures
        // fails if one is held back.
        if (!decoder.decode(unit.bytes, picture))
            return;
        halvard::movie::write_picture_rgb(rt.memory, 0x04000000, 512, 3, picture);
        // This is FNV-1a taken over 32-bit words instead of bytes. It covers 480 of the 512 pixels
        // in each row, so whatever lies in the padding does not count.
        uint32_t sum = 2166136261u;
        for (uint32_t y = 0; y < 272; ++y)
            for (uint32_t x = 0; x < 480; ++x)
                sum = (sum ^ rt.memory.load32(0x04000000 + (y * 512 + x) * 4)) * 16777619u;
        // The last visible pixel is at (271 * 512 + 479) * 4 = 556924 bytes from the start.
        out.push_back({sum, rt.memory.load32(0x04000000), rt.memory.load32(0x04000000 + (271 * 512 + 479) * 4), unit.pts});
    };
    // The packs begin after a header of 0x800 bytes. A tail shorter than 2048 bytes is not read.
    for (size_t at = 0x800; at + 2048 <= bytes.size(); at += 2048) {
        demuxer.push_pack(std::span<const uint8_t>(bytes).subspan(at, 2048));
        while (auto unit = demuxer.pop_video())
            take(*unit);
    }
    // A unit is normally finished by the start of the next one, so the last is handed out only
    // after the demuxer hears that nothing follows.
    demuxer.end_of_stream();
    while (auto unit = demuxer.pop_video())
        take(*unit);
    return out;
}

// Lays out a game folder, runs the program on it as a child process and compares its guest lines
// with text built from this process's own decode. The child gets a data folder inside the
// temporary one, so runs share no saved state.
TEST(MovieDemoProgram, PlaysTheMovieThroughMpegAndThePlayer) {
    test_support::TempFolder folder;
    const fs::path game = folder.path() / "game";
    const fs::path data = folder.path() / "data";
    fs::create_directories(game / "ms0");
    fs::create_directories(data);
    fs::copy_file(MOVIE_DEMO_ELF, game / "EBOOT.ELF");
    fs::copy_file(MOVIE_DEMO_ISO, game / "disc.iso");

    const test_support::ChildRun run = test_support::run_child(SKELDA_NATIVE, {game.string()},
                                                               {{"SKELDA_DATA_DIR", data.string()},
                                                                {"SKELDA_NO_RENDER", "1"},
                                                                {"SKELDA_GE_BACKEND", "null"},
                                                                {"SKELDA_NO_AUDIO", "1"},
                                                                {"SDL_AUDIO_DRIVER", "dummy"},
                                                                // Virtual time alone: a busy stretch a loaded
                                                                // machine stalls would move the player's clock.
                                                                {"SKELDA_NO_BUSY_CLOCK", "1"},
                                                                {"CORVANE_MAX_DISPATCHES", "50000000"}},
                                                               std::chrono::seconds(120));
    // Both output streams go into each failure message, since the child's folder is gone once the
    // test ends.
    const std::string shown = "\n--- stdout ---\n" + run.out + "--- stderr ---\n" + run.err;
    EXPECT_EQ(run.exit_code, 4) << shown;
    // The leading space matters: without it, 110 uploads would match too.
    EXPECT_NE(run.out.find(" 10 uploads in "), std::string::npos) << shown;

    const std::vector<Expected> pictures = decode_here(MOVIE_DEMO_PMF);
    // Stops here if the count is off, because the expected text and the colour checks below are
    // built from this list.
    ASSERT_EQ(pictures.size(), 10u);
    const test_movie::MovieSpec spec;  // the colours the build encoded
    std::string expected = "[guest] movie_demo: psmf streams 2 video 1 atrac 1 size 480x272\n";
    for (size_t k = 0; k < pictures.size(); ++k) {
        expected += "[guest] movie_demo: picture " + std::to_string(k) + " pts " + std::to_string(pictures[k].pts) +
                    " checksum " + hex(pictures[k].checksum) + " first " + hex(pictures[k].first) + " last " +
                    hex(pictures[k].last) + "\n";
        // The colours repeat when there are more frames than entries. This checks the local decode
        // against the encoded colour, so that a fault common to both decodes cannot pass unseen.
        const auto& c = spec.colours[k % spec.colours.size()];
        const halvard::movie::Rgb want = halvard::movie::ycbcr_to_rgb(c[0], c[1], c[2], false);
        for (uint32_t word : {pictures[k].first, pictures[k].last}) {
            // Red is in the lowest byte of the word, then green, then blue. The margin of 3 takes
            // in coding loss and rounding.
            EXPECT_NEAR(static_cast<int>(word & 0xFF), want.r, 3) << "picture " << k;
            EXPECT_NEAR(static_cast<int>(word >> 8 & 0xFF), want.g, 3) << "picture " << k;
            EXPECT_NEAR(static_cast<int>(word >> 16 & 0xFF), want.b, 3) << "picture " << k;
        }
    }
    expected += "[guest] movie_demo: mpeg 10 pictures 8 sounds\n";
    // The audio clock gains 2048 samples (4179 ticks) a fetch, so some pictures are passed over.
    expected += "[guest] movie_demo: player stamps 0 3003 6006 12012 15015 18018 24024 27027 27027\n";
    expected += "[guest] movie_demo: player status 0x00000200\n";
    expected += "[guest] movie_demo: done\n";
    // The guest lines are compared as one text, so an extra, missing or reordered line fails as
    // well as a wrong value.
    EXPECT_EQ(guest_lines(run.err), expected) << shown;
}

#else

// Carries the same name as the real test, so a build without the guest program reports a skip
// instead of silently having no such test.
TEST(MovieDemoProgram, PlaysTheMovieThroughMpegAndThePlayer) {
    GTEST_SKIP() << "the guest program movie_demo or SkeldaNative is not built";
}

#endif

}  // namespace
