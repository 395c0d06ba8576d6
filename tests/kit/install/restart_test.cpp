#include "child_programs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using child_test::run_program;
using testing::HasSubstr;
using testing::Not;

const std::string probe = SKELDA_TEST_RESTART_PROBE;

// A program of the probe's name along PATH that is not the probe: a restart
// that searches PATH runs it.
class RestartTest : public testing::Test {
protected:
    void SetUp() override {
        const fs::path decoy = folder_ / "install_restart_probe";
        iso_test::write_bytes(decoy, "#!/bin/sh\necho decoy\n");
        chmod(decoy.c_str(), 0755);
    }
    std::map<std::string, std::string> decoy_path(std::map<std::string, std::string> environment = {}) const {
        environment["PATH"] = folder_.path().string();
        environment["RESTART_PROBE_STARTED"] = "<unset>";
        return environment;
    }
    iso_test::TempFolder folder_;
};

TEST_F(RestartTest, SetupRestartRunsTheOwnExecutableWithInstallAndNoGameDir) {
    // Started by a bare name with a decoy along PATH, and with a game folder
    // in the environment that would otherwise win over --install.
    const auto run = run_program(probe, {"install_restart_probe", "for-setup"},
                                 decoy_path({{"SKELDA_GAME_DIR", "/games/elsewhere"}}));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "argument: install_restart_probe\nargument: --install\ngame dir: <unset>\n");
}

TEST_F(RestartTest, RestartRunsTheOwnExecutableWithTheSameArguments) {
    const auto run = run_program(probe, {"install_restart_probe", "again", "game folder", "--x"},
                                 decoy_path({{"SKELDA_GAME_DIR", "/games/here"}}));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out,
              "argument: install_restart_probe\nargument: again\nargument: game folder\nargument: --x\n"
              "game dir: /games/here\n");
}

TEST_F(RestartTest, ARestartThatCannotStartReportsAndAnswersOne) {
    // The probe removes its own file: the system can no longer name the
    // executable, and argv[0], the only other choice, is gone too.
    struct Case {
        const char* mode;
        const char* line;
    };
    for (const Case& c : {Case{"deleted-again", "; start it again to load the imported save\n"},
                          Case{"deleted-for-setup", " for the setup; start it with --install\n"}}) {
        const fs::path copy = folder_ / ("probe-" + std::string(c.mode));
        fs::copy_file(probe, copy);
        const auto run = run_program(copy.string(), {copy.string(), c.mode}, decoy_path());
        EXPECT_EQ(run.exit_code, 1) << c.mode;
        EXPECT_EQ(run.err, "Cannot restart " + copy.string() + c.line) << c.mode;
        EXPECT_THAT(run.out, Not(HasSubstr("decoy"))) << c.mode;
    }
}

}  // namespace
