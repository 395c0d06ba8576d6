#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "kit/savedata/save_check.h"
#include "outside_saves.h"
#include "test_keys.h"
#include "tests/support/temp_folder.h"

namespace outside_saves {
namespace {

const char* const not_a_save = "This folder is not a save: it has no PARAM.SFO.";
const char* const damaged = "PARAM.SFO is damaged.";
const char* const not_yet =
    "The save cannot be checked yet: the game has not read its own save. Try again at the title screen.";

class SaveCheck : public ::testing::Test {
protected:
    SaveCheck() {
        ms0 = folder.path() / "ms0";
        fs::create_directories(ms0);
    }
    sd::SaveCheck check(const fs::path& path, const std::optional<sd::Block>& key = std::nullopt) {
        return sd::check_save_folder(path, key);
    }

    test_support::TempFolder folder;
    fs::path ms0;
};

TEST_F(SaveCheck, EverySentenceBeforeTheProtection) {
    savedata_test::ScopedKeys no_keys(std::nullopt);
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::string problem;
        std::string name;
    };
    const auto sfo_bytes = [](const fs::path& f, const Bytes& bytes) { write_bytes(f / "PARAM.SFO", bytes); };
    const auto with = [&](const std::function<void(sd::ParamSfo&)>& change) {
        return [=](const fs::path& f) {
            sd::ParamSfo sfo = sfo_for("ZKXQ40271P0000");
            change(sfo);
            sfo_bytes(f, sfo.serialize());
        };
    };
    Bytes big = sfo_for("ZKXQ40271P0000").serialize();
    big.resize(65537, 0);
    Bytes exact = big;
    exact.resize(65536);
    const std::vector<Case> cases = {
        {"empty", [](const fs::path& f) { fs::create_directories(f); }, not_a_save, "case"},
        {"folder", [](const fs::path& f) { fs::create_directories(f / "PARAM.SFO"); }, not_a_save, "case"},
        {"linked", [&](const fs::path& f) {
             fs::create_directories(f);
             write_bytes(folder.path() / "real.sfo", sfo_for("ZKXQ40271P0000").serialize());
             fs::create_symlink(folder.path() / "real.sfo", f / "PARAM.SFO");
         }, not_a_save, "case"},
        {"garbage", [&](const fs::path& f) { sfo_bytes(f, Bytes(40, 7)); }, damaged, "case"},
        {"65537 bytes", [&](const fs::path& f) { sfo_bytes(f, big); }, damaged, "case"},
        {"65536 bytes", [&](const fs::path& f) { sfo_bytes(f, exact); }, "", "ZKXQ40271P0000"},
        {"no directory", with([](sd::ParamSfo& s) {
             sd::ParamSfo copy;
             for (const auto& [key, entry] : s.entries())
                 if (key != "SAVEDATA_DIRECTORY")
                     copy.set_binary(key, entry.data, entry.max_length);
             s = copy;
         }), "PARAM.SFO does not name the save.", "case"},
        {"empty directory", with([](sd::ParamSfo& s) { s.set_string("SAVEDATA_DIRECTORY", "", 64); }),
         "PARAM.SFO does not name the save.", "case"},
        {"other game", with([](sd::ParamSfo& s) { s.set_string("SAVEDATA_DIRECTORY", "ABCD12345X", 64); }),
         "This save belongs to another game (ABCD12345X).", "ABCD12345X"},
        {"short params", with([](sd::ParamSfo& s) { s.set_binary("SAVEDATA_PARAMS", Bytes(64, 0), 128); }),
         "PARAM.SFO is damaged: its protection is missing.", "ZKXQ40271P0000"},
        {"unknown protection", with([](sd::ParamSfo& s) {
             Bytes p(128, 0);
             p[0] = 0x07;
             s.set_binary("SAVEDATA_PARAMS", p, 128);
         }), "The save is protected in a way Glidewake Skelda Native does not know.", "ZKXQ40271P0000"},
        {"encrypted without keys", with([](sd::ParamSfo& s) {
             Bytes p(128, 0);
             p[0] = 0x01;
             s.set_binary("SAVEDATA_PARAMS", p, 128);
         }), "The save is encrypted, as a PSP writes it. Importing it needs the console's keys: add a keys file.",
         "ZKXQ40271P0000"},
        // Plain: passes at once, the data file never looked at.
        {"plain without its data", with([](sd::ParamSfo&) {}), "", "ZKXQ40271P0000"},
    };
    for (const Case& c : cases) {
        const fs::path f = folder.path() / c.what / "case";
        c.make(f);
        const sd::SaveCheck result = check(f);
        EXPECT_EQ(result.problem, c.problem) << c.what;
        EXPECT_EQ(result.name, c.name) << c.what;
        EXPECT_EQ(result.folder, f) << c.what;
        EXPECT_EQ(result.other_game, std::string(c.what) == "other game") << c.what;
    }
}

TEST_F(SaveCheck, EncryptedSavesWithTheKeys) {
    savedata_test::ScopedKeys keys;
    const sd::Block game_key = savedata_test::random_block();
    const Bytes data(100, 0x5A);
    const fs::path mode1 = write_store_save(ms0, "P0000", data, std::nullopt);
    const fs::path mode5 = write_store_save(ms0, "P0001", data, game_key);
    EXPECT_EQ(check(mode1).problem, "");
    EXPECT_EQ(check(mode5).problem, not_yet);
    EXPECT_EQ(check(mode5, game_key).problem, "");
    EXPECT_EQ(check(mode5, savedata_test::random_block()).problem,
              "DATA.BIN is damaged or does not belong to this game: it does not match its hash.");
    fs::remove(mode5 / "DATA.BIN");
    EXPECT_EQ(check(mode5).problem, "DATA.BIN is missing.");

    // A changed PARAM.SFO no longer matches its hashes.
    Bytes sfo = read_bytes(mode1 / "PARAM.SFO");
    const Bytes original = sfo;
    sfo[sfo.size() - 1] ^= 1;
    write_bytes(mode1 / "PARAM.SFO", sfo);
    EXPECT_EQ(check(mode1).problem, "PARAM.SFO is damaged: its hashes do not match.");
    write_bytes(mode1 / "PARAM.SFO", original);
    // A changed data file no longer matches its hash.
    Bytes stored = read_bytes(mode1 / "DATA.BIN");
    stored[20] ^= 1;
    write_bytes(mode1 / "DATA.BIN", stored);
    EXPECT_EQ(check(mode1).problem, "DATA.BIN is damaged or does not belong to this game: it does not match its hash.");
}

TEST_F(SaveCheck, TheFileListSignedAgain) {
    savedata_test::ScopedKeys keys;
    const fs::path save = write_store_save(ms0, "P0000", Bytes(64, 1), std::nullopt);
    const auto list_of = [&](const std::vector<std::string>& names) {
        resign(save, sd::CryptMode::mode1, [&](sd::ParamSfo& s) { s.set_binary("SAVEDATA_FILE_LIST", file_list(names), 3168); });
        return check(save).problem;
    };
    EXPECT_EQ(list_of({}), "PARAM.SFO lists no data file.");
    EXPECT_EQ(list_of({"", ""}), "PARAM.SFO lists no data file.");
    // Names that would leave the folder: refused before any file is read.
    write_bytes(folder.path() / "x", Bytes(64, 1));
    for (const std::string& name : {"../x", "/etc/passwd", ".", "..", "a\\b"})
        EXPECT_EQ(list_of({name}), damaged) << name;
    EXPECT_EQ(list_of({"ABCDEFGHIJKLMNOP"}), "ABCDEFGHIJKLM is missing.");
    // A data file shorter than the header, with its own hash.
    const Bytes tiny(8, 3);
    write_bytes(save / "DATA.BIN", tiny);
    resign(save, sd::CryptMode::mode1, [&](sd::ParamSfo& s) {
        Bytes list = file_list({"DATA.BIN"});
        const sd::Block hash = sd::data_file_hash(tiny, sd::CryptMode::mode1, nullptr);
        std::copy(hash.begin(), hash.end(), list.begin() + 13);
        s.set_binary("SAVEDATA_FILE_LIST", list, 3168);
    });
    EXPECT_EQ(check(save).problem, "DATA.BIN is damaged: it is too short.");
}

TEST_F(SaveCheck, LinksFifosAndDevicesAreMissingAndBigFilesTooLarge) {
    savedata_test::ScopedKeys keys;
    const fs::path save = write_store_save(ms0, "P0000", Bytes(64, 1), std::nullopt);
    const fs::path moved = folder.path() / "DATA.BIN";
    fs::rename(save / "DATA.BIN", moved);
    // A link to the right bytes is still not the save's own file.
    fs::create_symlink(moved, save / "DATA.BIN");
    EXPECT_EQ(check(save).problem, "DATA.BIN is missing.");
    fs::remove(save / "DATA.BIN");
    fs::create_symlink("/dev/zero", save / "DATA.BIN");
    EXPECT_EQ(check(save).problem, "DATA.BIN is missing.");
    fs::remove(save / "DATA.BIN");
    ASSERT_EQ(::mkfifo((save / "DATA.BIN").c_str(), 0600), 0);
    EXPECT_EQ(check(save).problem, "DATA.BIN is missing.");
    fs::remove(save / "DATA.BIN");
    { std::ofstream(save / "DATA.BIN").put('x'); }
    fs::resize_file(save / "DATA.BIN", sd::data_file_limit() + 1);
    EXPECT_EQ(check(save).problem, "DATA.BIN is too large.");
}

TEST_F(SaveCheck, FindSavesOnAMemoryStickAndInASave) {
    const fs::path root = folder.path() / "stick";
    const fs::path saves = root / "PSP" / "SAVEDATA";
    for (const char* name : {"ZKXQ40271P0002", "ZKXQ40271P0000", "ZKXQ40271P0001"})
        make_plain_save(saves / name, name);
    make_plain_save(saves / ".hidden", "ZKXQ40271P0003");
    make_plain_save(folder.path() / "elsewhere", "ZKXQ40271P0004");
    fs::create_directory_symlink(folder.path() / "elsewhere", saves / "linked");
    fs::create_directories(saves / "no-sfo");
    fs::create_directories(saves / "bad\x01name");
    write_bytes(saves / "file", Bytes{1});
    const std::vector<sd::SaveCheck> found = sd::find_saves(root, std::nullopt);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].folder, saves / "ZKXQ40271P0000");
    EXPECT_EQ(found[1].folder, saves / "ZKXQ40271P0001");
    EXPECT_EQ(found[2].folder, saves / "ZKXQ40271P0002");
    EXPECT_EQ(found[2].name, "ZKXQ40271P0002");
    EXPECT_EQ(found[2].problem, "");

    // A folder that is a save is the one answer, whatever its sub-folders hold.
    make_plain_save(saves / "ZKXQ40271P0000" / "inner", "ZKXQ40271P0001");
    const std::vector<sd::SaveCheck> itself = sd::find_saves(saves / "ZKXQ40271P0000", std::nullopt);
    ASSERT_EQ(itself.size(), 1u);
    EXPECT_EQ(itself[0].folder, saves / "ZKXQ40271P0000");
    // The folder's SAVEDATA comes before its PSP/SAVEDATA.
    make_plain_save(root / "SAVEDATA" / "copy", "ZKXQ40271P0001");
    const std::vector<sd::SaveCheck> first = sd::find_saves(root, std::nullopt);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].name, "ZKXQ40271P0001");
    EXPECT_TRUE(sd::find_saves(folder.path() / "missing", std::nullopt).empty());
}

TEST_F(SaveCheck, TenThousandFoldersWithoutASave) {
    const fs::path root = folder.path() / "many";
    for (int i = 0; i < 10000; ++i)
        fs::create_directories(root / std::to_string(i));
    EXPECT_TRUE(sd::find_saves(root, std::nullopt).empty());
}

TEST_F(SaveCheck, SummaryOfAFolder) {
    const sd::FolderSummary missing = sd::summarize_folder(folder.path() / "missing");
    EXPECT_FALSE(missing.exists);
    EXPECT_EQ(missing.bytes, 0u);
    EXPECT_EQ(missing.newest_write, 0);
    const fs::path f = folder.path() / "save";
    write_bytes(f / "A", Bytes(3, 1));
    write_bytes(f / "B", Bytes(5, 1));
    write_bytes(f / "sub" / "C", Bytes(100, 1));
    fs::create_symlink(f / "A", f / "link");
    const sd::FolderSummary summary = sd::summarize_folder(f);
    EXPECT_TRUE(summary.exists);
    EXPECT_EQ(summary.bytes, 8u);
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    EXPECT_LT(std::abs(summary.newest_write - now), 60'000'000);
    EXPECT_TRUE(sd::has_param_sfo(f) == false);
}

}  // namespace
}  // namespace outside_saves
