// The demo empties its folders at every run, so it keeps to folders it made: its own under the
// build folder, or folders it found missing or empty and marked. A player's folder stops it
// before it changes anything. Each case plays the demo from a build folder of its own whose
// program and disc are links to the real ones, so even the demo's own folders are the test's.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;

const char* const kSave = "ms0/PSP/SAVEDATA/ZKXQ40271P0000/DATA.BIN";

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

class PlayDemo : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(build_ / "app");
        fs::create_directories(build_ / "tests/guest/demo");
        fs::create_symlink(SKELDA_NATIVE, build_ / "app/SkeldaNative");
        fs::create_symlink(DEMO_ISO, build_ / "tests/guest/demo/demo.iso");
    }

    // The run part with the two folders named (an empty path leaves the variable unset).
    test_support::ChildRun play(const fs::path& data, const fs::path& shots) const {
        std::map<std::string, std::string> environment{{"SDL_AUDIO_DRIVER", "dummy"}, {"DISPLAY", "<unset>"}};
        if (!data.empty()) environment["SKELDA_DATA_DIR"] = data.string();
        if (!shots.empty()) environment["SKELDA_SCREENSHOT_DIR"] = shots.string();
        return test_support::run_child(PLAY_DEMO, {build_.string()}, environment, std::chrono::seconds(120));
    }

    static void expect_played(const test_support::ChildRun& run, const fs::path& shots) {
        const std::string both = run.out + run.err;
        EXPECT_EQ(run.exit_code, 0) << both;
        EXPECT_NE(both.find("[guest] demo: hello from the guest"), std::string::npos) << both;
        EXPECT_NE(run.out.find("Runtime stopped: quit from the input script"), std::string::npos) << both;
        EXPECT_NE(run.out.find("Screenshots: " + shots.string() + "\n"), std::string::npos) << both;
        EXPECT_TRUE(fs::is_regular_file(shots / "pressed.bmp"));
    }

    TempFolder root_;
    fs::path build_ = root_.path() / "build";
};

TEST_F(PlayDemo, StopsAtAFolderItDidNotMakeAndChangesNothing) {
    enum Kind { players, fresh, file };
    struct Case {
        Kind data, shots;
    };
    for (const Case c : {Case{players, players}, Case{players, fresh}, Case{fresh, file}}) {
        TempFolder here;
        const fs::path data = here.path() / "saves", shots = here.path() / "pictures";
        if (c.data == players) write(data / kSave, "a save");
        if (c.shots == players) write(shots / "holiday.bmp", "a picture");
        if (c.shots == file) write(shots, "a file");

        const test_support::ChildRun run = play(data, shots);
        EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
        EXPECT_EQ(run.out, "");
        const auto refused = [&](const std::string& name, const fs::path& folder, const std::string& what) {
            EXPECT_NE(run.err.find("demo: " + name + " names " + folder.string() + ", " + what), std::string::npos)
                << run.err;
            EXPECT_NE(run.err.find("Run it with " + name + " unset, or set to an empty or new folder."),
                      std::string::npos)
                << run.err;
        };
        const std::string not_ours = "a folder the demo did not make and that is not empty";
        if (c.data == players) {
            refused("SKELDA_DATA_DIR", data, not_ours);
            EXPECT_EQ(test_support::read_text_file((data / kSave).string()), "a save");
        } else {
            EXPECT_FALSE(fs::exists(data));
        }
        if (c.shots == players) {
            refused("SKELDA_SCREENSHOT_DIR", shots, not_ours);
            EXPECT_EQ(test_support::read_text_file((shots / "holiday.bmp").string()), "a picture");
        } else if (c.shots == file) {
            refused("SKELDA_SCREENSHOT_DIR", shots, "which is not a folder");
            EXPECT_EQ(test_support::read_text_file(shots.string()), "a file");
        } else {
            EXPECT_EQ(run.err.find("SKELDA_SCREENSHOT_DIR"), std::string::npos) << run.err;
            EXPECT_FALSE(fs::exists(shots));
        }
        EXPECT_FALSE(fs::exists(build_ / "demo-data"));
        EXPECT_FALSE(fs::exists(build_ / "demo-shots"));
    }
}

TEST_F(PlayDemo, MakesNewOrEmptyFoldersItsOwnAndEmptiesThemAtTheNextRun) {
    const fs::path data = root_.path() / "new data", shots = root_.path() / "empty shots";
    fs::create_directories(shots);
    expect_played(play(data, shots), shots);
    EXPECT_TRUE(fs::is_regular_file(data / "EBOOT.ELF"));

    // What the first run left behind goes at the second, which plays as on a fresh machine.
    write(data / "ms0/left_over.txt", "from the first run");
    write(shots / "left_over.bmp", "from the first run");
    expect_played(play(data, shots), shots);
    EXPECT_TRUE(fs::is_regular_file(data / "EBOOT.ELF"));
    EXPECT_FALSE(fs::exists(data / "ms0/left_over.txt"));
    EXPECT_FALSE(fs::exists(shots / "left_over.bmp"));
}

TEST_F(PlayDemo, EmptiesItsOwnFoldersUnderTheBuildFolder) {
    // As an earlier demo left them, without the mark: they are the demo's by their place.
    write(build_ / "demo-data" / kSave, "the demo's own save");
    write(build_ / "demo-shots/old.bmp", "an old shot");
    expect_played(play({}, {}), build_ / "demo-shots");
    EXPECT_FALSE(fs::exists(build_ / "demo-data" / kSave));
    EXPECT_FALSE(fs::exists(build_ / "demo-shots/old.bmp"));
    EXPECT_TRUE(fs::is_regular_file(build_ / "demo-data/EBOOT.ELF"));
}

}  // namespace
