// The program's command line, run for real: each case starts SkeldaNative with
// a fresh user data folder, no rendering and the null GE backend, in a game
// folder made for it, and checks the exit code and what reached each stream.

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "program_run.h"

namespace app_test {
namespace {

// Which game folder a case plays: EBOOT.ELF from one of the guest programs,
// the demo's disc image as disc.iso, and an empty ms0/.
enum class Game {
    none,     // no folder at all
    plain,    // returns at once; the start-up code ends the game
    spin,     // loops without OS calls
    big,      // needs more guest RAM than the profile gives
    flips,    // flips the frame buffer forever
    busy_flips,    // flips 12 times, reading the pad after each, and computes for 0.4 s after flip 5
    steady_flips,  // the same without the computing
    eboot_fifo,    // a FIFO in place of EBOOT.ELF
    demo,     // the demo program, the linked corpus's executable
    no_disc,  // plain without disc.iso
    no_eboot,           // disc.iso and ms0/ only
    installed,          // plain, set up in the user data folder
    installed_no_disc,  // the same, its copy of the disc image gone
    installed_interrupted,  // installed, with the EBOOT.ELF.part of a setup that was killed
};

fs::path executable_of(Game game) {
    switch (game) {
    case Game::plain:
    case Game::no_disc:
    case Game::installed:
    case Game::installed_interrupted:
    case Game::installed_no_disc: return APP_PLAIN_ELF;
    case Game::spin: return APP_SPIN_ELF;
    case Game::big: return APP_BIG_ELF;
    case Game::flips: return APP_FLIPS_ELF;
    case Game::busy_flips: return APP_BUSY_FLIPS_ELF;
    case Game::steady_flips: return APP_STEADY_FLIPS_ELF;
    case Game::demo: return DEMO_ELF;
    default: return {};
    }
}

void make_game_folder(Game game, const fs::path& folder) {
    fs::create_directories(folder / "ms0");
    if (const fs::path elf = executable_of(game); !elf.empty()) fs::copy_file(elf, folder / "EBOOT.ELF");
    if (game != Game::no_disc && game != Game::installed_no_disc) fs::copy_file(DEMO_ISO, folder / "disc.iso");
    if (game == Game::installed_interrupted) fs::copy_file(executable_of(game), folder / "EBOOT.ELF.part");
    if (game == Game::eboot_fifo) ::mkfifo((folder / "EBOOT.ELF").c_str(), 0644);
}

struct RunCase {
    const char* name;
    Game game;
    std::vector<std::string> args;  // "{game}" and "{data}" stand for the folders
    std::map<std::string, std::string> env;
    int exit_code;
    std::vector<std::string> out_has;  // each found in standard output
    std::vector<std::string> err_has;  // each found in standard error
    std::vector<std::string> out_lacks = {};
    std::vector<std::string> err_lacks = {};
};

// Far more than any case's program needs to reach its end, so that a run that
// does not end fails within seconds; cases about the limit set their own.
const std::string test_dispatch_limit = "200000";

void PrintTo(const RunCase& c, std::ostream* out) { *out << c.name; }

std::string with_folders(std::string text, const fs::path& game, const fs::path& data) {
    for (const auto& [mark, path] : {std::pair<std::string, fs::path>{"{game}", game}, {"{data}", data}}) {
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
            text.replace(at, mark.size(), path.string());
        }
    }
    return text;
}

RunResult run_case(const RunCase& c, const fs::path& game, const fs::path& data) {
    std::vector<std::string> args;
    for (const auto& arg : c.args) args.push_back(with_folders(arg, game, data));
    std::map<std::string, std::string> env = {{"SKELDA_DATA_DIR", data.string()},
                                              {"SKELDA_NO_RENDER", "1"},
                                              {"SKELDA_GE_BACKEND", "null"},
                                              {"SDL_AUDIO_DRIVER", "dummy"},
                                              {"CORVANE_MAX_DISPATCHES", test_dispatch_limit}};
    for (const auto& [name, value] : c.env) env[name] = with_folders(value, game, data);
    return run_program(SKELDA_NATIVE, args, env);
}

const std::string usage_first_line = "usage: SkeldaNative [game_dir]\n";
const std::string usage_last_line = "input scripts: docs/input-script.md (in the source tree)\n";
const std::string exit_game = "Runtime stopped: guest called sceKernelExitGame\n";
const std::string interpreted_warning =
    ") is not an executable this build knows; it runs under the interpreter, without recompiled code\n";

const RunCase cases[] = {
    // Help and usage errors.
    {"help_short", Game::none, {"-h"}, {}, 0, {usage_first_line, usage_last_line}, {}},
    {"help_long", Game::none, {"--help"}, {}, 0, {usage_first_line}, {}},
    {"help_after_game_dir", Game::plain, {"{game}", "-h"}, {}, 0, {usage_first_line}, {}, {"PSP bootstrap"}},
    {"unknown_option_read_before_help", Game::none, {"-x", "-h"}, {}, 2, {},
     {"SkeldaNative: unknown option -x\n" + usage_first_line}, {"usage"}},
    {"two_game_dirs", Game::none, {"a", "b"}, {}, 2, {}, {"SkeldaNative: unexpected argument b\n"}},
    {"two_images", Game::none, {"--install", "a.iso", "b.iso"}, {}, 2, {},
     {"SkeldaNative: unexpected argument b.iso\n"}},
    {"install_with_game_dir", Game::none, {"game", "--install"}, {}, 2, {},
     {"SkeldaNative: --install does not take a game_dir\n"}},
    {"in_place_alone", Game::none, {"--in-place"}, {}, 2, {},
     {"SkeldaNative: --in-place needs --install image.iso\n" + usage_first_line}},
    {"adhoc_server_not_first", Game::none, {"game", "--adhoc-server"}, {}, 2, {},
     {"SkeldaNative: unknown option --adhoc-server\n"}},
    {"adhoc_port_too_low", Game::none, {"--adhoc-server", "1023"}, {}, 2, {},
     {"SkeldaNative: --adhoc-server takes a port from 1024 to 65534\n"}},
    {"adhoc_port_too_high", Game::none, {"--adhoc-server", "65535"}, {}, 2, {},
     {"SkeldaNative: --adhoc-server takes a port from 1024 to 65534\n"}},
    {"adhoc_port_not_a_number", Game::none, {"--adhoc-server", "abc"}, {}, 2, {},
     {"SkeldaNative: --adhoc-server takes a port from 1024 to 65534\n"}},

    // Finding the game.
    {"no_game_data", Game::none, {}, {}, 1, {},
     {"No game data found in {data}.\nSet up from your disc image of Glidewake Skelda (ZKXQ-40271) with:\n"
      "  SkeldaNative --install /path/to/image.iso\n"}},
    {"missing_executable", Game::no_eboot, {"{game}"}, {}, 1, {},
     {"SkeldaNative error: Missing {game}/EBOOT.ELF (set the game up with SkeldaNative --install "
      "/path/to/image.iso)\n"},
     {"PSP bootstrap"}},
    // Refused at once with its reason, never opened to wait on.
    {"executable_a_fifo", Game::eboot_fifo, {"{game}"}, {}, 1, {},
     {"SkeldaNative error: Cannot use {game}/EBOOT.ELF: not a regular file\n"}, {"PSP bootstrap"}},
    {"missing_disc", Game::no_disc, {"{game}"}, {}, 4, {"Disc image: <none>\n", exit_game},
     {"warning: {game}/disc.iso not found; disc0: is unavailable\n"}},
    {"game_dir_from_environment", Game::plain, {}, {{"SKELDA_GAME_DIR", "{game}"}}, 4,
     {"Executable: {game}/EBOOT.ELF\n", "Disc image: {game}/disc.iso\n", exit_game}, {}},
    {"game_dir_from_environment_over_bare_install", Game::plain, {"--install"}, {{"SKELDA_GAME_DIR", "{game}"}}, 4,
     {"Executable: {game}/EBOOT.ELF\n", exit_game}, {}},
    {"installed_game", Game::installed, {}, {}, 4,
     {"Executable: {data}/EBOOT.ELF\n", "Disc image: {data}/disc.iso\n", exit_game}, {}},
    {"installed_disc_copy_missing", Game::installed_no_disc, {}, {}, 1, {},
     {"Disc image not found: The copy of the disc image Glidewake Skelda Native made is missing:\n{data}/disc.iso\n\n"
      "Set up again to restore it (SkeldaNative --install).\n"},
     {"PSP bootstrap"}},
    {"installed_setup_interrupted", Game::installed_interrupted, {}, {}, 1, {},
     {"The last setup was interrupted; run the setup again.\n"}, {"PSP bootstrap"}},
    {"bare_install_sets_up_over_an_installation", Game::installed, {"--install"}, {}, 1, {},
     {"No game data found in {data}.\n"}, {"PSP bootstrap"}},
    {"command_line_setup_of_a_missing_image", Game::none, {"--install", "{data}/none.iso"}, {}, 1, {},
     {"Setup failed: "}, {"Game data is ready"}},
    {"empty_game_dir_variable_is_ignored", Game::none, {}, {{"SKELDA_GAME_DIR", ""}}, 1, {},
     {"No game data found in {data}.\n"}},

    // Identity and translated code.
    {"unknown_executable_runs_interpreted", Game::plain, {"{game}"}, {}, 4,
     {"SkeldaNative PSP bootstrap\nExecutable: {game}/EBOOT.ELF\nSHA-256:    ",
      "\nDisc image: {game}/disc.iso\nEntry:      0x08804",
      "\nFunctions:  0\nNo recompiled code is linked; running under the interpreter.\n", exit_game},
     {"warning: {game}/EBOOT.ELF (SHA-256 ", interpreted_warning}},
    {"interpreter_off_without_code", Game::plain, {"{game}"}, {{"CORVANE_NO_INTERPRETER", "1"}}, 3,
     {"Functions:  0\nNo recompiled code is linked, and the interpreter is off (CORVANE_NO_INTERPRETER). "
      "Generate the corpus and rebuild.\n"},
     {}, {"Runtime stopped"}},
    {"executable_too_big", Game::big, {"{game}"}, {}, 1, {},
     {"SkeldaNative error: The executable needs more than the 32 MiB of guest memory this profile declares\n"},
     {"PSP bootstrap"}},

    // Without rendering and without a backend named, main's default is the null backend here.
    {"no_render_backend_default", Game::plain, {"{game}"}, {{"SKELDA_GE_BACKEND", "<unset>"}}, 4,
     {"[render] GE backend null (", exit_game}, {}},

    // The game's extra HLE counts the flips.
    {"exit_at_frame", Game::flips, {"{game}"}, {{"SKELDA_EXIT_AT_FRAME", "3"}, {"SKELDA_FRAME_LOG", "1"}}, 4,
     {"[skelda] frame 1\n", "[skelda] frame 3\n[skelda] exit at frame 3\n",
      "Runtime stopped: SKELDA_EXIT_AT_FRAME reached\n"},
     {}, {"[skelda] frame 4"}},

    // The dispatch limit.
    {"limit_zero", Game::plain, {"{game}"}, {{"CORVANE_MAX_DISPATCHES", "0"}}, 1, {},
     {"SkeldaNative error: Invalid CORVANE_MAX_DISPATCHES value: 0\n"}, {"Runtime stopped"}},
    {"limit_trailing_text", Game::plain, {"{game}"}, {{"CORVANE_MAX_DISPATCHES", "12x"}}, 1, {},
     {"SkeldaNative error: Invalid CORVANE_MAX_DISPATCHES value: 12x\n"}},
    {"limit_negative", Game::plain, {"{game}"}, {{"CORVANE_MAX_DISPATCHES", "-1"}}, 1, {},
     {"SkeldaNative error: Invalid CORVANE_MAX_DISPATCHES value: -1\n"}},
    {"limit_out_of_range", Game::plain, {"{game}"}, {{"CORVANE_MAX_DISPATCHES", "18446744073709551616"}}, 1, {},
     {"SkeldaNative error: Invalid CORVANE_MAX_DISPATCHES value: 18446744073709551616\n"}},
    {"limit_empty_is_the_default", Game::plain, {"{game}"}, {{"CORVANE_MAX_DISPATCHES", ""}}, 4, {exit_game}, {}},
    {"limit_reached", Game::spin, {"{game}"}, {{"CORVANE_MAX_DISPATCHES", "50"}}, 4,
     {"Runtime stopped: Dispatch limit reached at 0x"}, {}},
    {"limit_hexadecimal", Game::spin, {"{game}"}, {{"CORVANE_MAX_DISPATCHES", "0x10"}}, 4,
     {"Runtime stopped: Dispatch limit reached at 0x"}, {}},
    {"limit_octal", Game::spin, {"{game}"}, {{"CORVANE_MAX_DISPATCHES", "010"}}, 4,
     {"Runtime stopped: Dispatch limit reached at 0x"}, {}},
};

class CommandLineRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(CommandLineRun, ExitsAndReportsAsTheCaseSays) {
    const RunCase& c = GetParam();
    TempFolder root;
    const fs::path game = root.path() / "game";
    const fs::path data = root.path() / "data";
    fs::create_directories(data);
    if (c.game == Game::installed || c.game == Game::installed_no_disc || c.game == Game::installed_interrupted) {
        make_game_folder(c.game, data);
    } else if (c.game != Game::none) {
        make_game_folder(c.game, game);
    }

    const RunResult run = run_case(c, game, data);
    const std::string shown = "\n--- stdout ---\n" + run.out + "--- stderr ---\n" + run.err;
    EXPECT_EQ(run.exit_code, c.exit_code) << shown;
    for (const auto& text : c.out_has) EXPECT_NE(run.out.find(with_folders(text, game, data)), std::string::npos) << text << shown;
    for (const auto& text : c.err_has) EXPECT_NE(run.err.find(with_folders(text, game, data)), std::string::npos) << text << shown;
    for (const auto& text : c.out_lacks) EXPECT_EQ(run.out.find(with_folders(text, game, data)), std::string::npos) << text << shown;
    for (const auto& text : c.err_lacks) EXPECT_EQ(run.err.find(with_folders(text, game, data)), std::string::npos) << text << shown;
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineRun, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace app_test

namespace app_test {
namespace {

std::map<std::string, std::string> quiet_environment(const fs::path& data) {
    return {{"SKELDA_DATA_DIR", data.string()},
            {"SKELDA_NO_RENDER", "1"},
            {"SKELDA_GE_BACKEND", "null"},
            {"SDL_AUDIO_DRIVER", "dummy"},
            {"CORVANE_MAX_DISPATCHES", test_dispatch_limit}};
}

TEST(CommandLineHelp, PrintsTheWholeUsageAndNothingElse) {
    TempFolder data;
    const RunResult run = run_program(SKELDA_NATIVE, {"--help"}, quiet_environment(data.path()));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out,
              "usage: SkeldaNative [game_dir]\n"
              "       SkeldaNative --install [image.iso [--in-place]]\n"
              "       SkeldaNative --adhoc-server [port]\n"
              "       SkeldaNative --replay FILE.gerec [options]\n"
              "  game_dir        play from a directory holding EBOOT.ELF, disc.iso and ms0/\n"
              "  --install       run the setup again on screen, then play\n"
              "  --install image set up from image.iso without the setup screens, then exit\n"
              "  --in-place      use the image where it is instead of copying it\n"
              "  --adhoc-server  run only the ad hoc server that Network > Host a session\n"
              "                  starts, on TCP port (default 27312) and the next one up,\n"
              "                  announced on the local network, until Ctrl+C\n"
              "  --replay        replay a GE recording; SkeldaNative --replay --help lists its options\n"
              "Environment variables: docs/environment.md; settings.ini keys: docs/settings.md;\n"
              "input scripts: docs/input-script.md (in the source tree)\n");
    EXPECT_EQ(run.err, "");
}

// The banner's count of registered functions, or -1 when there is no such line.
long banner_functions(const std::string& out) {
    std::smatch match;
    static const std::regex line("\nFunctions:  ([0-9]+)\n");
    return std::regex_search(out, match, line) ? std::stol(match[1]) : -1;
}

TEST(LinkedCorpus, TheDemoExecutableRunsTranslatedToItsEnd) {
    if (!LINKED_CORPUS) GTEST_SKIP() << "this build links no translated corpus";
    TempFolder root;
    const fs::path game = root.path() / "game";
    const fs::path data = root.path() / "data";
    fs::create_directories(data);
    make_game_folder(Game::demo, game);

    const RunResult run = run_program(SKELDA_NATIVE, {game.string()}, quiet_environment(data));
    const std::string shown = "\n--- stdout ---\n" + run.out + "--- stderr ---\n" + run.err;
    EXPECT_EQ(run.exit_code, 4) << shown;
    EXPECT_GT(banner_functions(run.out), 0) << shown;
    EXPECT_EQ(run.out.find("running under the interpreter"), std::string::npos) << shown;
    EXPECT_EQ(run.err.find(interpreted_warning), std::string::npos) << shown;
    // The guest's own lines reach standard error through its sceIoWrite calls.
    EXPECT_NE(run.err.find("[guest] demo: started as disc0:/PSP_GAME/SYSDIR/EBOOT.BIN\n"), std::string::npos) << shown;
    EXPECT_NE(run.err.find("[guest] demo: done\n"), std::string::npos) << shown;
    EXPECT_NE(run.out.find(exit_game), std::string::npos) << shown;
}

// A guest that never flips and never calls the OS: the script's quit and Ctrl+C still end
// the run with its report. A run that ignores them is killed at the time limit instead.
struct StallCase {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<test_support::ChildSignal> signals;
    std::string reason;
};

TEST(StalledGuest, StopsOnTheScriptsQuitAndOnCtrlCWithoutAFlip) {
    using std::chrono::milliseconds;
    const StallCase cases[] = {
        {"script quit", {{"SKELDA_INPUT_SCRIPT", "5: quit"}}, {}, "quit from the input script"},
        {"SIGINT", {}, {{milliseconds(300), SIGINT}}, "interrupted (SIGINT)"},
        {"SIGTERM", {}, {{milliseconds(300), SIGTERM}}, "terminated (SIGTERM)"},
    };
    for (const StallCase& c : cases) {
        TempFolder root;
        const fs::path game = root.path() / "game";
        const fs::path data = root.path() / "data";
        fs::create_directories(data);
        make_game_folder(Game::spin, game);
        std::map<std::string, std::string> env = quiet_environment(data);
        env["CORVANE_MAX_DISPATCHES"] = "<unset>";
        for (const auto& [name, value] : c.env) env[name] = value;
        const RunResult run = test_support::run_child(SKELDA_NATIVE, {game.string()}, env, std::chrono::seconds(20),
                                                      c.signals);
        const std::string shown = std::string("\n") + c.name + "\n--- stdout ---\n" + run.out + "--- stderr ---\n" + run.err;
        EXPECT_EQ(run.exit_code, 4) << shown;
        EXPECT_NE(run.out.find("Runtime stopped: " + c.reason + "\n"), std::string::npos) << shown;
        // Far above the second it takes, far below the time limit.
        EXPECT_LT(run.lasted, milliseconds(10000)) << shown;
    }
}

// Script frames count presented frames: a guest that computes for 0.4 s between two flips (the
// kernel's heartbeat pumps the shell meanwhile) sees its presses on the same flips as one that
// does not: cross after flip 7, start after flips 9 and 10.
TEST(ScriptFrames, PressesLandOnTheFlipsTheScriptNamesHoweverLongTheGuestComputes) {
    std::vector<std::string> expected;
    for (int flip = 1; flip <= 12; ++flip) {
        const char* buttons = flip == 7 ? "0x00004000" : flip == 9 || flip == 10 ? "0x00000008" : "0x00000000";
        expected.push_back(std::string("[guest] busy_flips: after flip ") + (flip < 10 ? "0" : "") +
                           std::to_string(flip) + " buttons " + buttons);
    }
    for (Game kind : {Game::steady_flips, Game::busy_flips}) {
        const char* name = kind == Game::busy_flips ? "computing" : "steady";
        TempFolder root;
        const fs::path game = root.path() / "game";
        const fs::path data = root.path() / "data";
        fs::create_directories(data);
        make_game_folder(kind, game);
        std::map<std::string, std::string> env = quiet_environment(data);
        env["CORVANE_MAX_DISPATCHES"] = "<unset>";
        env["SKELDA_INPUT_SCRIPT"] = "7: pad a 1; 9: pad start 2";
        const RunResult run = test_support::run_child(SKELDA_NATIVE, {game.string()}, env, std::chrono::seconds(60));
        const std::string shown = std::string("\n") + name + "\n--- stdout ---\n" + run.out + "--- stderr ---\n" + run.err;
        EXPECT_EQ(run.exit_code, 4) << shown;
        std::vector<std::string> lines;
        std::istringstream err(run.err);
        for (std::string line; std::getline(err, line);)
            if (line.rfind("[guest] busy_flips: ", 0) == 0) lines.push_back(line);
        EXPECT_EQ(lines, expected) << shown;
    }
}

}  // namespace
}  // namespace app_test
