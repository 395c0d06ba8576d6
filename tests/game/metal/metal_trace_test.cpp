/*
 * Checks the Metal backend's per-flip CSV trace and its text reports against a clock that moves
 * only when a test moves it, so times and rates come out as exact strings. ClockedBackend starts
 * and stops the backend; a test flips with present_image, feeds on-screen times through the
 * skelda::metal trace calls, closes the trace and reads the file back with lines_of and columns.
 * Those trace calls, like the drawable size and the fill flag, work on state outside the backend.
 * The tests that count rows therefore call drain_presented first, and ClockedBackend resets size
 * and fill.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "game/metal/metal_backend.h"
#include "game/metal/metal_shared.h"
#include "metal_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace metal_test;
namespace mb = skelda::gpu::metal_backend;
using Clock = std::chrono::steady_clock;

// A backend on a clock the test moves.
struct ClockedBackend {
    // The clock lambda keeps this object's address, so a ClockedBackend must stay where it was
    // built.
    ClockedBackend() : backend([this] { return time; }) {
        skelda::metal::set_drawable_size(0, 0);
        skelda::metal::set_fill(false);
        std::string error;
        output_of([&] { EXPECT_TRUE(backend.initialize({nullptr, 1, false}, error)) << error; });
    }
    ~ClockedBackend() {
        output_of([&] { backend.shutdown(); });
    }
    // Fractions of a millisecond are allowed; the cast cuts them to whole clock ticks.
    void advance(double ms) { time += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms)); }
    // Declared before backend, so it is set before the backend is built with a clock that reads
    // it.
    Clock::time_point time = Clock::time_point(std::chrono::seconds(1000));
    mb::MetalGeBackend backend;
};

std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> columns(const std::string& line) {
    std::vector<std::string> out;
    std::string cell;
    std::stringstream in(line);
    while (std::getline(in, cell, ',')) out.push_back(cell);
    // getline yields no cell after a final comma: "1,," gives "1" and "" in the loop, and the
    // third, empty cell is added here.
    if (!line.empty() && line.back() == ',') out.push_back("");
    return out;
}

void drain_presented() {
    double t, l;
    // Throws away times left for flips 0 to 199 by an earlier test in the same process. A new
    // backend counts its flips from 1 again, so a stale time could be matched to a new row.
    for (uint64_t flip = 0; flip < 200; ++flip) skelda::metal::take_presented(flip, t, l);
    skelda::metal::take_shell_presents();
}

TEST(MetalTrace, RowsWithoutTheShellAreWrittenAtOnce) {
    drain_presented();
    test_support::TempFolder folder;
    // The test does not make the "trace" folder, so the trace has to.
    const auto path = folder.path() / "trace" / "frames.csv";
    ClockedBackend c;
    const std::string opened = output_of([&] { c.backend.open_trace(path.string().c_str()); });
    EXPECT_EQ(opened, "[metal] frame trace: a row per flip -> " + path.string() + "\n");
    EXPECT_FALSE(std::filesystem::exists(path));  // renamed into place at close
    c.advance(16);
    // 1536 bytes show as 1.5 KB in row 1. Row 2 shows 0.0, because a row holds the change since
    // the row before and not the running total.
    c.backend.stats.decoded_bytes += 1536;
    c.backend.present_image(0x04000000);
    c.advance(20);
    c.backend.present_image(0x04000000);
    const std::string closed = output_of([&] { c.backend.close_trace(); });
    EXPECT_EQ(closed, "[metal] frame trace: 2 rows -> " + path.string() + "\n");
    const auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(columns(lines[0]).size(), 28u);
    EXPECT_EQ(lines[0].substr(0, 24), "flip,t_ms,frame_ms,submi");
    const auto first = columns(lines[1]);
    ASSERT_EQ(first.size(), 28u) << lines[1];
    EXPECT_EQ(first[0], "1");
    EXPECT_EQ(first[1], "16.000");
    EXPECT_EQ(first[2], "16.000");  // the first row counts from the start
    EXPECT_EQ(first[17], "1.5");    // decoded_kb
    EXPECT_EQ(first[22], "");       // no shell: ",,,"
    EXPECT_EQ(first[23], "");
    EXPECT_EQ(first[24], "");
    EXPECT_EQ(first[25], "");
    EXPECT_EQ(first[26], "");
    const auto second = columns(lines[2]);
    EXPECT_EQ(second[0], "2");
    EXPECT_EQ(second[1], "36.000");
    EXPECT_EQ(second[2], "20.000");
    EXPECT_EQ(second[17], "0.0");
}

TEST(MetalTrace, RowsWaitForTheirOnScreenTimeAtMostThirtyFlips) {
    drain_presented();
    test_support::TempFolder folder;
    const auto path = folder.path() / "frames.csv";
    ClockedBackend c;
    output_of([&] { c.backend.open_trace(path.string().c_str()); });
    // Before the shell's first report rows go out at once with empty shell columns.
    c.backend.present_image(0x04000000);  // row 1
    // trace_rows counts the rows written out, not the rows made, so it lags behind the flips while
    // rows wait.
    EXPECT_EQ(c.backend.trace_rows, 1u);
    // The three values become columns 22 to 24 of the next row.
    skelda::metal::trace_shell_present(2.0, 0.5, false);
    c.backend.present_image(0x04000000);  // row 2: the shell reports now; waits for flip 2's time
    EXPECT_EQ(c.backend.trace_rows, 1u);
    // The arguments are the flip, its on-screen time in seconds and the value for column 26. Flips
    // 2 and 3 lie 10.016 - 10.0 s apart, hence the 16.000 ms in row 3.
    skelda::metal::trace_presented(2, 10.0, 4.0);
    skelda::metal::trace_presented(3, 10.016, 5.0);
    skelda::metal::trace_presented(4, -1.0, 0.0);  // dropped: never shown
    for (int i = 0; i < 3; ++i) c.backend.present_image(0x04000000);  // rows 3, 4, 5
    EXPECT_EQ(c.backend.trace_rows, 4u);  // row 5 waits
    // Row 5 never gets a time: it goes out when row 35 is made.
    for (int i = 0; i < 29; ++i) c.backend.present_image(0x04000000);
    // Those 29 flips made rows 6 to 34, so row 5 is 29 flips old and still held; the next flip
    // makes it 30.
    EXPECT_EQ(c.backend.trace_rows, 4u);
    c.backend.present_image(0x04000000);
    EXPECT_EQ(c.backend.trace_rows, 5u);
    // Closing writes out the 30 rows still waiting. Of the 35 rows, 2 and 3 have times and 4 was
    // dropped; row 1 and rows 5 to 35 are the 32 not reported.
    const std::string closed = output_of([&] { c.backend.close_trace(); });
    EXPECT_NE(closed.find("; the shell's pictures: 2 reached the screen, 1 never did, 32 not reported\n"),
              std::string::npos)
        << closed;
    const auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 36u);
    const auto row1 = columns(lines[1]), row2 = columns(lines[2]), row3 = columns(lines[3]), row4 = columns(lines[4]);
    EXPECT_EQ(row1[22], "");
    EXPECT_EQ(row2[22], "2.000");
    EXPECT_EQ(row2[23], "0.500");
    EXPECT_EQ(row2[24], "0");
    EXPECT_EQ(row2[25], "");  // the first on-screen time has nothing before it
    EXPECT_EQ(row2[26], "4.000");
    EXPECT_EQ(row3[25], "16.000");
    EXPECT_EQ(row3[26], "5.000");
    // A dropped picture shows 0 here, unlike the empty cell of a first time with nothing to be
    // measured from.
    EXPECT_EQ(row4[25], "0");
    EXPECT_EQ(row4[26], "");
}

TEST(MetalTrace, AnUnwritableTraceIsNamedOnce) {
    test_support::TempFolder folder;
    // A plain file stands where the path needs a folder, so the trace can neither make that folder
    // nor open a file in it.
    const auto blocker = folder.path() / "file";
    std::ofstream(blocker) << "x";
    ClockedBackend c;
    const std::string out = output_of([&] { c.backend.open_trace((blocker / "t.csv").string().c_str()); });
    EXPECT_EQ(out, "[metal] cannot write the frame trace to " + (blocker / "t.csv").string() + "\n");
    EXPECT_EQ(c.backend.trace_file, nullptr);
}

TEST(MetalReports, TheReportLineEvery600Flips) {
    ClockedBackend c;
    c.backend.stats.draws = 1200;
    // All 600 flips fall at one instant, 10 s after the start: 600 / 10 gives the 60 fps.
    c.advance(10000);
    std::string out = output_of([&] {
        for (int i = 0; i < 600; ++i) c.backend.present_image(0x04000000);
    });
    EXPECT_EQ(out, "[metal] frame 600, 1200 draws (1200 in the last 600 frames, 60 fps), 0 targets, 0 textures "
                   "cached, 0 decoded, 0 upscaled (0 ms), 0 mipmapped draws (0 enhanced)\n");
    // No time passed since: 0 fps.
    out = output_of([&] { c.backend.report(); });
    EXPECT_NE(out.find("(0 in the last 0 frames, 0 fps)"), std::string::npos) << out;
}

TEST(MetalReports, ScaleTextsAndShutdownLines) {
    ClockedBackend c;
    // 816 is 3 x 272, and 1450 / 816 gives the 1.777. At 960x544, exactly twice 480x272, the ratio
    // is left out.
    c.backend.extent = {3, 1450};
    EXPECT_EQ(c.backend.scale_report(false), "internal scale 3: targets 1450x816 at 1.777:1, effects 480x272");
    c.backend.extent = {2, 960};
    EXPECT_EQ(c.backend.scale_report(true), "internal scale now 2: targets 960x544, effects 480x272");
    c.backend.stats.stencil_draws = 4;
    // Asked, written, milliseconds waited: the text turns the first two round, so 3 and 2 print as
    // 2/3.
    c.backend.stats.frame_writes = {3, 2, 1.5};
    c.backend.stats.sixteen_bit_draws = 7;
    const std::string out = output_of([&] { c.backend.report_guest_writes(); });
    EXPECT_EQ(out, "[metal] stencil: 4 draws, 0 copies into the alpha; guest memory written/asked: transfers 0/0 "
                   "(0 ms waited) read-backs 0/0 (0 ms waited) frames 2/3 (1.5 ms waited) depths 0/0 (0 ms waited)\n"
                   "[metal] colour test: 0 draws; 16-bit targets: 7 draws (0 dithered); depth clamp: 0 draws\n");
}

}  // namespace
