// The catalog over fixture folders made of the installed fonts.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "font_test_files.h"
#include "kit/fonts/font_catalog.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace halvard::fonts;
namespace fs = std::filesystem;

// Builds folders of real and altered fonts, scans them and checks which faces are listed, in what
// order and under which value. scan_catalog takes a list of folders and returns the sorted result;
// scan_font_folder handles a single folder, appending to a list and a set of names that the caller
// owns. The later tests cover the folder list, the parsing of a stored value, and the background
// scan, whose result is polled through a completeness flag.
std::vector<CatalogEntry> scan(const std::vector<CatalogFolder>& folders) { return scan_catalog(folders); }

std::vector<std::string> names(const std::vector<CatalogEntry>& entries) {
    std::vector<std::string> out;
    for (const CatalogEntry& e : entries) out.push_back(e.name);
    return out;
}

TEST(FontCatalog, OneEntryPerFullNameAndTheUserFolderWins) {
    test_support::TempFolder folder;
    const fs::path user = folder.path() / "user";
    const fs::path system = folder.path() / "system";
    fs::create_directories(user);
    fs::create_directories(system / "deep" / "er");
    // Two levels down and with its extension in capitals, this file must still be found. It has
    // the same full name as the user's copy.ttf, so one of the two has to give way although the
    // file names differ.
    fs::copy_file(font_test::dejavu_sans, system / "deep" / "er" / "DejaVuSans.TTF");
    fs::copy_file(font_test::dejavu_sans, user / "copy.ttf");
    fs::copy_file(font_test::dejavu_bold, system / "Bold.ttf");
    fs::copy_file(font_test::microhei, system / "hei.ttc");

    const std::vector<CatalogEntry> entries = scan({{user.string(), true}, {system.string(), false}});
    // Five faces are found, two of them in hei.ttc, and the repeated DejaVu Sans leaves four.
    ASSERT_EQ(entries.size(), 4u) << testing::PrintToString(names(entries));
    // User first; then Japanese; then by name.
    EXPECT_EQ(entries[0].name, "DejaVu Sans");
    EXPECT_TRUE(entries[0].user);
    EXPECT_EQ(entries[0].path, (user / "copy.ttf").string());
    // The first face of a file is stored as the bare path; a later one gets "#" and its index.
    EXPECT_EQ(entries[0].value, entries[0].path);
    EXPECT_TRUE(entries[1].japanese);
    EXPECT_TRUE(entries[2].japanese);
    EXPECT_EQ(entries[1].path, (system / "hei.ttc").string());
    // The two faces are sorted by name, so either may come first. Their indices are 0 and 1, which
    // the sum checks without fixing the order.
    EXPECT_EQ(entries[1].index + entries[2].index, 1);
    const CatalogEntry& second = entries[1].index == 1 ? entries[1] : entries[2];
    EXPECT_EQ(second.value, (system / "hei.ttc").string() + "#1");
    EXPECT_LT(entries[1].name, entries[2].name);
    EXPECT_EQ(entries[3].name, "DejaVu Sans Bold");
    EXPECT_FALSE(entries[3].japanese);
}

TEST(FontCatalog, ARepeatedNameInACollectionKeepsTheFirstFace) {
    test_support::TempFolder folder;
    const std::vector<uint8_t> sans = font_test::read_file(font_test::dejavu_sans);
    const std::vector<uint8_t> bold = font_test::read_file(font_test::dejavu_bold);
    const fs::path file = folder.path() / "three.ttc";
    // The second face repeats the name of the first and is left out. The third keeps its index 2
    // within the file instead of moving up to 1, as the index has to select the right face later.
    font_test::write_file(file, font_test::make_collection({sans, sans, bold}));

    std::vector<CatalogEntry> entries;
    std::set<std::string> seen;
    scan_font_folder(folder.path().string(), false, entries, seen);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].value, file.string());
    EXPECT_EQ(entries[0].index, 0);
    EXPECT_EQ(entries[1].value, file.string() + "#2");
    EXPECT_EQ(entries[1].index, 2);
    EXPECT_EQ(entries[1].name, "DejaVu Sans Bold");
}

TEST(FontCatalog, StyleNamesAndMissingCharactersDecideWhatIsListed) {
    test_support::TempFolder folder;
    const fs::path user = folder.path() / "user";
    const fs::path system = folder.path() / "system";
    const std::vector<uint8_t> sans = font_test::read_file(font_test::dejavu_sans);
    const std::vector<uint8_t> bold = font_test::read_file(font_test::dejavu_bold);
    // Both folders get the same files, so neither the "LastResort" face nor the name with a
    // leading dot may be listed from the user folder or the system folder.
    for (const fs::path& dir : {user, system}) {
        fs::create_directories(dir);
        fs::copy_file(font_test::dejavu_oblique, dir / "oblique.ttf");
        font_test::write_file(dir / "last.ttf", font_test::rename_face(sans, "LastResort"));
        font_test::write_file(dir / "dot.otf", font_test::rename_face(bold, ".Hidden"));
    }
    // No "~": the face is not listed anywhere.
    font_test::write_file(system / "tilde.ttf", font_test::unmap_character(bold, '~'));
    // Not fonts by their extension, or not fonts at all.
    fs::copy_file(font_test::dejavu_bold, system / "bold.ttf.bak");
    // An empty file, then one that starts like a collection but holds no font. Both must be passed
    // over without ending the scan.
    font_test::write_file(system / "zero.ttf", {});
    font_test::write_file(system / "junk.ttc", {'t', 't', 'c', 'f', 0, 1, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF});
    // Opening a FIFO for reading normally blocks until a writer appears, so a scan that tried it
    // would hang here.
    ASSERT_EQ(mkfifo((system / "fifo.ttf").c_str(), 0600), 0);
    // The two links point at each other and lead to no file. The folder link below leads back to
    // its own parent and would repeat without end if it were followed blindly.
    fs::create_symlink(system / "a.ttf", system / "b.ttf");
    fs::create_symlink(system / "b.ttf", system / "a.ttf");
    fs::create_directory_symlink(system, system / "loop");

    // A name with a control byte and "##" is kept as it stands.
    font_test::write_file(user / "odd.ttf", font_test::rename_face(sans, "Odd\x01##Name"));

    const std::vector<CatalogEntry> entries = scan({{user.string(), true}, {system.string(), false}});
    // What remains is the oblique face, listed once from the user folder, and the oddly named one.
    // "DejaVu Sans Bold" is absent, so the .bak copy was not read.
    ASSERT_EQ(entries.size(), 2u) << testing::PrintToString(names(entries));
    EXPECT_EQ(entries[0].name, "DejaVu Sans Oblique");
    EXPECT_TRUE(entries[0].user);
    EXPECT_EQ(entries[1].name, "Odd\x01##Name");
}

TEST(FontCatalog, StopsAtTheEntryLimitAndSkipsWhatIsNoFolder) {
    test_support::TempFolder folder;
    const fs::path root = folder.path();
    const std::vector<uint8_t> sans = font_test::read_file(font_test::dejavu_sans);
    // Each face gets a name of its own, so that the limit alone can reduce the count.
    for (int i = 0; i < 8; ++i)
        font_test::write_file(root / "many" / ("f" + std::to_string(i) + ".ttf"),
                              font_test::rename_face(sans, "Face " + std::to_string(i)));
    std::vector<CatalogEntry> entries;
    std::set<std::string> seen;
    scan_font_folder((root / "many").string(), false, entries, seen, 5);
    EXPECT_EQ(entries.size(), 5u);
    entries.clear();
    // The names have to be cleared along with the entries, or the faces found by the first scan
    // would be taken for repeats.
    seen.clear();
    scan_font_folder((root / "many").string(), false, entries, seen);
    EXPECT_EQ(entries.size(), 8u);

    entries.clear();
    // A missing folder, a plain file and an empty path each add nothing.
    scan_font_folder((root / "missing").string(), false, entries, seen);
    scan_font_folder((root / "many" / "f0.ttf").string(), false, entries, seen);
    scan_font_folder("", false, entries, seen);
    EXPECT_TRUE(entries.empty());
}

TEST(FontCatalog, FoldersPutTheUserFirstAndNeedHomeForTheTilde) {
    const std::vector<CatalogFolder> with_home = catalog_folders("/data/fonts", "/home/pilot");
    ASSERT_EQ(with_home.size(), 3u);
    EXPECT_EQ(with_home[0].folder, "/data/fonts");
    EXPECT_TRUE(with_home[0].user);
    EXPECT_EQ(with_home[1].folder, "/usr/share/fonts");
    EXPECT_EQ(with_home[2].folder, "/home/pilot/.local/share/fonts");
    EXPECT_FALSE(with_home[2].user);

    // An empty data folder and a null home each leave out their entry; the system folder stays.
    const std::vector<CatalogFolder> without = catalog_folders("", nullptr);
    ASSERT_EQ(without.size(), 1u);
    EXPECT_EQ(without[0].folder, "/usr/share/fonts");
}

TEST(FontCatalog, ParsesSettingValues) {
    struct Case {
        const char* value;
        const char* path;
        int32_t index;
    };
    // Only the last "#" counts, and only when nothing but digits follow it: "#3" is cut off, while
    // "#2x", "#" and "#-1" stay part of the path. A number too large for the index is held at
    // INT32_MAX, and the path is still cut.
    const Case cases[] = {
        {"/f/a.ttc", "/f/a.ttc", 0},       {"/f/a.ttc#2", "/f/a.ttc", 2},  {"/f/a#1.ttc#3", "/f/a#1.ttc", 3},
        {"/f/a.ttc#2x", "/f/a.ttc#2x", 0}, {"/f/a.ttc#", "/f/a.ttc#", 0}, {"#7", "", 7},
        {"", "", 0},                       {"/f/a.ttc#-1", "/f/a.ttc#-1", 0},
        {"/f/a.ttc#99999999999999999999", "/f/a.ttc", INT32_MAX},
    };
    for (const Case& c : cases) {
        // Both start with values that no row expects, so a result left unset is noticed.
        std::string path = "old";
        int32_t index = 99;
        parse_value(c.value, path, index);
        EXPECT_EQ(path, c.path) << c.value;
        EXPECT_EQ(index, c.index) << c.value;
    }
}

TEST(FontCatalog, StartingTwiceRunsOneScanAndPublishesOnce) {
    CatalogState state;
    // Atomic because the count is raised in the scan body and read by the test.
    std::atomic<int> runs{0};
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    auto scan_body = [&] {
        ++runs;
        // Published before finished is set, so the list is in place once the wait below returns.
        state.publish({CatalogEntry{"v", "n", "p", 0, false, false}});
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        done.notify_all();
    };
    // Starts as true, so the check shows that list itself reports the scan as incomplete.
    bool complete = true;
    EXPECT_TRUE(state.list(complete).empty());
    EXPECT_FALSE(complete);
    state.start(scan_body);
    state.start(scan_body);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a scan that ended before the wait began, and the time limit turns a
        // scan that does not end into a failure instead of a hang.
        ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return finished; }));
    }
    // Gives a second run, if one had been started, time to show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(state.list(complete).size(), 1u);
    EXPECT_TRUE(complete);
}

TEST(FontCatalog, TheProcessScanCompletesWithTheInstalledFonts) {
    test_support::TempFolder data;
    // Set before the catalog starts, so that the scan sees the temporary folder.
    test_support::ScopedEnv data_dir("SKELDA_DATA_DIR", data.path().c_str());
    start_catalog();
    start_catalog();
    bool complete = false;
    std::vector<CatalogEntry> entries;
    // Polls for up to 600 × 50 ms = 30 seconds, since the scan runs in the background.
    for (int i = 0; i < 600 && !complete; ++i) {
        entries = catalog(complete);
        if (!complete) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(complete);
    bool sans = false;
    for (const CatalogEntry& e : entries) sans = sans || e.name == "DejaVu Sans";
    EXPECT_TRUE(sans);
    // User entries sort first and Japanese ones next, so this needs at least one of either among
    // the installed fonts.
    EXPECT_TRUE(entries.front().japanese || entries.front().user);
}

}  // namespace
