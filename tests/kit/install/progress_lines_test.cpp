/*
 * Feeds sequences of stage, done and total to ProgressLines and compares the text it writes to a
 * stream. The printer remembers the last stage and five-percent step, so the order of calls
 * decides which of them print. The last test goes through print_progress and captures standard
 * output instead.
 */
#include "kit/install/progress_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <tuple>
#include <vector>

namespace {

using halvard::install::ProgressLines;
using Call = std::tuple<const char*, uint64_t, uint64_t>;
constexpr uint64_t mib = 1024 * 1024;

struct Case {
    const char* name;
    std::vector<Call> calls;
    const char* lines;
};

TEST(ProgressLines, PrintsOneLinePerStageAndStepOfFivePercent) {
    const uint64_t image = 912 * mib;
    // Sizes print in decimal megabytes: 912 MiB is 956301312 bytes, hence 956 MB. The + 1 makes up
    // for the division rounding down, without which the share would come out just under 45%. Steps
    // are percent / 5, so 41 and 44 both give 8 and 45 gives 9.
    const std::vector<Case> cases = {
        {"total 0 is complete", {{"Checking", 0, 0}}, "Checking: 100%\n"},
        {"exactly 1 MiB has no megabyte part",
         {{"Preparing the executable", mib / 2, mib}},
         "Preparing the executable: 50%\n"},
        {"above 1 MiB has one",
         {{"Copying the disc image", image * 45 / 100 + 1, image}},
         "Copying the disc image: 45% (430 MB of 956 MB)\n"},
        {"41% and 44% are one step, 45% the next",
         {{"Copying", 41, 100}, {"Copying", 44, 100}, {"Copying", 45, 100}},
         "Copying: 41%\nCopying: 45%\n"},
        {"a new stage prints even at the same step",
         {{"Copying", 100, 100}, {"Preparing", 100, 100}, {"Preparing", 100, 100}},
         "Copying: 100%\nPreparing: 100%\n"},
        {"a 5 MiB executable",
         {{"Preparing the executable", 0, 1}, {"Preparing the executable", 5 * mib, 5 * mib}},
         "Preparing the executable: 0%\nPreparing the executable: 100% (5 MB of 5 MB)\n"},
        {"an empty stage below 5% is the state before the first line",
         {{"", 0, 100}, {"", 4, 100}, {"Checking", 0, 100}},
         "Checking: 0%\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        // A new printer for each case, since a remembered stage and step could silence the next
        // case's first line.
        ProgressLines lines(out);
        for (const auto& [stage, done, total] : c.calls) lines.print(stage, done, total);
        EXPECT_EQ(out.str(), c.lines) << c.name;
    }
}

TEST(ProgressLines, ACopyPrintsAboutTwentyOneLines) {
    std::ostringstream out;
    ProgressLines lines(out);
    const uint64_t image = 912 * mib;
    // 912 / 8 = 114 increments of under 1% each, so no step is skipped: 0, 5, ... 100 makes 21
    // lines. The loop already reaches the full size, so the extra call after it adds none.
    for (uint64_t done = 0; done <= image; done += 8 * mib) lines.print("Copying the disc image", done, image);
    lines.print("Copying the disc image", image, image);
    const std::string text = out.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 21);
    EXPECT_EQ(text.substr(0, text.find('\n')), "Copying the disc image: 0% (0 MB of 956 MB)");
    EXPECT_TRUE(text.ends_with("Copying the disc image: 100% (956 MB of 956 MB)\n"));
}

TEST(ProgressLines, PrintProgressWritesToStandardOutput) {
    testing::internal::CaptureStdout();
    halvard::install::print_progress("Progress test stage", 3, 4);
    // The repeat prints nothing because the state outlives a single call; a stage name used
    // elsewhere in the process could silence the first call too.
    halvard::install::print_progress("Progress test stage", 3, 4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Progress test stage: 75%\n");
}

}  // namespace
