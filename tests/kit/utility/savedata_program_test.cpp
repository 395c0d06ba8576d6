// The savedata guest program run by SkeldaNative, headless, on a game folder of
// its own: what it saves lands in ms0/PSP/SAVEDATA, and a second run loads it.

#include <gmock/gmock.h>

#include <fstream>
#include <random>

#include "kit/savedata/param_sfo.h"
#include "kit/savedata/player_keys.h"
#include "tests/support/child_process.h"
#include "tests/support/guest_lines.h"
#include "tests/support/temp_folder.h"

#ifdef SKELDA_NATIVE

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// A stream that could not be opened yields no characters, so a missing file comes back as an empty
// vector and the size check or the parse then fails.
std::vector<uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

using test_support::guest_lines;

// Each test gets a new folder with its own ms0. Runs within one test share it, and that is how a
// second process finds the saves of the first.
class SavedataProgram : public ::testing::Test {
protected:
    SavedataProgram() {
        game = folder.path() / "game";
        data = folder.path() / "data";
        fs::create_directories(game / "ms0");
        fs::create_directories(data);
        fs::copy_file(SAVEDATA_ELF, game / "EBOOT.ELF");
        fs::copy_file(SAVEDATA_ISO, game / "disc.iso");
    }

    // Entries in more replace the defaults of the same name or add to them, as SKELDA_KEYS does.
    // The input script answers the list save with "free", so the run needs no screen and no
    // player.
    test_support::ChildRun run(const std::map<std::string, std::string>& more = {}) {
        std::map<std::string, std::string> environment = {{"SKELDA_DATA_DIR", data.string()},
                                                          {"SKELDA_NO_RENDER", "1"},
                                                          {"SKELDA_GE_BACKEND", "null"},
                                                          {"SDL_AUDIO_DRIVER", "dummy"},
                                                          {"SKELDA_INPUT_SCRIPT", "1: save free"},
                                                          {"CORVANE_MAX_DISPATCHES", "50000000"}};
        for (const auto& [name, value] : more)
            environment[name] = value;
        test_support::ChildRun child = test_support::run_child(SKELDA_NATIVE, {game.string()}, environment,
                                                               std::chrono::seconds(120));
        // Checked on each run: a child stopped by the dispatch limit or the 120 seconds would not
        // have reached the guest's own exit, and its output is printed with the failure.
        EXPECT_THAT(child.out, HasSubstr("Runtime stopped: guest called sceKernelExitGame\n"))
            << child.out << child.err;
        return child;
    }

    fs::path save_dir() const { return game / "ms0" / "PSP" / "SAVEDATA" / "ZKXQ40271P0000"; }

    test_support::TempFolder folder;
    fs::path game;
    fs::path data;
};

// The order matters. The first load finds nothing because no save exists yet; the list save takes
// P0003; later a 64-byte buffer gets 64 of the 100 bytes and a 128-byte buffer gets them all.
const char* const first_run_lines =
    "[guest] savedata: load P0000 result 0x80110307 buffer 128 size 0 checksum 0x811C9DC5 title \n"
    "[guest] savedata: save P0000 result 0x00000000\n"
    "[guest] savedata: listsave result 0x00000000 chose P0003\n"
    "[guest] savedata: sizes result 0x00000000 free 1 GB save 5 KiB used 32 KB\n"
    "[guest] savedata: list P000? result 0x00000000 entries 2 P0000 P0003\n"
    "[guest] savedata: load P0000 result 0x00000000 buffer 64 size 64 checksum 0x938A6CC5 title Glidewake Skelda\n"
    "[guest] savedata: load P0000 result 0x00000000 buffer 128 size 100 checksum 0xE8FFD445 title Glidewake "
    "Skelda\n"
    "[guest] savedata: delete P0001 result 0x80110347\n"
    "[guest] savedata: done\n";

const char* const loaded_again =
    "[guest] savedata: load P0000 result 0x00000000 buffer 128 size 100 checksum 0xE8FFD445 title Glidewake Skelda\n";

TEST_F(SavedataProgram, WithoutKeysTheSaveIsPlainAndLoadsInTheNextRun) {
    const test_support::ChildRun first = run();
    EXPECT_EQ(guest_lines(first.err), first_run_lines) << first.err;
    EXPECT_THAT(first.err, HasSubstr("[savedata] LISTSAVE: the script's answer \"free\": P0003\n"));
    EXPECT_EQ(read_file(save_dir() / "DATA.BIN").size(), 100u);
    const auto sfo = halvard::savedata::ParamSfo::parse(read_file(save_dir() / "PARAM.SFO"));
    ASSERT_TRUE(sfo.has_value());
    std::vector<std::string> keys;
    // Collected in the order entries() gives them, so the comparison covers the order of the keys
    // as well as their names.
    for (const auto& [key, entry] : sfo->entries())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"CATEGORY", "PARENTAL_LEVEL", "SAVEDATA_DETAIL", "SAVEDATA_DIRECTORY",
                                              "SAVEDATA_FILE_LIST", "SAVEDATA_PARAMS", "SAVEDATA_TITLE", "TITLE"}));
    // A plain save still has the 128-byte block, filled with zeros; with keys its first byte is
    // set.
    EXPECT_EQ(*sfo->binary("SAVEDATA_PARAMS"), std::vector<uint8_t>(128, 0));

    const test_support::ChildRun second = run();
    // The second run starts with the first one's saves in place, so its later lines may differ.
    // The comparison is cut to the length of the expected first line.
    EXPECT_EQ(guest_lines(second.err).substr(0, std::string(loaded_again).size()), loaded_again) << second.err;
}

TEST_F(SavedataProgram, WithAKeysFileTheSaveIsEncryptedInModeOne) {
    std::random_device device;
    std::string text = "# generated for this run\n";
    for (const std::string& name : halvard::savedata::key_names()) {
        text += name + " = ";
        // Two hex digits and the NUL fill the three characters. 16 rounds make the 32 digits that
        // the log check below cuts out.
        for (int i = 0; i < 16; ++i) {
            char digits[3];
            std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(device() & 0xFF));
            text += digits;
        }
        text += "\n";
    }
    const fs::path keys = folder.path() / "player-keys.txt";
    std::ofstream(keys) << text;

    const test_support::ChildRun first = run({{"SKELDA_KEYS", keys.string()}});
    EXPECT_EQ(guest_lines(first.err), first_run_lines) << first.err;
    // 100 data bytes plus 16, the same growth as for the mode 1 save in the module test.
    EXPECT_EQ(read_file(save_dir() / "DATA.BIN").size(), 116u);
    const auto sfo = halvard::savedata::ParamSfo::parse(read_file(save_dir() / "PARAM.SFO"));
    ASSERT_TRUE(sfo.has_value());
    EXPECT_EQ((*sfo->binary("SAVEDATA_PARAMS"))[0], 0x01);
    // The comment line at the top of the text has no =, so the first one found belongs to the
    // first key. Adding 2 steps over it and the blank, and the next 32 characters are that key's
    // digits.
    EXPECT_EQ(first.err.find(text.substr(text.find('=') + 2, 32)), std::string::npos) << "a key reached the log";

    const test_support::ChildRun second = run({{"SKELDA_KEYS", keys.string()}});
    EXPECT_EQ(guest_lines(second.err).substr(0, std::string(loaded_again).size()), loaded_again) << second.err;
    // Without the keys the encrypted save cannot be read, and says why.
    const test_support::ChildRun without = run();
    // This run still has to end normally: the unreadable save is reported to the guest and in the
    // log and does not stop the program.
    EXPECT_THAT(without.err, HasSubstr("the save is encrypted, and reading it needs the console's keys"));
}

}  // namespace

#endif
