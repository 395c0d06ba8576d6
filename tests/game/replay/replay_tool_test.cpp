// The replay tool's command line, its reading of recordings, the frame loop with its
// comparisons, and the search for the first differing draw.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "game/replay/gerec_format.h"
#include "game/replay/record_backend.h"
#include "game/replay/replay_tool.h"
#include "kit/gpu/null_backend.h"
#include "paint_backend.h"
#include "recording_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

namespace replay_test {
namespace {

using test_support::TempFolder;

// Runs the replay tool inside the test process, as its command line would, and judges it by exit
// code and by the text it leaves on the two output streams. Recordings come from two places: bytes
// laid down by hand for malformed or odd files, and frames drawn through the paint backend into a
// temporary folder. A backend has to be registered before the tool is asked for it by name, and
// recording switches stand in the environment just while a recording is made. In these tests 0
// means passed or not judged, 1 a failed comparison, and 2 a refused command line, recording or
// backend.
struct ToolRun {
    int code;
    std::string out;
    std::string err;
};

// Puts the program name and --replay in front, so a test lists just what follows them. The vector
// is taken by value because it is altered here and because run gets writable pointers into its
// strings.
ToolRun run_tool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"SkeldaNative", "--replay"});
    std::vector<char*> argv;
    // The pointers lead into the strings' own buffers, so the vector must not grow or change after
    // this loop; the insertion above has to come first.
    for (std::string& a : arguments) argv.push_back(a.data());
    // argv ends in a null pointer, as main's does, while the count passed to run is that of the
    // strings and leaves the null out.
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int code = skelda::replay::run(static_cast<int>(arguments.size()), argv.data());
    std::string out = testing::internal::GetCapturedStdout();
    // Both captures are ended before returning. GoogleTest allows one capture of a stream at a
    // time, so one left open would break the next run_tool call.
    return {code, out, testing::internal::GetCapturedStderr()};
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each row pairs arguments with the refusal they must earn. No row creates its file f, so an
// option's message on the first line also shows that arguments are judged before the recording is
// opened.
TEST(ReplayTool, CommandLineRefusals) {
    struct Case {
        std::vector<std::string> arguments;
        const char* refusal;
    };
    // The values sit just past the accepted ranges: 256 and -1 around 0 to 255, 1.01 above 1, a
    // cut of 0 below 1. For --frames, a missing end, a missing start and a reversed pair each
    // fail.
    const Case cases[] = {
        {{}, "no recording named"},
        {{"--quiet"}, "no recording named"},
        {{"f", "--tol", "7.5"}, "--tol takes a whole number from 0 to 255"},
        {{"f", "--tol", "256"}, "--tol takes a whole number from 0 to 255"},
        {{"f", "--tol", "-1"}, "--tol takes a whole number from 0 to 255"},
        {{"f", "--tol", "3x"}, "--tol takes a whole number from 0 to 255"},
        {{"f", "--tol"}, "--tol takes a whole number from 0 to 255"},
        {{"f", "--max-frac", "1.01"}, "--max-frac takes a fraction from 0 to 1"},
        {{"f", "--frames", "5-"}, "--frames takes A or A-B (frame numbers, A <= B)"},
        {{"f", "--frames", "-5"}, "--frames takes A or A-B (frame numbers, A <= B)"},
        {{"f", "--frames", "6-5"}, "--frames takes A or A-B (frame numbers, A <= B)"},
        {{"f", "--cut", "0"}, "--cut takes a draw count of 1 or more"},
        {{"f", "--backend"}, "--backend needs a name"},
        {{"f", "--out"}, "--out needs a directory"},
        {{"f", "--a", "null"}, "--a and --b go together"},
        {{"f", "--a", "null", "--b", "null", "--backend", "null"}, "--backend or --a/--b, not both"},
        {{"f", "--first-diff"}, "--first-diff needs --a and --b"},
        {{"f", "--bogus"}, "unknown option --bogus"},
        {{"f", "g"}, "unexpected argument g"},
    };
    for (const Case& c : cases) {
        const ToolRun run = run_tool(c.arguments);
        EXPECT_EQ(run.code, 2) << c.refusal;
        // The refusal is the first line and the usage follows it, so the text is compared up to
        // the first newline. Without a newline, find gives npos and substr takes the whole text,
        // which still compares sensibly.
        EXPECT_EQ(run.err.substr(0, run.err.find('\n')), std::string("[replay] ") + c.refusal);
        EXPECT_TRUE(has(run.err, "usage: SkeldaNative --replay FILE.gerec")) << c.refusal;
    }
    // --help wins over the recording named beside it: missing.gerec is not complained about, the
    // text goes to standard output and the exit is 0.
    const ToolRun help = run_tool({"--help", "missing.gerec"});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(has(help.out, "or a backend that cannot run\n"));
    EXPECT_EQ(help.err, "");
    // Accepted values get as far as the file.
    const ToolRun accepted = run_tool({"nothing-here.gerec", "--tol", "7.0", "--max-frac", "1", "--frames", "5-5"});
    // 7.0 passes where 7.5 was refused, since it is still a whole number; 1 is the top of the
    // fraction range and 5-5 meets A <= B. The comparison covers the whole of stderr, so no usage
    // text may follow a file that cannot be read.
    EXPECT_EQ(accepted.err, "[replay] bad recording: cannot read nothing-here.gerec: No such file or directory\n");
}

std::string write_file(const TempFolder& folder, const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = (folder.path() / name).string();
    // The stream is a temporary and closes at the end of this statement, so the bytes are on disk
    // before the path is handed to the tool.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Gives the 12 bytes a recording starts with: 8 of magic and a 32-bit version. The writer appends
// to the vector it was given, so callers can go on adding records to the result.
std::vector<uint8_t> header(uint32_t version) {
    std::vector<uint8_t> b(skelda::gerec::kMagic, skelda::gerec::kMagic + 8);
    skelda::gerec::ByteWriter(b).u32(version);
    return b;
}

TEST(ReplayTool, RecordingsThatCannotBeRead) {
    TempFolder folder;
    // Version 7 is used on purpose for the well-formed start, so that the last case also shows a
    // later version number being accepted.
    auto begin = header(7);
    {
        skelda::gerec::ByteWriter w(begin);
        w.u8(1);
        // The length counts the payload alone: two 32-bit numbers and two strings of 4 bytes each,
        // 16 in all. With the 12-byte header and the record's own 5 bytes of type and length,
        // begin is 12 + 5 + 16 = 33 bytes long, the offset the messages below name.
        w.u32(8 + 4 + 4);
        w.u32(1);
        w.u32(1);
        w.string("");
        w.string("");
    }
    auto cut_header = begin;
    // Three bytes of the five that a record's type and length take, so the reader runs out inside
    // the record header.
    cut_header.insert(cut_header.end(), {11, 0, 0});
    auto cut_frame = begin;
    // Here the five header bytes are whole, but they promise 0xFFFFFFFF = 4294967295 bytes of
    // payload and none follow. The reader has to compare that length with what is left of the
    // file. It is called record 1 because Begin counts as record 0.
    cut_frame.insert(cut_frame.end(), {14, 0xFF, 0xFF, 0xFF, 0xFF});
    struct Case {
        std::vector<uint8_t> bytes;
        std::string text;
    };
    // The rows go from the outside in: magic, version, first record, a cut record header, a cut
    // payload, and last a readable file without a frame. Each gets one step further than the row
    // before.
    const Case cases[] = {
        {{'H', 'V'}, " is not a GE recording (no HVGEREC magic)"},
        {header(0), ": format version 0"},
        {header(1), ": no Begin record"},
        {cut_header, ": a record header is cut short at byte 33"},
        {cut_frame, ": record 1 (?, 4294967295 bytes) is cut short at byte 33"},
        {begin, " holds no whole frame"},  // version 7 is read like 1
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = write_file(folder, "r" + std::to_string(n++), c.bytes);
        const ToolRun run = run_tool({path});
        EXPECT_EQ(run.code, 2) << c.text;
        // The whole of stderr is compared, path included, so a second message or a usage text
        // would fail the test too.
        EXPECT_EQ(run.err, "[replay] bad recording: " + path + c.text + "\n");
    }
    // A FIFO with no writer is refused at once, not waited on; a folder says what it is.
    const std::string fifo = (folder.path() / "fifo.gerec").string();
    // An ordinary open of a FIFO for reading blocks until something opens it for writing, so if
    // the tool stopped looking at the file type first, this test would hang instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string dir = (folder.path() / "dir.gerec").string();
    std::filesystem::create_directory(dir);
    // Both pairs deduce to std::pair<std::string, const char*>; a braced list in a range-based for
    // needs its elements to be of one type.
    for (const auto& [path, why] : {std::pair{fifo, "not a regular file"}, std::pair{dir, "a folder"}}) {
        const ToolRun run = run_tool({path});
        EXPECT_EQ(run.code, 2) << path;
        EXPECT_EQ(run.err, "[replay] bad recording: cannot read " + path + ": " + why + "\n");
    }
}

// Records four frames of 2, 3, 1 and 1 draws before each test. The tests below rely on those
// counts and on the draws being numbered 0 to 6 across the frames.
class RecordedPaint : public ::testing::Test {
protected:
    RecordedPaint() {
        halvard::gpu::register_null_backend();
        register_paint_backends();
        // The first draw is given this address, so the word has to be in guest memory before
        // record_frames submits it.
        memory.store32(0x08100000, 0xCAFEF00D);
        path = (folder.path() / "paint.gerec").string();
        record_frames(path,
                      {{simple_draw(0, 0x08100000), simple_draw(1)}, {simple_draw(2), simple_draw(3), simple_draw(4)},
                       {simple_draw(5)}, {simple_draw(6)}},
                      memory);
    }
    TempFolder folder;
    corvane::GuestMemory memory{0x2000000};
    std::string path;
};

TEST_F(RecordedPaint, ReplaysIntoTheRecordingBackendAndPasses) {
    // Frames 2 and 3 are picked from the middle, so that the checks below can show a frame left
    // out on either side: 1 before the range and 4 after it.
    const ToolRun run = run_tool({path, "--backend", "paint", "--compare", "--frames", "2-3", "--out",
                                  (folder.path() / "out").string()});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    // This line describes the recording, not the selection, so it still says 1-4 under --frames
    // 2-3.
    EXPECT_TRUE(has(run.out, ": frames 1-4 recorded from paint (format 1, ")) << run.out;
    EXPECT_TRUE(has(run.out, "replayed into paint at 1x\n")) << run.out;
    EXPECT_FALSE(has(run.out, "[replay] frame 1:")) << run.out;
    // The second list in the constructor has three draws; the other two of the 5 records are not
    // draws.
    EXPECT_TRUE(has(run.out, "[replay] frame 2: 3 draws, 5 records, ")) << run.out;
    // 480 x 272 = 130560, so the count is over the whole picture, and with a tolerance of 0 not
    // one pixel may differ.
    EXPECT_TRUE(has(run.out, " ms, diff 0.000000 (tol 0, 0/130560 px at 480x272) PASS\n")) << run.out;
    EXPECT_FALSE(has(run.out, "[replay] frame 4:")) << run.out;
    EXPECT_TRUE(has(run.out, "[replay] summary: 2 frames replayed into paint (")) << run.out;
    // Both frames have a difference of 0, and the tie goes to the first one compared, frame 2.
    EXPECT_TRUE(has(run.out, ", 2 compared, 2 passed, worst diff 0.000000 (frame 2); exit 0\n")) << run.out;
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "out" / "frame_3.bmp"));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "out" / "frame_1.bmp"));

    // The null backend's black picture is not what paint drew.
    const ToolRun null = run_tool({path, "--compare", "--quiet", "--cut", "1"});
    EXPECT_EQ(null.code, 1);
    EXPECT_TRUE(has(null.out, "[replay] frame 1: 2 draws, ")) << null.out;
    EXPECT_TRUE(has(null.out, "FAIL\n")) << null.out;
    EXPECT_TRUE(has(null.out, "cut after draw 1 (")) << null.out;
    EXPECT_TRUE(has(null.out, "; exit 1\n")) << null.out;

    // A range that matches no frame is no error. The tool exits 0, and the summary has to say so,
    // or the run would look like a pass.
    const ToolRun none = run_tool({path, "--frames", "100"});
    EXPECT_EQ(none.code, 0);
    EXPECT_TRUE(has(none.out, "[replay] summary: 0 frames replayed into null; no frame of the recording is in "
                              "--frames; exit 0\n"))
        << none.out;

    // A cut past the end leaves the frame whole. Frame 2 has 3 draws, so a cut after draw 9
    // changes nothing, and the line says that the frame was not shortened.
    const ToolRun past = run_tool({path, "--frames", "1-2", "--cut", "9"});
    EXPECT_TRUE(has(past.out, "[replay] frame 2: 3 draws, 5 records, --cut 9 reaches past its last draw: whole, "))
        << past.out;

    const ToolRun missing = run_tool({path, "--backend", ""});
    EXPECT_EQ(missing.code, 2);
    EXPECT_TRUE(has(missing.err, "[replay] backend  cannot run: there is no GE backend  (there are: ")) << missing.err;
    // Passed, failed or refused, no comparison leaves its capture folder.
    EXPECT_EQ(own_folders("ge_replay-"), 0);
}

// A recording begun after the first frame, of a backend that gives no pictures of its
// targets, cannot replay whole: the tool says so and judges no backend by its images.
TEST(ReplayTool, ARecordingThatCannotReplayWholeJudgesNoBackend) {
    halvard::gpu::register_null_backend();
    register_paint_backends();
    TempFolder folder;
    corvane::GuestMemory memory{0x2000000};
    const std::string path = (folder.path() / "late.gerec").string();
    {
        // The switch lasts as long as this block, so it affects the recording and is gone before
        // the tool replays it.
        test_support::ScopedEnv at("SKELDA_GE_RECORD_AT", "2");
        record_frames(path, {{simple_draw(0), simple_draw(1)}, {simple_draw(2)}, {simple_draw(3)}}, memory);
    }
    const ToolRun run = run_tool({path, "--backend", "paint", "--compare"});
    // The exit is 0 though frames may differ from the recorded images: differences that come from
    // the missing start are reported but not counted against the backend.
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_TRUE(has(run.out, "[replay] the recording began after frame 1 of its run without the pictures its "
                             "targets held then: it cannot replay whole, and frames that differ from its images are "
                             "not judged\n"))
        << run.out;
    EXPECT_TRUE(has(run.out, " not judged: the recording cannot replay whole\n")) << run.out;
    EXPECT_FALSE(has(run.out, "FAIL")) << run.out;
}

// A recording through changes of the internal scale replays each frame at the scale it
// was drawn at: one asked for inside a frame (it applies at that frame's present, before
// its capture) and one asked for between a present and the next frame (at once).
TEST(ReplayTool, ARecordingAcrossChangesOfResolutionReplaysWhole) {
    register_paint_backends();
    TempFolder folder;
    corvane::GuestMemory memory{0x2000000};
    const std::string path = (folder.path() / "scales.gerec").string();
    {
        // The three switches name the backend that is wrapped, the file and the number of frames.
        // They must stand before make_record_backend and stay until shutdown, which is why the
        // whole recording sits in this block.
        test_support::ScopedEnv inner("SKELDA_GE_RECORD_INNER", "paint_scaled");
        test_support::ScopedEnv file("SKELDA_GE_RECORD", path.c_str());
        test_support::ScopedEnv frames("SKELDA_GE_RECORD_FRAMES", "4");
        // Keeps the recorder's own output out of the test log. It has to end before run_tool below
        // starts a capture of the same stream.
        testing::internal::CaptureStdout();
        auto backend = skelda::gerec::make_record_backend();
        std::string error;
        ASSERT_TRUE(backend->initialize({}, error));
        // The first frame is opened here and each pass opens the next one at its end. That leaves
        // a place between present_image and begin_frame where the scale can be changed outside a
        // frame.
        backend->begin_frame();
        for (int f = 0; f < 4; ++f) {
            // f counts from 0 and the tool from 1, so this falls inside frame 2, after its
            // begin_frame and before its draws.
            if (f == 1) backend->set_internal_scale(2);
            backend->begin_display_list();
            // 10 * f + i gives each draw a number of its own (0 to 2, 10 to 12, and so on), so a
            // frame replayed in another's place would not compare equal.
            for (int i = 0; i < 3; ++i) backend->submit(simple_draw(static_cast<float>(10 * f + i)), memory);
            backend->present_image(0x04000000);
            // This follows frame 3's present, yet the sizes below expect frame 3 at 1440x816,
            // because its picture is captured later than this call.
            if (f == 2) backend->set_internal_scale(3);
            backend->begin_frame();
        }
        backend->shutdown();
        testing::internal::GetCapturedStdout();
    }
    const ToolRun run = run_tool({path, "--backend", "paint_scaled", "--compare"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_TRUE(has(run.out, "replayed into paint_scaled at 1x\n")) << run.out;
    // The pictures were captured after the changes: frame 2's at its present, frame 3's after it.
    const char* sizes[] = {"0/130560 px at 480x272", "0/522240 px at 960x544", "0/1175040 px at 1440x816",
                           "0/1175040 px at 1440x816"};
    for (int f = 1; f <= 4; ++f) {
        // Each frame's own line is cut out before its size is checked; searching the whole output
        // could match another frame, as frames 3 and 4 have the same size.
        const size_t at = run.out.find("[replay] frame " + std::to_string(f) + ": 3 draws, ");
        ASSERT_NE(at, std::string::npos) << run.out;
        const std::string line = run.out.substr(at, run.out.find('\n', at) - at);
        EXPECT_TRUE(has(line, std::string(" diff 0.000000 (tol 0, ") + sizes[f - 1] + ") PASS")) << line;
    }
    EXPECT_TRUE(has(run.out, ", 4 compared, 4 passed, worst diff 0.000000 (frame 1); exit 0\n")) << run.out;
    EXPECT_FALSE(has(run.out, "its FrameEnd says")) << run.out;

    // A size no replay draws at: the tool says the recording cannot replay whole.
    std::vector<uint8_t> odd = {'H', 'V', 'G', 'E', 'R', 'E', 'C', 0, 1, 0, 0, 0};
    // The recording is built by hand after its 12-byte header: a Begin record, a change of size,
    // and one more record.
    skelda::gerec::ByteWriter w(odd);
    w.u8(1);
    w.u32(16);
    w.u32(1);
    w.u32(1);
    w.string("");
    w.string("");
    w.u8(13);
    // 9 bytes are two 32-bit sizes and one further byte, 4 + 4 + 1. Begin is record 0, so the tool
    // reports this one as record 1.
    w.u32(9);
    w.u32(1000);
    w.u32(600);
    w.u8(1);
    w.u8(11);
    // The length must agree with the 45 bytes written below, or the reader would take the record
    // for one that is cut short.
    w.u32(45);
    for (int i = 0; i < 45; ++i) w.u8(0);
    const std::string odd_path = (folder.path() / "odd.gerec").string();
    std::ofstream(odd_path, std::ios::binary).write(reinterpret_cast<const char*>(odd.data()), odd.size());
    const ToolRun odd_run = run_tool({odd_path, "--backend", "paint_scaled", "--compare"});
    EXPECT_EQ(odd_run.code, 0) << odd_run.out << odd_run.err;
    // 1000 / 480 is about 2.08 and 600 / 272 about 2.21, so no whole scale gives this size. The
    // images then cannot be compared fairly, and the run still exits 0.
    EXPECT_TRUE(has(odd_run.out, "[replay] the recording changes its internal resolution to 1000x600 at record 1, "
                                 "which is no whole multiple of 480x272: it cannot replay whole, and frames that "
                                 "differ from its images are not judged\n"))
        << odd_run.out;
}

TEST_F(RecordedPaint, FirstDifferenceNamesTheDrawWhereTwoBackendsPart) {
    const ToolRun run = run_tool({path, "--a", "paint", "--b", "paint_from_2", "--first-diff"});
    // A difference found makes the exit 1, as a failed comparison against recorded images does.
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    EXPECT_TRUE(has(run.out, " (paint + paint_from_2), diff ")) << run.out;
    // Every frame differs from the second draw on: each is compared once and fails.
    EXPECT_TRUE(has(run.out, ", 4 compared, 0 passed, worst diff ")) << run.out;
    // The search takes the first failing frame and leaves the others alone; its 2 draws are the
    // constructor's first list.
    EXPECT_TRUE(has(run.out, "[replay] bisecting frame 1 (2 draws) between paint and paint_from_2\n")) << run.out;
    // Frame 1 is Begin's successor: list, VRAM, texture, words, draw 1 (record 5), draw 2 (record 6).
    EXPECT_TRUE(has(run.out, "[replay] first difference in frame 1: draw 2 of 2 (record 6 of the recording)\n"
                             "  primitive triangles, 3 vertices, 0 indices, transformed, vertex type 0x00000000\n"
                             "  target 0x04000000 5650 stride 512, depth 0x00000000 stride 512\n"
                             "  texture off\n"))
        << run.out;

    // Two backends that agree on every draw of a one-draw frame but not on the frame.
    const ToolRun one = run_tool({path, "--a", "paint", "--b", "paint_from_2", "--first-diff", "--frames", "3"});
    // The exit comes from the comparison of the frame, so it stays 1 even where the search has no
    // single draw to blame.
    EXPECT_EQ(one.code, 1);
    EXPECT_TRUE(has(one.out, "[replay] bisecting frame 3 (1 draws) between paint and paint_from_2\n")) << one.out;
    EXPECT_EQ(own_folders("ge_replay-"), 0);
}

}  // namespace
}  // namespace replay_test
