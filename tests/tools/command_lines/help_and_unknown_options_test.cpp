// Every program of the build answers -h and --help with its usage and exit 0, and an option it
// does not know with a sentence on standard error and exit 2, writing nothing anywhere: each
// runs in an empty working folder with an empty temporary folder, without a display, and with
// a PATH holding only the shells, so a script that failed to stop at its command line could
// start nothing else.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;

std::vector<std::string> programs() {
    std::vector<std::string> paths;
    std::ifstream in(PROGRAM_LIST);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) paths.push_back(line);
    return paths;
}

struct Answer {
    test_support::ChildRun child;
    bool wrote_nothing = false;
};

// `program` with its words, in a working folder of its own.
Answer run(const std::string& program, const std::vector<std::string>& words) {
    TempFolder work, temporary, path;
    fs::create_symlink("/bin/sh", path.path() / "sh");
    fs::create_symlink("/bin/bash", path.path() / "bash");
    const std::map<std::string, std::string> environment{{"TMPDIR", temporary.path().string()},
                                                         {"PATH", path.path().string()},
                                                         {"DISPLAY", "<unset>"},
                                                         {"WAYLAND_DISPLAY", "<unset>"}};
    Answer result;
    // The shell changes to the working folder and becomes the program.
    std::vector<std::string> arguments{"-c", "cd \"$0\" && exec \"$@\"", work.path().string(), program};
    arguments.insert(arguments.end(), words.begin(), words.end());
    result.child = test_support::run_child("/bin/sh", arguments, environment, std::chrono::seconds(60));
    result.wrote_nothing = fs::is_empty(work.path()) && fs::is_empty(temporary.path());
    return result;
}

class ProgramCommandLine : public testing::TestWithParam<std::string> {};

TEST_P(ProgramCommandLine, AnswersHelpAndRefusesAnUnknownOption) {
    const std::string& program = GetParam();
    ASSERT_TRUE(fs::exists(program)) << program << " is not built";
    for (const char* help : {"--help", "-h"}) {
        const Answer r = run(program, {help});
        EXPECT_EQ(r.child.exit_code, 0) << program << " " << help << "\n" << r.child.err;
        EXPECT_EQ(r.child.out.rfind("usage: ", 0), 0u) << program << " " << help << ":\n" << r.child.out;
        EXPECT_EQ(r.child.err, "") << program << " " << help;
        EXPECT_TRUE(r.wrote_nothing) << program << " " << help;
    }
    const Answer r = run(program, {"--no-such-option"});
    EXPECT_EQ(r.child.exit_code, 2) << program << "\n" << r.child.out << r.child.err;
    EXPECT_EQ(r.child.out, "") << program;
    const std::string first_line = r.child.err.substr(0, r.child.err.find('\n'));
    EXPECT_NE(first_line.find("unknown option --no-such-option"), std::string::npos)
        << program << ":\n"
        << r.child.err;
    EXPECT_TRUE(r.wrote_nothing) << program;
}

std::string test_name(const testing::TestParamInfo<std::string>& info) {
    std::string name = fs::path(info.param).filename().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Build, ProgramCommandLine, testing::ValuesIn(programs()), test_name);

// A value that is no number is refused with a sentence naming it, before anything is written.
TEST(ProgramCommandLine, RefusesAValueThatIsNoNumber) {
    const std::vector<std::string> all = programs();
    const auto find = [&](const std::string& name) {
        for (const std::string& program : all)
            if (fs::path(program).filename() == name) return program;
        return std::string();
    };
    const struct {
        const char* program;
        std::vector<std::string> words;
        const char* sentence;
    } cases[] = {
        {"make_test_movie", {"out.pmf", "--frames", "x2"}, "--frames takes whole numbers, not \"x2\""},
        {"make_test_movie", {"out.pmf", "--size", "16"}, "--size takes whole numbers"},
        {"make_test_movie", {"out.pmf", "--colours", "1,2,300"}, "--colours takes values from 0 to 255"},
        {"bench_dispatch", {"abc"}, "argument 1 takes a whole number above 0, not \"abc\""},
        {"bench_startup", {"0"}, "argument 1 takes a whole number above 0, not \"0\""},
    };
    for (const auto& c : cases) {
        const std::string program = find(c.program);
        ASSERT_FALSE(program.empty()) << c.program << " is not in the list";
        const Answer r = run(program, c.words);
        EXPECT_EQ(r.child.exit_code, 2) << c.program << "\n" << r.child.out << r.child.err;
        EXPECT_NE(r.child.err.find(c.sentence), std::string::npos) << c.program << ":\n" << r.child.err;
        EXPECT_TRUE(r.wrote_nothing) << c.program;
    }
}

// The list is the build's: the programs of every kind are in it.
TEST(ProgramList, HoldsTheGameTheToolsTheBenchmarksAndTheScripts) {
    std::vector<std::string> names;
    for (const std::string& program : programs()) names.push_back(fs::path(program).filename().string());
    for (const char* expected : {"SkeldaNative", "translator", "mkprx", "make_test_movie", "corvane-inspect",
                                 "bench_audio_peaks", "bench_windowed_frames", "add_overlay", "demo.sh"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
}

}  // namespace
