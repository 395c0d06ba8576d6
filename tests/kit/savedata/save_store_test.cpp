/*
 * Writes saves into a temporary memory stick folder, spoils or interrupts them, and checks what
 * loading, listing, deleting and writing again make of the result. The fixture holds one set of
 * names and contents; its write() puts them on disk and waits until old saves are removed, so that
 * exact folder listings can be compared afterwards. Each test sets up its console keys through
 * ScopedKeys before the first write. The last test forks children that are killed in mid-write,
 * steered by process-wide test switches that must be set back before ordinary writes go on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <set>

#include "kit/savedata/old_save_removal.h"
#include "kit/savedata/param_sfo.h"
#include "kit/savedata/save_protection.h"
#include "kit/savedata/save_store.h"
#include "tests/support/temp_folder.h"
#include "test_keys.h"

namespace {

namespace fs = std::filesystem;
namespace sd = halvard::savedata;
using Bytes = std::vector<uint8_t>;
using savedata_test::ScopedKeys;

// A file that cannot be opened reads as no bytes, the same as an empty one, so whether it exists
// has to be checked apart.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The temporary stream closes at the end of the statement, so a read on
// the next line sees all the bytes.
void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
}

// Byte i is start + 3 * i, cut to eight bits: counting(5) is 1, 4, 7, 10, 13 and counting(5, 7) is
// 7, 10, 13, 16, 19. Neighbouring bytes differ, so a lost or shifted byte shows up in a
// comparison.
Bytes counting(size_t n, uint8_t start = 1) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(start + i * 3);
    return bytes;
}

// Every path below a folder, to see that nothing appears or goes.
std::set<std::string> tree(const fs::path& folder) {
    // Links are listed by name but not walked into, and a missing folder throws. The set holds
    // names only, so a changed file content has to be checked by reading the file.
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.insert(entry.path().lexically_relative(folder).string());
    return names;
}

// The members are public because the lambdas in EveryLoadingOutcome reach them through a
// SaveStore&, which protected access would not allow from the derived test class.
class SaveStore : public ::testing::Test {
public:
    // Only ms0 itself is made here. PSP/SAVEDATA below it comes with the first write, so a test
    // that needs it earlier creates it.
    SaveStore() {
        ms0 = folder.path() / "ms0";
        fs::create_directories(ms0);
        files.game_name = "ZKXQ40271";
        files.save_name = "P0000";
        files.file_name = "DATA.BIN";
        contents.title = "Glidewake Skelda";
        contents.savedata_title = "Profile 1";
        contents.detail = "Somewhere";
        contents.parental_level = 1;
    }

    // Spelled out rather than built from files, so it still names the same folder after a test has
    // changed files.
    fs::path save_dir() const { return ms0 / "PSP" / "SAVEDATA" / "ZKXQ40271P0000"; }
    // Needs a readable PARAM.SFO in place, as the parse result is dereferenced at once.
    sd::ParamSfo param() const { return *sd::ParamSfo::parse(read_file(save_dir() / "PARAM.SFO")); }
    // Leaves data in contents.data, which a later direct write_save would use again. A failed
    // ASSERT returns from this helper only; the calling test runs on.
    void write(const Bytes& data) {
        contents.data = data;
        std::string error;
        ASSERT_TRUE(sd::write_save(ms0, files, contents, error)) << error;
        sd::finish_old_save_removals();  // what the folder holds once the old save is gone
    }

    test_support::TempFolder folder;
    fs::path ms0;
    sd::SaveFiles files;
    sd::SaveContents contents;
};

TEST_F(SaveStore, APlainSaveHoldsTheEightKeysAndTheDataUnchanged) {
    const ScopedKeys none(sd::PlayerKeys{});
    write(counting(100));
    EXPECT_EQ(read_file(save_dir() / "DATA.BIN"), counting(100));
    const sd::ParamSfo sfo = param();
    // Maximum lengths, not used lengths. Equal counts together with at(), which throws on an
    // unlisted key, make this the exact set of keys.
    const std::map<std::string, uint32_t> sizes = {
        {"CATEGORY", 4},         {"PARENTAL_LEVEL", 4},  {"SAVEDATA_DETAIL", 1024}, {"SAVEDATA_DIRECTORY", 64},
        {"SAVEDATA_FILE_LIST", 3168}, {"SAVEDATA_PARAMS", 128}, {"SAVEDATA_TITLE", 128},  {"TITLE", 128}};
    ASSERT_EQ(sfo.entries().size(), sizes.size());
    for (const auto& [key, entry] : sfo.entries())
        EXPECT_EQ(entry.max_length, sizes.at(key)) << key;
    EXPECT_EQ(*sfo.string("CATEGORY"), "MS");
    EXPECT_EQ(*sfo.string("SAVEDATA_DIRECTORY"), "ZKXQ40271P0000");
    EXPECT_EQ(*sfo.integer("PARENTAL_LEVEL"), 1u);
    EXPECT_EQ(*sfo.binary("SAVEDATA_PARAMS"), Bytes(128, 0));

    const sd::LoadedSave loaded = sd::load_save(ms0, files);
    EXPECT_EQ(loaded.status, sd::LoadStatus::ok);
    EXPECT_EQ(loaded.contents.data, counting(100));
    EXPECT_EQ(loaded.contents.title, "Glidewake Skelda");
    EXPECT_EQ(loaded.contents.savedata_title, "Profile 1");
    EXPECT_EQ(loaded.contents.detail, "Somewhere");
    // Flags of 0 mean there is no hash to compare, so hash_checked stays false although the status
    // is ok.
    EXPECT_EQ(loaded.params_flags, 0);
    EXPECT_FALSE(loaded.hash_checked);
    // The size covers every file in the folder: here the 100 data bytes and PARAM.SFO.
    EXPECT_EQ(sd::save_size(ms0, files), 100 + read_file(save_dir() / "PARAM.SFO").size());
}

TEST_F(SaveStore, AnEncryptedSaveLoadsBackChecked) {
    const ScopedKeys keys;
    files.encrypt = true;
    write(counting(17));
    const Bytes stored = read_file(save_dir() / "DATA.BIN");
    // Without a game key the data keeps its length and gains 16 bytes in front or behind: 17 + 16
    // = 33.
    EXPECT_EQ(stored.size(), 33u);
    const sd::ParamSfo sfo = param();
    EXPECT_EQ((*sfo.binary("SAVEDATA_PARAMS"))[0], 0x01);
    // An entry takes 32 bytes: the file name in the first 13, padded with zeros, then a 16-byte
    // hash at 13 to 28. The first entry therefore holds DATA.BIN and its hash.
    const Bytes& list = *sfo.binary("SAVEDATA_FILE_LIST");
    EXPECT_EQ(std::string(list.begin(), list.begin() + 8), "DATA.BIN");
    // The hash is taken over the bytes as stored, after encryption, so it is computed from the
    // file and not from counting(17).
    const sd::Block hash = sd::data_file_hash(stored, sd::CryptMode::mode1, nullptr);
    EXPECT_EQ(Bytes(list.begin() + 13, list.begin() + 29), Bytes(hash.begin(), hash.end()));

    sd::LoadedSave loaded = sd::load_save(ms0, files);
    EXPECT_EQ(loaded.status, sd::LoadStatus::ok) << loaded.error;
    EXPECT_EQ(loaded.params_flags, 1);
    EXPECT_TRUE(loaded.hash_checked);
    EXPECT_EQ(loaded.contents.data, counting(17));

    // Mode 5, with the game's key: whole blocks.
    files.key = savedata_test::random_block();
    write(counting(17));
    // The 17 bytes are padded to two blocks of 16, and 16 more are added: 32 + 16 = 48.
    EXPECT_EQ(read_file(save_dir() / "DATA.BIN").size(), 48u);
    loaded = sd::load_save(ms0, files);
    ASSERT_EQ(loaded.status, sd::LoadStatus::ok) << loaded.error;
    // The true length is not kept in this mode, so loading gives back the zero padding too: 17
    // data bytes and 15 zeros.
    Bytes padded = counting(17);
    padded.resize(32, 0);
    EXPECT_EQ(loaded.contents.data, padded);
    EXPECT_EQ(loaded.params_flags, 0x41);
    // The same name reuses its list entry; another name takes the next.
    const Bytes list5 = *param().binary("SAVEDATA_FILE_LIST");
    // Byte 32 is the first name byte of the second entry; zero means the entry is free, so the
    // second write of DATA.BIN took no new one.
    EXPECT_EQ(list5[32], 0);
    files.file_name = "OTHER.BIN";
    write(counting(5));
    const Bytes list2 = *param().binary("SAVEDATA_FILE_LIST");
    EXPECT_EQ(std::string(list2.begin() + 32, list2.begin() + 41), "OTHER.BIN");
    // Byte 64 starts the third entry, which must still be free after two different names.
    EXPECT_EQ(list2[64], 0);
}

TEST_F(SaveStore, AFullFileListRefusesANewNameAndChangesNothing) {
    const ScopedKeys keys;
    files.encrypt = true;
    write(counting(10));
    sd::ParamSfo sfo = param();
    // 99 entries of 32 bytes fill all 3168. The names F0 to F98 push out DATA.BIN, which the first
    // write had listed, so it counts as a new name again.
    Bytes list(3168, 0);
    for (int i = 0; i < 99; ++i) {
        const std::string name = "F" + std::to_string(i);
        std::copy(name.begin(), name.end(), list.begin() + 32 * i);
    }
    sfo.set_binary("SAVEDATA_FILE_LIST", list, 3168);
    write_file(save_dir() / "PARAM.SFO", sfo.serialize());
    // Taken after the list has been filled, so the comparison covers just the refused write. It
    // spans the whole temporary folder, which would also show a staging folder left behind.
    const std::set<std::string> before = tree(folder.path());
    const Bytes param_before = read_file(save_dir() / "PARAM.SFO");
    contents.data = counting(3);
    std::string error;
    EXPECT_FALSE(sd::write_save(ms0, files, contents, error));
    EXPECT_EQ(error, "SAVEDATA_FILE_LIST is full");
    EXPECT_EQ(tree(folder.path()), before);
    EXPECT_EQ(read_file(save_dir() / "PARAM.SFO"), param_before);
}

TEST_F(SaveStore, FilesASaveDoesNotSupplyStay) {
    const ScopedKeys none(sd::PlayerKeys{});
    contents.icon0 = counting(40, 9);
    write(counting(10));
    write_file(save_dir() / "EXTRA.BIN", counting(7));
    // An empty icon means that the save supplies none, not that the stored one should go.
    contents.icon0.clear();
    write(counting(11));
    EXPECT_EQ(read_file(save_dir() / "ICON0.PNG"), counting(40, 9));
    EXPECT_EQ(read_file(save_dir() / "EXTRA.BIN"), counting(7));
    EXPECT_EQ(read_file(save_dir() / "DATA.BIN"), counting(11));
    // No staging folder or temporary file is left.
    EXPECT_EQ(tree(ms0 / "PSP" / "SAVEDATA"),
              (std::set<std::string>{"ZKXQ40271P0000", "ZKXQ40271P0000/DATA.BIN", "ZKXQ40271P0000/EXTRA.BIN",
                                     "ZKXQ40271P0000/ICON0.PNG", "ZKXQ40271P0000/PARAM.SFO"}));
}

// A data file named as PARAM.SFO cannot be both: the write fails and the old save stays. One
// named as a picture takes the picture's place.
TEST_F(SaveStore, ADataFileNamedAsTheSavesOwnFiles) {
    const ScopedKeys none(sd::PlayerKeys{});
    write(counting(10));
    files.file_name = "PARAM.SFO";
    contents.data = counting(12);
    std::string error;
    EXPECT_FALSE(sd::write_save(ms0, files, contents, error));
    EXPECT_EQ(error, "cannot write PARAM.SFO: File exists");  // the data file took the name first
    // Back to the first name, because load_save reads the file that files.file_name gives and the
    // old save holds DATA.BIN.
    files.file_name = "DATA.BIN";
    EXPECT_EQ(sd::load_save(ms0, files).contents.data, counting(10));
    files.file_name = "ICON0.PNG";
    contents.icon0 = counting(40, 9);
    // Both the 13 data bytes and the 40 icon bytes want ICON0.PNG; the data must win.
    write(counting(13));
    EXPECT_EQ(sd::load_save(ms0, files).contents.data, counting(13));
    EXPECT_EQ(read_file(save_dir() / "ICON0.PNG"), counting(13));
}

TEST_F(SaveStore, EveryLoadingOutcome) {
    const sd::Block game_key = savedata_test::random_block();
    // One way to spoil a good save and what loading must then report. spoil gets the fixture, so
    // it can change the files on disk as well as the request in files.
    struct Case {
        const char* what;
        bool keys_when_loading;
        std::function<void(SaveStore&)> spoil;
        sd::LoadStatus status;
        std::string error;
    };
    // Turns over the lowest bit of one byte, which keeps the file length the same. The offset must
    // lie within the file.
    const auto flip = [](const fs::path& path, size_t at) {
        Bytes bytes = read_file(path);
        bytes[at] ^= 1;
        write_file(path, bytes);
    };
    // A missing or irregular file counts as no_data with an empty error, while a save that is
    // there but cannot be used is broken and says why. The two size cases go one byte past the
    // limit, 65537 and 33554433 bytes, by stretching the file in place.
    const std::vector<Case> cases = {
        {"no PARAM.SFO", true, [](SaveStore& t) { fs::remove(t.save_dir() / "PARAM.SFO"); }, sd::LoadStatus::no_data, ""},
        {"no data file", true, [](SaveStore& t) { fs::remove(t.save_dir() / "DATA.BIN"); }, sd::LoadStatus::no_data, ""},
        {"garbage PARAM.SFO", true, [](SaveStore& t) { write_file(t.save_dir() / "PARAM.SFO", counting(50)); },
         sd::LoadStatus::broken, "PARAM.SFO is unreadable"},
        {"empty PARAM.SFO", true, [](SaveStore& t) { write_file(t.save_dir() / "PARAM.SFO", {}); },
         sd::LoadStatus::broken, "PARAM.SFO is unreadable"},
        {"PARAM.SFO over 64 KiB", true,
         [](SaveStore& t) { fs::resize_file(t.save_dir() / "PARAM.SFO", 64 * 1024 + 1); }, sd::LoadStatus::broken,
         "PARAM.SFO is too large"},
        {"data file over 32 MiB", true,
         [](SaveStore& t) { fs::resize_file(t.save_dir() / "DATA.BIN", 32 * 1024 * 1024 + 1); },
         sd::LoadStatus::broken, "DATA.BIN is too large"},
        {"a changed data byte", true, [&](SaveStore& t) { flip(t.save_dir() / "DATA.BIN", 20); },
         sd::LoadStatus::broken, "DATA.BIN does not match its hash in PARAM.SFO"},
        {"a changed PARAM.SFO byte", true, [&](SaveStore& t) { flip(t.save_dir() / "PARAM.SFO", *t.param().data_offset("TITLE")); },
         sd::LoadStatus::broken, "PARAM.SFO does not match its hashes in SAVEDATA_PARAMS"},
        {"no keys", false, [](SaveStore&) {}, sd::LoadStatus::broken,
         "the save is encrypted, and reading it needs the console's keys (add a keys file)"},
        {"mode 5 without the game's key", true, [](SaveStore& t) { t.files.key.reset(); }, sd::LoadStatus::broken,
         "the save is encrypted with a game key but the game passed none"},
        {"unknown flags", true,
         [](SaveStore& t) {
             // 0x61 is 97, the number in the expected message. The hashes are zero and nothing is
             // signed again, so the flags have to be judged before the hashes.
             sd::ParamSfo sfo = t.param();
             Bytes params(128, 0);
             params[0] = 0x61;
             sfo.set_binary("SAVEDATA_PARAMS", params, 128);
             write_file(t.save_dir() / "PARAM.SFO", sfo.serialize());
         },
         sd::LoadStatus::broken, "unknown SAVEDATA_PARAMS flags 97"},
        {"a data file too short, with no hash listed", true,
         [](SaveStore& t) {
             sd::ParamSfo sfo = t.param();
             // 40 bytes hold one entry of 32 and 8 left over. With DATA.BIN unlisted there is no
             // hash to fail on, and loading gets as far as the length check.
             sfo.set_binary("SAVEDATA_FILE_LIST", Bytes(40, 0), 3168);  // short: one whole entry, free
             const size_t at = *sfo.data_offset("SAVEDATA_PARAMS");
             Bytes bytes = sfo.serialize();
             // Without new hashes the changed list would already fail the PARAM.SFO check. The
             // offset comes from the changed sfo, so it fits the bytes that serialize() gave. 15
             // bytes are one short of the 16 that encryption adds.
             sd::sign_param_sfo(bytes, at, sd::CryptMode::mode5);
             write_file(t.save_dir() / "PARAM.SFO", bytes);
             write_file(t.save_dir() / "DATA.BIN", counting(15));
         },
         sd::LoadStatus::broken, "DATA.BIN is too short to be encrypted"},
        {"data file a link", true,
         [](SaveStore& t) {
             // The name has to be free before a link can be made. Reading /dev/zero never reaches
             // an end, so the link must be turned down before any reading.
             fs::remove(t.save_dir() / "DATA.BIN");
             fs::create_symlink("/dev/zero", t.save_dir() / "DATA.BIN");
         },
         sd::LoadStatus::no_data, ""},
        {"data file a FIFO", true,
         [](SaveStore& t) {
             // Opening a FIFO for reading normally blocks until a writer comes, so a loader that
             // simply opened it would hang the test.
             fs::remove(t.save_dir() / "DATA.BIN");
             ::mkfifo((t.save_dir() / "DATA.BIN").c_str(), 0600);
         },
         sd::LoadStatus::no_data, ""},
        {"PARAM.SFO a link", true,
         [](SaveStore& t) {
             // The target is the save's own intact PARAM.SFO, so being a link is the one thing
             // wrong with it.
             fs::rename(t.save_dir() / "PARAM.SFO", t.folder.path() / "elsewhere.sfo");
             fs::create_symlink(t.folder.path() / "elsewhere.sfo", t.save_dir() / "PARAM.SFO");
         },
         sd::LoadStatus::no_data, ""},
    };
    const sd::PlayerKeys keys = savedata_test::random_keys();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh save. The game key is put back as well, since one case
        // resets it.
        fs::remove_all(ms0 / "PSP");
        files.key = game_key;
        {
            // Spoiling happens while the writing keys are still in place, because one case signs
            // PARAM.SFO again. The block ends their scope before the loading keys are set.
            const ScopedKeys writing(keys);
            write(counting(100));
            c.spoil(*this);
        }
        const ScopedKeys loading(c.keys_when_loading ? std::optional<sd::PlayerKeys>(keys) : sd::PlayerKeys{});
        const sd::LoadedSave loaded = sd::load_save(ms0, files);
        EXPECT_EQ(loaded.status, c.status);
        EXPECT_EQ(loaded.error, c.error);
    }
}

TEST_F(SaveStore, HostileNamesTouchNothingOutside) {
    const ScopedKeys none(sd::PlayerKeys{});
    // Lies beside ms0 but inside the temporary folder, so the listing of folder.path() shows any
    // change there too.
    const fs::path outside = folder.path() / "outside";
    fs::create_directories(outside / "keep");
    write_file(outside / "keep" / "file", counting(3));
    fs::create_directories(ms0 / "PSP" / "SAVEDATA");
    fs::create_directory_symlink(outside, ms0 / "PSP" / "SAVEDATA" / "ZKXQ40271LINK");
    const std::set<std::string> before = tree(folder.path());
    contents.data = counting(4);
    // Game and save name are joined before use, so harmless-looking halves can climb: "." and "."
    // make "..", and ZKXQ40271 with LINK names the link to the outside folder made above.
    const struct {
        const char* game;
        const char* save;
        const char* file;
    } cases[] = {
        {"../../../..", "P0000", "DATA.BIN"}, {"ZKXQ40271", "../x", "DATA.BIN"},  {"ZKXQ40271", "P0000", "../D"},
        {"ZKXQ40271", "P0000", ".."},         {"ZKXQ40271", "P0\\0", "DATA.BIN"}, {"..", "", "DATA.BIN"},
        {"", "P0000", "DATA.BIN"},            {"ZKXQ40271", "LINK", "DATA.BIN"},  {".", ".", "DATA.BIN"},
        {"ZKXQ40271", "P0000", "."},          {".hidden", "", "DATA.BIN"},
    };
    for (const auto& c : cases) {
        sd::SaveFiles hostile{c.game, c.save, c.file, std::nullopt, false};
        std::string error;
        EXPECT_FALSE(sd::write_save(ms0, hostile, contents, error)) << c.game << " " << c.save << " " << c.file;
        EXPECT_FALSE(sd::delete_save(ms0, hostile)) << c.game << " " << c.save;
        EXPECT_EQ(sd::load_save(ms0, hostile).status, sd::LoadStatus::no_data);
    }
    // Needs the explicit length, since a plain literal would end at the NUL. That is also why it
    // is not in the table of C strings: as a C path it would be cut to "ZK".
    sd::SaveFiles nul{std::string("ZK\0X", 4), "P0000", "DATA.BIN", std::nullopt, false};
    std::string error;
    EXPECT_FALSE(sd::write_save(ms0, nul, contents, error));
    EXPECT_EQ(tree(folder.path()), before);
}

TEST_F(SaveStore, DeleteAndTheGameKey) {
    const ScopedKeys none(sd::PlayerKeys{});
    EXPECT_FALSE(sd::delete_save(ms0, files));
    write(counting(3));
    EXPECT_TRUE(sd::save_exists(ms0, files));
    EXPECT_TRUE(sd::delete_save(ms0, files));
    EXPECT_FALSE(fs::exists(save_dir()));
    EXPECT_FALSE(sd::delete_save(ms0, files));

    const sd::Block key = savedata_test::random_block();
    // The first key must survive both later calls, one under another game's name and one with a
    // value-initialised block. game_key() takes no argument, so the key lives in state shared
    // beyond this test.
    sd::remember_game_key("ZKXQ40271", key);
    sd::remember_game_key("OTHERGAME", savedata_test::random_block());
    sd::remember_game_key("ZKXQ40271", sd::Block{});
    EXPECT_EQ(sd::game_key(), key);
    // The save has been deleted by now and no folder is passed in, so the label cannot come from a
    // PARAM.SFO on this stick.
    EXPECT_EQ(sd::save_label("ZKXQ40271P0000"), "Profile 1");
    // The accepted range ends between P0004 and P0005.
    EXPECT_TRUE(sd::is_game_save_name("ZKXQ40271P0004"));
    EXPECT_FALSE(sd::is_game_save_name("ZKXQ40271P0005"));
}

TEST_F(SaveStore, AHalfDoneSwapIsFinishedOrUndone) {
    const ScopedKeys none(sd::PlayerKeys{});
    write(counting(5, 1));
    const fs::path root = ms0 / "PSP" / "SAVEDATA";
    // The old save aside and the new one staged whole: the new one goes in.
    fs::rename(save_dir(), root / ".ZKXQ40271P0000.old");
    // Rebuilds by hand the state between the two renames: nothing under the real name, the old
    // save under .old and a full copy under .staging.
    fs::create_directory(root / ".ZKXQ40271P0000.staging");
    fs::copy(root / ".ZKXQ40271P0000.old", root / ".ZKXQ40271P0000.staging");
    // Different bytes tell which folder was put in place. The save is plain, so no hash in
    // PARAM.SFO has to be changed to match.
    write_file(root / ".ZKXQ40271P0000.staging" / "DATA.BIN", counting(5, 7));
    // Asked while no folder has the real name: the save must count as present even in the middle
    // of a swap.
    EXPECT_TRUE(sd::save_exists(ms0, files));
    EXPECT_EQ(sd::load_save(ms0, files).contents.data, counting(5, 7));
    EXPECT_FALSE(fs::exists(root / ".ZKXQ40271P0000.old"));
    // The old save aside and nothing staged: it comes back.
    fs::rename(save_dir(), root / ".ZKXQ40271P0000.old");
    // The .old folder must appear under its real name in the listing, not as a hidden one and not
    // be left out.
    const std::vector<sd::SaveFolderEntry> listed = sd::list_save_folders(ms0);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "ZKXQ40271P0000");
    EXPECT_EQ(sd::load_save(ms0, files).contents.data, counting(5, 7));
}

// How the save folder changes places: exchanged with the staging folder, moved aside, or
// neither (a folder that cannot be renamed, as in an overlay's lower layer).
enum class Swap { exchange, aside, in_place };

// exchange refuses nothing, aside refuses the exchange, and in_place refuses the folder rename as
// well. Calling it with Swap::exchange therefore clears both switches.
void refuse_for(Swap swap) {
    sd::set_exchange_refused_for_tests(swap != Swap::exchange);
    sd::set_folder_rename_refused_for_tests(swap == Swap::in_place);
}

// A child writes over the save and is killed at the given step of the write.
void write_killed_at(const fs::path& ms0, const sd::SaveFiles& files, const sd::SaveContents& contents,
                     size_t step, Swap swap) {
    sd::finish_old_save_removals();  // the child leaves the parent's removals to the parent
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        size_t count = 0;
        refuse_for(swap);
        // Steps count from 0, matching the index into the recorded names. SIGKILL cannot be
        // caught, so no destructor or cleanup code runs, as in a real crash. The hook and the
        // refusals are set after the fork and stay in the child.
        sd::set_write_step_hook_for_tests([&](std::string_view) {
            if (count++ == step)
                ::raise(SIGKILL);
        });
        std::string error;
        // If the write gets through, _exit ends the child without destructors, so it does not
        // delete the temporary folder that the parent still uses.
        sd::write_save(ms0, files, contents, error);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
}

TEST_F(SaveStore, AWriteKilledAtAnyStepKeepsTheOldSaveOrTheNew) {
    for (const bool keyed : {false, true}) {
        for (const Swap swap : {Swap::exchange, Swap::aside, Swap::in_place}) {
            const ScopedKeys keys = keyed ? ScopedKeys() : ScopedKeys(sd::PlayerKeys{});
            files.encrypt = keyed;
            // A first complete write records the step names; their number then sets how many times
            // the write is repeated and killed.
            std::vector<std::string> steps;
            fs::remove_all(ms0 / "PSP");
            // The recorded write has to replace an existing save, as the killed ones do, or its
            // steps would not match theirs.
            write(counting(64, 1));
            refuse_for(swap);
            sd::set_write_step_hook_for_tests([&](std::string_view name) { steps.emplace_back(name); });
            contents.data = counting(80, 2);
            std::string error;
            ASSERT_TRUE(sd::write_save(ms0, files, contents, error)) << error;
            sd::finish_old_save_removals();
            // Hook and refusals are cleared before the loop, so the parent's own writes and its
            // recovery run normally and steps no longer grows while it is being walked through.
            sd::set_write_step_hook_for_tests({});
            refuse_for(Swap::exchange);
            ASSERT_GE(steps.size(), 6u);
            for (size_t step = 0; step < steps.size(); ++step) {
                SCOPED_TRACE("keys " + std::to_string(keyed) + ", swap " + std::to_string(static_cast<int>(swap)) +
                             ", killed at " + steps[step]);
                write(counting(64, 1));
                // write() has just put the old 64 bytes into contents.data, so the new data goes
                // into a copy.
                sd::SaveContents next = contents;
                next.data = counting(80, 2);
                write_killed_at(ms0, files, next, step, swap);
                const sd::LoadedSave loaded = sd::load_save(ms0, files);
                ASSERT_EQ(loaded.status, sd::LoadStatus::ok) << loaded.error;
                // Old and new differ in length, 64 against 80 bytes, and in their first byte, so a
                // mixture of the two matches neither.
                EXPECT_TRUE(loaded.contents.data == counting(64, 1) || loaded.contents.data == counting(80, 2));
                for (const sd::SaveFolderEntry& entry : sd::list_save_folders(ms0))
                    EXPECT_EQ(entry.name, "ZKXQ40271P0000");
                // The next write clears what the killed one left.
                write(counting(64, 1));
                // These are the hidden working folders beside the save; none may outlive a
                // completed write.
                EXPECT_EQ(tree(ms0 / "PSP" / "SAVEDATA").count(".ZKXQ40271P0000.staging"), 0u);
                EXPECT_EQ(tree(ms0 / "PSP" / "SAVEDATA").count(".ZKXQ40271P0000.old"), 0u);
                EXPECT_EQ(tree(ms0 / "PSP" / "SAVEDATA").count(".ZKXQ40271P0000.new"), 0u);
            }
        }
    }
}

}  // namespace
