/*
 * Checks how input scripts become timed steps, from a fixed text and from a live file that is
 * polled while it changes. load_from parses the fixed text, sorts it by frame and notes where the
 * live input stands; read_live then takes the complete lines that arrived since and counts their
 * frames from the frame it is given. The Steps object carries the state between those calls: the
 * steps so far, the live path, the read offset and an unended line. Loading therefore has to come
 * before the first read_live, and the same Steps has to be passed each time. The queue of save
 * answers is separate and shared by the whole process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host_test_support.h"
#include "kit/host/input_script.h"

namespace {

using namespace halvard::host::script;
namespace fs = std::filesystem;

// Loads with stdout captured, so that the loader's report stays out of the test output. Both flags
// start true, so a false handed back to the caller was set by load_from and is no leftover.
Steps load_text(const char* script, const char* live = nullptr, bool* pad = nullptr, bool* mouse = nullptr) {
    Steps steps;
    bool pad_steps = true;
    bool mouse_steps = true;
    testing::internal::CaptureStdout();
    load_from(script, live, steps, pad_steps, mouse_steps);
    testing::internal::GetCapturedStdout();
    if (pad) *pad = pad_steps;
    if (mouse) *mouse = mouse_steps;
    return steps;
}

// The stream closes on return, which flushes the bytes, so a read_live right after this call finds
// them in the file. Binary mode keeps the byte counts that the offset checks rely on.
void append(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

// Truncates in place and writes anew, so the file can end up shorter than the offset already read,
// which is the case the live reader has to notice.
void replace(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

TEST(InputScript, ParsesSplitsAndSortsStably) {
    Steps steps;
    bool pad = false;
    bool mouse = true;
    testing::internal::CaptureStdout();
    // The steps are written out of order and with stray blanks. Frame 5 moves to the front, and
    // the two steps of frame 30 keep their written order, pad before shot. The flags start
    // opposite to the expected results, so both must be written.
    load_from("30: pad a 2;  5 : axis leftx -1 ; 30: shot", nullptr, steps, pad, mouse);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[script] 3 steps\n");
    ASSERT_EQ(steps.steps.size(), 3u);
    struct Expected {
        uint64_t frame;
        const char* action;
        const char* arguments;
    } expected[] = {{5, "axis", "leftx -1"}, {30, "pad", "a 2"}, {30, "shot", ""}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(steps.steps[i].frame, expected[i].frame) << i;
        EXPECT_EQ(steps.steps[i].action, expected[i].action) << i;
        EXPECT_EQ(steps.steps[i].arguments, expected[i].arguments) << i;
    }
    EXPECT_TRUE(pad);
    EXPECT_FALSE(mouse);
    EXPECT_TRUE(steps.live_path.empty());

    bool pad2 = true;
    bool mouse2 = false;
    // Of the six pieces, "no colon" is no step and the three blank ones are skipped without a
    // message being needed for the count, leaving "x: quit" at frame 0 and "2:click left" at frame
    // 2.
    steps = load_text("no colon;;  ;\t;x: quit;2:click left", nullptr, &pad2, &mouse2);
    ASSERT_EQ(steps.steps.size(), 2u);
    EXPECT_EQ(steps.steps[0].frame, 0u);  // a frame that is not a number reads as 0
    EXPECT_EQ(steps.steps[0].action, "quit");
    EXPECT_EQ(steps.steps[1].action, "click");
    EXPECT_FALSE(pad2);
    EXPECT_TRUE(mouse2);
}

TEST(InputScript, OneStep) {
    // Each text is parsed with a base frame of 100, which is added to the number read: "12" gives
    // 112, "7x" stops at the x and gives 107, and ":quit" has no number and gives 100. The first
    // colon alone separates, so "text a:b" keeps its own. Blanks around the action and at the ends
    // go, but those inside the arguments stay. A step with an empty action still parses; text
    // without a colon does not.
    struct Case {
        const char* text;
        bool ok;
        uint64_t frame;
        const char* action;
        const char* arguments;
    } cases[] = {
        {"\t 12:\tpad  a+b   3 \t", true, 112, "pad", "a+b   3"},
        {"7x: quit", true, 107, "quit", ""},
        {":quit", true, 100, "quit", ""},
        {"3: text a:b", true, 103, "text", "a:b"},
        {"3:", true, 103, "", ""},
        {"  ", false, 0, "", ""},
        {"quit", false, 0, "", ""},
    };
    for (const auto& c : cases) {
        Step step;
        EXPECT_EQ(parse_step(c.text, 100, step), c.ok) << c.text;
        // After a refusal the contents of step are not part of what is promised, so they are not
        // compared.
        if (!c.ok) continue;
        EXPECT_EQ(step.frame, c.frame) << c.text;
        EXPECT_EQ(step.action, c.action) << c.text;
        EXPECT_EQ(step.arguments, c.arguments) << c.text;
    }
    EXPECT_EQ(trim(" \t a b \t "), "a b");
    // The match is exact and sensitive to case, as "Mouse" shows.
    EXPECT_TRUE(mouse_step("mouse"));
    EXPECT_TRUE(mouse_step("click"));
    EXPECT_FALSE(mouse_step("Mouse"));
}

TEST(InputScript, NameAndFrames) {
    // The text after the last blank is the count if it is wholly a number, and the rest is the
    // name: "a 2 3" splits into "a 2" and 3. Otherwise the whole text is the name, trailing blank
    // included, and the default of 4 applies, as for "a+b 1x". A count of 0 is raised to 1, so a
    // step lasts at least one frame.
    struct Case {
        const char* arguments;
        const char* name;
        uint64_t count;
    } cases[] = {
        {"a+b 10", "a+b", 10}, {"a+b", "a+b", 4}, {"a+b 0", "a+b", 1}, {"a+b 1x", "a+b 1x", 4},
        {"a+b ", "a+b ", 4},   {"a 2 3", "a 2", 3}, {"", "", 4},        {" 5", "", 5},
    };
    for (const auto& c : cases) {
        NameAndFrames got = name_and_frames(c.arguments, 4);
        EXPECT_EQ(got.name, c.name) << '"' << c.arguments << '"';
        EXPECT_EQ(got.count, c.count) << '"' << c.arguments << '"';
    }
}

TEST(InputScript, LiveFileIsReadALineAtATimeAsItGrowsOrShrinks) {
    host_test::TempFolder folder;
    const fs::path live = folder.path() / "live.txt";
    replace(live, "1: quit\n");  // already there: never read

    Steps steps;
    bool pad = false;
    bool mouse = false;
    testing::internal::CaptureStdout();
    load_from("3: pad a", live.c_str(), steps, pad, mouse);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[script] reading live input from " + live.string() + "\n[script] 1 steps\n");
    EXPECT_TRUE(pad);
    // The script holds no mouse step, yet the flag is set: with a live file both kinds are
    // announced at once, before it is known what its lines will ask for.
    EXPECT_TRUE(mouse);
    // The offset starts at the end of the existing text, "1: quit" and its newline being 8 bytes,
    // which is why that line never becomes a step.
    EXPECT_EQ(steps.live_offset, 8u);

    read_live(steps, 41);
    EXPECT_EQ(steps.steps.size(), 1u);

    // Read at frame 50, "2: pad start" is due at 52; the unfinished line waits.
    append(live, "2: pad start\n0: shot early\n5: save free");
    // The two complete lines are 13 and 14 bytes long, so the offset goes from 8 to 35 and stops
    // before the unended "5: save free". New steps are merged by frame: "0: shot early" is due at
    // 50 and comes before the pad step of 52, though it was written after it.
    read_live(steps, 50);
    ASSERT_EQ(steps.steps.size(), 3u);
    EXPECT_EQ(steps.steps[0].frame, 3u);
    EXPECT_EQ(steps.steps[1].frame, 50u);
    EXPECT_EQ(steps.steps[1].action, "shot");
    EXPECT_EQ(steps.steps[2].frame, 52u);
    EXPECT_EQ(steps.steps[2].action, "pad");
    EXPECT_EQ(steps.live_offset, 8u + 13u + 14u);

    append(live, "\nnot a step\n");
    // The newline completes the waiting line, and its frame counts from this read: 60 + 5 = 65,
    // not 55. "not a step" has no colon and adds nothing, but its bytes are passed over.
    read_live(steps, 60);
    ASSERT_EQ(steps.steps.size(), 4u);
    EXPECT_EQ(steps.steps[3].frame, 65u);
    EXPECT_EQ(steps.steps[3].arguments, "free");

    // A shorter replacement is read from its beginning.
    replace(live, "1: pad b\n");
    // The offset stood at 35 + 13 + 11 = 59, and the file now has 9 bytes. A size below the offset
    // is the sign of a replacement, so reading restarts at 0.
    read_live(steps, 70);
    ASSERT_EQ(steps.steps.size(), 5u);
    EXPECT_EQ(steps.steps[4].frame, 71u);
    EXPECT_EQ(steps.live_offset, 9u);

    // A missing file is retried later.
    fs::remove(live);
    // The offset of 9 survives the failed read, which the next step depends on.
    read_live(steps, 80);
    EXPECT_EQ(steps.steps.size(), 5u);
    replace(live, "1: pad x\n");
    read_live(steps, 90);
    EXPECT_EQ(steps.steps.size(), 5u);  // the same size as the offset: nothing new
    append(live, "1: pad y\n");
    // The file grew from 9 to 18 bytes, so reading goes on at 9 and finds the y line. The x line
    // before it is never seen, because growth is judged by size and not by content.
    read_live(steps, 100);
    ASSERT_EQ(steps.steps.size(), 6u);
    EXPECT_EQ(steps.steps[5].arguments, "y");
}

// A FIFO as the live file: neither loading nor a frame waits for a writer, and what a writer
// sends is read as it arrives, an unended line kept for the rest.
TEST(InputScript, LiveFifoIsReadWithoutWaitingForAWriter) {
    host_test::TempFolder folder;
    const fs::path live = folder.path() / "live.fifo";
    ASSERT_EQ(::mkfifo(live.c_str(), 0600), 0);
    // A plain open of a FIFO for reading blocks until a writer comes, so a blocking open here
    // would hang the test instead of failing it.
    Steps steps = load_text(nullptr, live.c_str());
    EXPECT_EQ(steps.live_offset, 0u);
    read_live(steps, 10);  // no writer yet
    EXPECT_TRUE(steps.steps.empty());
    // A non-blocking open for writing fails when nobody has the FIFO open for reading. Success
    // here therefore also shows that the live reader keeps its end open between calls.
    const int writer = ::open(live.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "2: pad a\n5: pad", 16), 16);
    read_live(steps, 20);
    ASSERT_EQ(steps.steps.size(), 1u);
    EXPECT_EQ(steps.steps[0].frame, 22u);
    ASSERT_EQ(::write(writer, " b\n", 3), 3);
    // The rest of the line arrives now, so its frame counts from 30 and not from the read at 20
    // that saw its beginning.
    read_live(steps, 30);
    ASSERT_EQ(steps.steps.size(), 2u);
    EXPECT_EQ(steps.steps[1].frame, 35u);
    EXPECT_EQ(steps.steps[1].arguments, "b");
    ::close(writer);
    read_live(steps, 40);  // the writer went away: nothing, and no wait
    EXPECT_EQ(steps.steps.size(), 2u);
}

// Each call reads a bounded piece, however much was appended: a file grown (sparse) by a TiB
// costs no more memory than a short one, and a line longer than the limit is dropped with one
// line, in a file and in a FIFO alike.
TEST(InputScript, LiveInputIsReadInBoundedPiecesAndOverlongLinesAreDropped) {
    host_test::TempFolder folder;
    const fs::path live = folder.path() / "live.txt";
    replace(live, "");
    Steps steps = load_text(nullptr, live.c_str());
    const std::string dropped = "[script] a line of the live input longer than " + std::to_string(live_line_limit) +
                                " bytes is dropped\n";

    // The first line is one byte over the limit and the last is exactly at it, so the two sides of
    // the boundary are tested together. The good line between them shows that dropping stops at
    // the newline.
    append(live, std::string(live_line_limit + 1, 'x') + "\n3: pad b\n" + std::string(live_line_limit, 'y') + "\n");
    testing::internal::CaptureStdout();
    read_live(steps, 10);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), dropped);
    ASSERT_EQ(steps.steps.size(), 1u);  // the line of the limit's own length is kept (and is no step)
    EXPECT_EQ(steps.steps[0].arguments, "b");

    // Raises the size to 2^40 bytes without writing them. The added range reads as zero bytes with
    // no newline among them, so it looks like a single endless line.
    ASSERT_EQ(::truncate(live.c_str(), off_t{1} << 40), 0);
    const uint64_t before = steps.live_offset;
    testing::internal::CaptureStdout();
    read_live(steps, 20);
    read_live(steps, 30);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), dropped);  // one line, not one per piece
    // While a long line is being skipped the offset still moves on, by live_read_limit per call,
    // so the reader makes progress and does not read the same piece again.
    EXPECT_EQ(steps.live_offset, before + 2 * live_read_limit);
    EXPECT_EQ(steps.steps.size(), 1u);
    // A shorter file is read from its start, the skipping forgotten.
    replace(live, "1: pad c\n");
    // If the skipping were still in force, this first line would be swallowed as the tail of the
    // long one.
    read_live(steps, 40);
    ASSERT_EQ(steps.steps.size(), 2u);
    EXPECT_EQ(steps.steps[1].arguments, "c");

    const fs::path fifo = folder.path() / "live.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Steps piped = load_text(nullptr, fifo.c_str());
    // Reads before the writer opens, since its non-blocking open needs a reader to be there.
    read_live(piped, 10);
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    // Neither part is over the limit alone, but two are: with a limit of 100 they would be 51 + 51
    // = 102. The excess thus shows only if the kept text and the new piece are counted together.
    const std::string long_part(live_line_limit / 2 + 1, 'z');
    testing::internal::CaptureStdout();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(::write(writer, long_part.data(), long_part.size()), static_cast<ssize_t>(long_part.size()));
        read_live(piped, 20);
    }
    // The "zz" and its newline end the dropped line, and the text after it is read as usual, due
    // at 30 + 4 = 34.
    ASSERT_EQ(::write(writer, "zz\n4: pad d\n", 12), 12);
    read_live(piped, 30);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), dropped);
    ASSERT_EQ(piped.steps.size(), 1u);
    EXPECT_EQ(piped.steps[0].frame, 34u);
    // What is held back for an unended line stays bounded too, so a writer that never sends a
    // newline can't make it grow without end.
    EXPECT_LE(piped.live_unended.size(), live_line_limit);
    ::close(writer);
}

TEST(InputScript, LiveFileThatDoesNotExistYet) {
    host_test::TempFolder folder;
    const fs::path live = folder.path() / "later.txt";
    Steps steps = load_text(nullptr, live.c_str());
    EXPECT_EQ(steps.live_path, live.string());
    // With no file at load time there is nothing to skip, so the offset is 0 and the first line of
    // the later file counts, unlike text that was there already.
    EXPECT_EQ(steps.live_offset, 0u);
    replace(live, "4: quit\n");
    read_live(steps, 10);
    ASSERT_EQ(steps.steps.size(), 1u);
    EXPECT_EQ(steps.steps[0].frame, 14u);

    // An empty path means no live input, the same as a null one.
    Steps none = load_text(nullptr, "");
    EXPECT_TRUE(none.live_path.empty());
}

TEST(InputScript, LoadReadsTheEnvironment) {
    host_test::ScopedEnv env;
    // The live variable is cleared as well; a value inherited from the environment would set both
    // flags and break the checks below.
    env.set("SKELDA_INPUT_SCRIPT", "2: quit").set("SKELDA_INPUT_LIVE", std::nullopt);
    Steps steps;
    bool pad = true;
    bool mouse = true;
    testing::internal::CaptureStdout();
    load(steps, pad, mouse);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(steps.steps.size(), 1u);
    EXPECT_FALSE(pad);
    EXPECT_FALSE(mouse);

    env.set("SKELDA_INPUT_SCRIPT", std::nullopt);
    Steps empty;
    testing::internal::CaptureStdout();
    load(empty, pad, mouse);
    // With neither variable set, load stays silent and does not even report 0 steps.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(empty.steps.empty());
}

TEST(InputScript, SaveAnswersComeOutInQueueOrder) {
    // The queue outlives a single test, so answers left by an earlier one are drained first;
    // otherwise they would come out before "newest".
    while (take_save_answer()) {
    }
    EXPECT_FALSE(take_save_answer());
    push_save_answer("newest");
    push_save_answer("2");
    EXPECT_EQ(take_save_answer(), "newest");
    EXPECT_EQ(take_save_answer(), "2");
    EXPECT_FALSE(take_save_answer());
}

}  // namespace
