/*
 * Moves saves between folders by import, export and backup, and checks both the result and that a
 * refused operation leaves the saves as they were. The fixture lays out an empty memory stick in a
 * temporary folder and fixes the time zone, so folder names made from a time stamp are known in
 * advance. Tests build save folders directly, add things that must not be copied, and compare
 * complete listings. Import takes the result of check_save_folder, so that check has to run first
 * on the folder being sent.
 */
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <set>

#include "kit/savedata/folder_copy.h"
#include "kit/savedata/save_transfer.h"
#include "outside_saves.h"
#include "test_keys.h"
#include "tests/support/temp_folder.h"

namespace outside_saves {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Gives an empty set for a missing folder, because errors end the loop instead of throwing. Links
// are listed by name and not walked into.
std::set<std::string> tree(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        names.insert(it->path().lexically_relative(folder).string());
    return names;
}

// 2026-09-19 19:05:12 UTC, in microseconds.
constexpr int64_t when = 1789844712LL * 1000000;

class SaveTransfer : public ::testing::Test {
protected:
    // Time stamps are written in local time, so the zone is pinned to UTC; tzset makes the C
    // library take up the new value. The setting holds for the whole process.
    SaveTransfer() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        ms0 = folder.path() / "ms0";
        saves = ms0 / "PSP" / "SAVEDATA";
        fs::create_directories(saves);
    }

    test_support::TempFolder folder;
    fs::path ms0;
    fs::path saves;
};

TEST_F(SaveTransfer, TimeStampsAndFreshNames) {
    EXPECT_EQ(sd::timestamp_for_path(when), "2026-09-19_19-05-12");
    EXPECT_EQ(sd::timestamp_for_display(when), "2026-09-19 19:05");
    EXPECT_EQ(sd::backup_directory(saves, when), saves / ".backup" / "2026-09-19_19-05-12");
    fs::create_directories(saves / ".backup" / "2026-09-19_19-05-12");
    // A link to nowhere still occupies its name, although fs::exists, which follows links, would
    // call it missing. With the plain name and -2 both taken, -3 is next.
    fs::create_symlink("/nonexistent", saves / ".backup" / "2026-09-19_19-05-12-2");
    EXPECT_EQ(sd::backup_directory(saves, when), saves / ".backup" / "2026-09-19_19-05-12-3");
    // Without a time the chosen folder is used itself; with one, a stamped folder below it.
    EXPECT_EQ(sd::backup_folder(folder.path(), std::nullopt), folder.path());
    EXPECT_EQ(sd::backup_folder(folder.path(), when), folder.path() / "2026-09-19_19-05-12");
}

TEST_F(SaveTransfer, ImportPutsTheCurrentSaveAside) {
    make_plain_save(saves / "ZKXQ40271P0000", "ZKXQ40271P0000", {1, 1});
    // The folder is called "anything", yet the import lands in ZKXQ40271P0000, so the destination
    // comes from the save and not from the name of the folder sent.
    const fs::path sent = folder.path() / "sent" / "anything";
    make_plain_save(sent, "ZKXQ40271P0000", {2, 2, 2});
    // What a copy never takes: a sub-folder, a link to the player's file, a FIFO.
    write_bytes(sent / "sub" / "inner.bin", {9});
    write_bytes(folder.path() / "private.txt", {'s', 'e', 'c', 'r', 'e', 't'});
    // Following this link would put the contents of a file from outside the save into the imported
    // copy.
    fs::create_symlink(folder.path() / "private.txt", sent / "ICON0.PNG");
    ASSERT_EQ(::mkfifo((sent / "SND0.AT3").c_str(), 0600), 0);

    const sd::SaveCheck check = sd::check_save_folder(sent, std::nullopt);
    ASSERT_EQ(check.problem, "");
    // Takes the plain stamp, so the folder for the old save must get the -2 suffix.
    fs::create_directories(saves / ".backup" / "2026-09-19_19-05-12");
    const fs::path aside = sd::backup_directory(saves, when);
    EXPECT_EQ(aside.filename(), "2026-09-19_19-05-12-2");
    const sd::ImportResult result = sd::import_save(check, ms0, aside);
    EXPECT_TRUE(result.imported) << result.error;
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.destination, saves / "ZKXQ40271P0000");
    EXPECT_EQ(result.moved_aside, aside / "ZKXQ40271P0000");
    EXPECT_EQ(read_bytes(saves / "ZKXQ40271P0000" / "DATA.BIN"), (Bytes{2, 2, 2}));
    EXPECT_EQ(read_bytes(result.moved_aside / "DATA.BIN"), (Bytes{1, 1}));
    // The complete listing proves that the sub-folder, the link and the FIFO were all left behind.
    EXPECT_EQ(tree(saves / "ZKXQ40271P0000"), (std::set<std::string>{"DATA.BIN", "PARAM.SFO"}));
    // The copy is staged under this hidden name first; it must be gone once the import is done.
    EXPECT_FALSE(fs::exists(saves / ".import-ZKXQ40271P0000"));

    // The save itself, reached through a link: touched not.
    fs::create_directory_symlink(saves / "ZKXQ40271P0000", folder.path() / "same");
    // Source and destination are one folder here. Moving the current save aside would take the
    // source away as well, so this has to be noticed before anything moves.
    const sd::ImportResult same =
        sd::import_save(sd::check_save_folder(folder.path() / "same", std::nullopt), ms0, aside);
    EXPECT_FALSE(same.imported);
    EXPECT_EQ(same.error, "This is the save Glidewake Skelda Native already uses.");
    EXPECT_EQ(read_bytes(saves / "ZKXQ40271P0000" / "DATA.BIN"), (Bytes{2, 2, 2}));
}

TEST_F(SaveTransfer, ImportFailuresChangeNothing) {
    make_plain_save(saves / "ZKXQ40271P0000", "ZKXQ40271P0000", {1, 1});
    const fs::path sent = folder.path() / "sent";
    make_plain_save(sent, "ZKXQ40271P0000", {2, 2, 2});
    const std::set<std::string> before = tree(ms0);

    sd::SaveCheck with_problem = sd::check_save_folder(sent, std::nullopt);
    // A check that found a problem stops the import, and its text is passed on unchanged.
    with_problem.problem = "PARAM.SFO is damaged.";
    EXPECT_EQ(sd::import_save(with_problem, ms0, saves / ".backup" / "x").error, "PARAM.SFO is damaged.");
    EXPECT_EQ(tree(ms0), before);

    // A file the save check never reads, larger than any save file may be: not copied at all.
    {
        const fs::path junk = sent / "JUNK.BIN";
        // resize_file needs an existing file, so an empty one is made first and then stretched to
        // one byte over the limit.
        std::ofstream(junk, std::ios::binary).close();
        fs::resize_file(junk, sd::data_file_limit() + 1);
        const sd::ImportResult large = sd::import_save(sd::check_save_folder(sent, std::nullopt), ms0,
                                                       saves / ".backup" / "y");
        EXPECT_FALSE(large.imported);
        EXPECT_EQ(large.error, "JUNK.BIN is too large.");
        EXPECT_EQ(tree(ms0), before);
        // Left in place, this file would stop the later imports before they reach their own
        // failure.
        fs::remove(junk);
    }

    // The aside place is taken: the current save stays, the staging copy goes.
    const fs::path aside = saves / ".backup" / "run";
    // This adds to ms0, so the listing in before no longer applies and the checks below look at
    // single paths instead.
    fs::create_directories(aside / "ZKXQ40271P0000");
    const sd::ImportResult taken = sd::import_save(sd::check_save_folder(sent, std::nullopt), ms0, aside);
    EXPECT_FALSE(taken.imported);
    EXPECT_EQ(taken.error, "cannot move the current save aside: File exists");
    // An empty path says that nothing was moved, so a caller cannot point the player to a backup
    // that was never made.
    EXPECT_EQ(taken.moved_aside, fs::path());
    EXPECT_FALSE(fs::exists(saves / ".import-ZKXQ40271P0000"));
    EXPECT_EQ(read_bytes(saves / "ZKXQ40271P0000" / "DATA.BIN"), (Bytes{1, 1}));

    // A name that is not one plain folder never reaches the disk.
    sd::SaveCheck climbing = sd::check_save_folder(sent, std::nullopt);
    // Set after the check, so import_save has to judge the name itself. From ms0/PSP/SAVEDATA the
    // two steps up lead to ms0/outside, the path looked at below.
    climbing.name = "../../outside";
    EXPECT_FALSE(sd::import_save(climbing, ms0, aside).imported);
    EXPECT_FALSE(fs::exists(ms0 / "outside"));
}

TEST_F(SaveTransfer, ExportMakesAMemoryStickFolder) {
    const fs::path out = folder.path() / "out";
    // The out folder does not exist yet either, so the lack of saves is reported ahead of the
    // missing folder.
    EXPECT_EQ(sd::export_saves(ms0, out, when).error, "There is no save to export yet.");
    make_plain_save(saves / "ZKXQ40271P0000", "ZKXQ40271P0000", {1});
    make_plain_save(saves / "ZKXQ40271P0003", "ZKXQ40271P0003", {3});
    make_plain_save(saves / "ZKXQ40271DAZURE", "ZKXQ40271DAZURE", {4});  // a content pack: not exported
    write_bytes(saves / "ZKXQ40271P0000" / "sub" / "x", {1});
    write_bytes(folder.path() / "private.txt", {'s'});
    fs::create_symlink(folder.path() / "private.txt", saves / "ZKXQ40271P0000" / "ICON0.PNG");
    // The folder the player picked is not created for them; only the stamped folder inside it is.
    EXPECT_EQ(sd::export_saves(ms0, out, when).error, "The folder " + out.string() + " does not exist.");

    fs::create_directories(out);
    const sd::ExportResult first = sd::export_saves(ms0, out, when);
    EXPECT_TRUE(first.complete) << first.error;
    EXPECT_EQ(first.folder, out / "Glidewake Skelda Native saves 2026-09-19_19-05-12");
    EXPECT_EQ(first.exported, (std::vector<std::string>{"ZKXQ40271P0000", "ZKXQ40271P0003"}));
    EXPECT_TRUE(first.encrypted.empty());
    // PSP/SAVEDATA is rebuilt below the stamped folder, as on a memory stick. The content pack,
    // the sub-folder and the linked icon are absent.
    EXPECT_EQ(tree(first.folder),
              (std::set<std::string>{"PSP", "PSP/SAVEDATA", "PSP/SAVEDATA/ZKXQ40271P0000",
                                     "PSP/SAVEDATA/ZKXQ40271P0000/DATA.BIN", "PSP/SAVEDATA/ZKXQ40271P0000/PARAM.SFO",
                                     "PSP/SAVEDATA/ZKXQ40271P0003", "PSP/SAVEDATA/ZKXQ40271P0003/DATA.BIN",
                                     "PSP/SAVEDATA/ZKXQ40271P0003/PARAM.SFO"}));
    // The same time stamp gives the same name, so a second export gets the suffix -2 and does not
    // mix with the first.
    const sd::ExportResult second = sd::export_saves(ms0, out, when);
    EXPECT_EQ(second.folder, out / "Glidewake Skelda Native saves 2026-09-19_19-05-12-2");
    EXPECT_TRUE(second.complete);
}

TEST_F(SaveTransfer, ExportEncryptsPlainSavesForAPsp) {
    savedata_test::ScopedKeys keys;
    const sd::Block key = savedata_test::random_block();
    // Encrypting on export needs the game's key besides the console keys, so it is made known
    // before the export.
    sd::remember_game_key("ZKXQ40271", key);
    make_plain_save(saves / "ZKXQ40271P0000", "ZKXQ40271P0000", Bytes(40, 7));
    write_bytes(saves / "ZKXQ40271P0000" / "ICON0.PNG", {0x89, 'P', 'N', 'G'});
    // This save is stored encrypted already, without a game key. Its PARAM.SFO is kept to show
    // that the export copies it byte for byte.
    const fs::path mode1 = write_store_save(ms0, "P0001", Bytes(30, 8), std::nullopt);
    const Bytes mode1_sfo = read_bytes(mode1 / "PARAM.SFO");
    const fs::path out = folder.path() / "out";
    fs::create_directories(out);
    const sd::ExportResult result = sd::export_saves(ms0, out, when);
    EXPECT_TRUE(result.complete) << result.error;
    EXPECT_EQ(result.error, "");
    // Lists only the saves that the export itself encrypted, so P0001 is not in it.
    EXPECT_EQ(result.encrypted, std::vector<std::string>{"ZKXQ40271P0000"});
    const fs::path copy = result.folder / "PSP" / "SAVEDATA" / "ZKXQ40271P0000";
    const auto sfo = sd::ParamSfo::parse(read_bytes(copy / "PARAM.SFO"));
    ASSERT_TRUE(sfo);
    // 0x41 marks a save encrypted with the game's key; the source save was plain.
    EXPECT_EQ((*sfo->binary("SAVEDATA_PARAMS"))[0], 0x41);
    EXPECT_EQ(read_bytes(copy / "ICON0.PNG"), (Bytes{0x89, 'P', 'N', 'G'}));
    // It reads back as the same save with the game's key.
    EXPECT_EQ(sd::check_save_folder(copy, key).problem, "");
    EXPECT_EQ(read_bytes(result.folder / "PSP" / "SAVEDATA" / "ZKXQ40271P0001" / "PARAM.SFO"), mode1_sfo);
    // The rewrite leaves nothing of its own behind.
    EXPECT_EQ(tree(result.folder / "PSP" / "SAVEDATA"),
              (std::set<std::string>{"ZKXQ40271P0000", "ZKXQ40271P0000/DATA.BIN", "ZKXQ40271P0000/ICON0.PNG",
                                     "ZKXQ40271P0000/PARAM.SFO", "ZKXQ40271P0001", "ZKXQ40271P0001/DATA.BIN",
                                     "ZKXQ40271P0001/PARAM.SFO"}));
}

TEST_F(SaveTransfer, BackUpIntoAFolder) {
    const fs::path dest = folder.path() / "backups";
    EXPECT_EQ(sd::back_up_saves(ms0, dest, false).error, "There is no save to back up yet.");
    make_plain_save(saves / "ZKXQ40271P0000", "ZKXQ40271P0000", {1});
    make_plain_save(saves / "ZKXQ40271P0001", "ZKXQ40271P0001", {2});
    write_bytes(saves / "ZKXQ40271P0001" / "sub" / "x", {1});
    EXPECT_EQ(sd::saves_to_back_up(ms0), (std::vector<std::string>{"ZKXQ40271P0000", "ZKXQ40271P0001"}));

    const sd::BackupResult first = sd::back_up_saves(ms0, dest, false);
    EXPECT_TRUE(first.complete) << first.error;
    EXPECT_EQ(first.folder, dest);
    EXPECT_EQ(first.backed_up, (std::vector<std::string>{"ZKXQ40271P0000", "ZKXQ40271P0001"}));
    // Sub-folders are left out of backups, as they are in an export.
    EXPECT_EQ(tree(dest / "ZKXQ40271P0001"), (std::set<std::string>{"DATA.BIN", "PARAM.SFO"}));

    EXPECT_EQ(sd::backup_conflicts(ms0, dest), (std::vector<std::string>{"ZKXQ40271P0000", "ZKXQ40271P0001"}));
    // Makes the current save differ from its backup, so the checks below can tell whether the
    // refused run wrote anything.
    write_bytes(saves / "ZKXQ40271P0000" / "DATA.BIN", {5, 5});
    const sd::BackupResult refused = sd::back_up_saves(ms0, dest, false);
    EXPECT_EQ(refused.error, "An earlier backup is in the way.");
    EXPECT_EQ(read_bytes(dest / "ZKXQ40271P0000" / "DATA.BIN"), Bytes{1});
    // A file found only in the earlier backup: replacing must swap the whole folder, since copying
    // over it would leave this file among the new ones.
    write_bytes(dest / "ZKXQ40271P0000" / "stale.bin", {0});
    const sd::BackupResult replaced = sd::back_up_saves(ms0, dest, true);
    EXPECT_TRUE(replaced.complete) << replaced.error;
    EXPECT_EQ(read_bytes(dest / "ZKXQ40271P0000" / "DATA.BIN"), (Bytes{5, 5}));
    EXPECT_FALSE(fs::exists(dest / "ZKXQ40271P0000" / "stale.bin"));
    // The hidden name under which the new copy is put together; it must not remain after success.
    EXPECT_FALSE(fs::exists(dest / ".ZKXQ40271P0000.partial"));

    // Into the memory stick's own folder: refused either way, nothing touched.
    const std::set<std::string> before = tree(ms0);
    // Every save here is its own conflict. Without leave to replace, the ordinary refusal applies;
    // with it, a separate check must step in, or clearing the old backup would delete the save
    // being copied.
    EXPECT_EQ(sd::back_up_saves(ms0, saves, false).error, "An earlier backup is in the way.");
    EXPECT_EQ(sd::back_up_saves(ms0, saves, true).error, "The backup would replace the save itself.");
    EXPECT_EQ(tree(ms0), before);
}

TEST_F(SaveTransfer, ContentPacks) {
    // An empty path still gives the full list, with no pack marked as installed.
    const std::vector<sd::ContentPack> none = sd::content_packs("");
    ASSERT_EQ(none.size(), 12u);
    EXPECT_EQ(none[0].name, "ZKXQ40271DAZURE");
    EXPECT_EQ(none[0].label, "Azure Skies glider pack");
    for (const sd::ContentPack& pack : none)
        EXPECT_FALSE(pack.installed) << pack.name;
    make_plain_save(saves / "ZKXQ40271DEMBER", "ZKXQ40271DEMBER");
    // The list keeps its length and order whatever is installed, so the new pack shows up at index
    // 1 and index 0 stays as it was.
    const std::vector<sd::ContentPack> packs = sd::content_packs(ms0);
    ASSERT_EQ(packs.size(), 12u);
    EXPECT_FALSE(packs[0].installed);
    EXPECT_TRUE(packs[1].installed);
}

TEST_F(SaveTransfer, CopyErrors) {
    std::string error;
    EXPECT_FALSE(sd::copy_folder_files(folder.path() / "missing", folder.path() / "target", error));
    // Only the start is compared, because the rest is the system's own wording of the error.
    EXPECT_THAT(error, StartsWith("cannot read " + (folder.path() / "missing").string() + ": "));
    write_bytes(folder.path() / "file", {1});
    // The source is readable this time, but a folder cannot be made below a regular file, so
    // creating the target fails.
    EXPECT_FALSE(sd::copy_folder_files(folder.path(), folder.path() / "file" / "target", error));
    EXPECT_THAT(error, StartsWith("cannot create " + (folder.path() / "file" / "target").string() + ": "));
    // A file of the same name is overwritten, its last-write time kept.
    const fs::path source = folder.path() / "source";
    write_bytes(source / "A", {1, 2});
    // Thirty hours back is far enough from now that a copy stamped with the current time could not
    // match by chance.
    const auto written = fs::file_time_type::clock::now() - std::chrono::hours(30);
    fs::last_write_time(source / "A", written);
    write_bytes(folder.path() / "target" / "A", {9});
    ASSERT_TRUE(sd::copy_folder_files(source, folder.path() / "target", error)) << error;
    // Two bytes replace the single 9, so the old content is gone and not merely written over in
    // part.
    EXPECT_EQ(read_bytes(folder.path() / "target" / "A"), (Bytes{1, 2}));
    EXPECT_EQ(fs::last_write_time(folder.path() / "target" / "A"), written);
    EXPECT_EQ(tree(folder.path() / "target"), std::set<std::string>{"A"});
}

}  // namespace
}  // namespace outside_saves
