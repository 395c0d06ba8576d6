// The copy into a staging folder, the install with its backup, and the clean-ups, over
// temporary textures roots.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <sys/stat.h>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "kit/gpu/texture_pack/texture_pack_import.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using halvard::gpu::TexturePackCheck;
using halvard::gpu::TexturePackCopy;

// Builds small folders under a temporary directory, runs the copy, install and discard steps on
// them, and compares the files left behind with the expected names and contents. A copy goes from
// a check naming the pack, through start, which hands the work to a thread, to join; state, error,
// staging and the captured output are then examined. The fixture pins the clock, so staging names
// are known in advance and a second copy in one test meets the name the first one left. Install
// and discard are free functions and take hand-made staging folders, so their tests need no copy
// first.
const std::string kId = "ZKXQ40271";

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// next step sees its full contents.
void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that is missing or cannot be opened reads as an empty string, so comparing with non-empty
// text also proves that the file exists.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A fixed local time, so the stamps are known without sleeping.
std::chrono::system_clock::time_point fixed_time() {
    // Months count from zero, so 4 is May, and tm_isdst of -1 leaves daylight saving to mktime,
    // which keeps the hour at 17 in whatever zone the test runs. The 250 microseconds added at the
    // end must not show in the stamp, 2024-05-01_17-03-09.
    std::tm local{};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 4;
    local.tm_mday = 1;
    local.tm_hour = 17;
    local.tm_min = 3;
    local.tm_sec = 9;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::microseconds(250);
}

// Folder and pack are the same path here; the other fields keep their defaults.
TexturePackCheck check_of(const fs::path& pack) {
    TexturePackCheck check;
    check.folder = check.pack = pack;
    return check;
}

// Capturing begins before start and ends after join, so lines printed by either the caller or the
// copy thread are included. The same copy object may be passed again once this returns.
std::string run_to_end(TexturePackCopy& copy, const TexturePackCheck& check, const fs::path& root) {
    testing::internal::CaptureStdout();
    copy.start(check, root);
    copy.join();
    return testing::internal::GetCapturedStdout();
}

class PackImport : public ::testing::Test {
protected:
    // Declared first because root and pack are initialised from it; members are set up in
    // declaration order.
    test_support::TempFolder temp;
    fs::path root = temp.path() / "textures";
    fs::path pack = temp.path() / "download" / "pack";
    TexturePackCopy copy;

    void SetUp() override {
        fs::create_directories(root);
        // Without the fixed clock the staging name would change from second to second and the
        // exact paths below could not be written down.
        copy.clock = fixed_time;
    }
};

TEST_F(PackImport, CopiesThePackIntoAStagingFolderAndReportsTheSize) {
    for (const char* name : {"a.png", "b.png", "sub/c.png"}) put(pack / name, std::string(1000000, 'p'));
    // Neither this file nor the dot folder may be copied, and they must stay out of the totals
    // too: files_total is 3 and the bytes are 3 x 1000000 = 3000000, printed as 3 MB.
    put(pack / "Thumbs.db", "x");
    put(pack / ".hidden" / "x.png", "x");
    const std::string out = run_to_end(copy, check_of(pack), root);
    const fs::path staging = root / ".incomplete-2024-05-01_17-03-09";
    EXPECT_EQ(copy.staging, staging);
    EXPECT_EQ(out, "[texpack] copied 3 files (3 MB) to " + staging.string() + "\n");
    EXPECT_EQ(copy.state.load(), TexturePackCopy::State::copied);
    EXPECT_EQ(copy.error(), "");
    const auto progress = copy.progress();
    EXPECT_EQ(progress.files_done, 3u);
    EXPECT_EQ(progress.files_total, 3u);
    EXPECT_EQ(progress.bytes_done, 3000000u);
    // The last name stays in place after the copy ends. Expecting sub/c.png here relies on the
    // files being taken in the order a.png, b.png, sub/c.png, with names relative to the pack.
    EXPECT_EQ(progress.current, "sub/c.png");
    EXPECT_EQ(read(staging / "sub" / "c.png"), std::string(1000000, 'p'));
    EXPECT_FALSE(fs::exists(staging / "Thumbs.db"));
    EXPECT_FALSE(fs::exists(staging / ".hidden"));

    // An empty pack ends copied with nothing in it.
    const fs::path empty = temp.path() / "empty";
    fs::create_directories(empty);
    const std::string second = run_to_end(copy, check_of(empty), root);
    // The first staging folder, never installed, counts as an unfinished copy now.
    EXPECT_EQ(copy.staging, staging);
    // The removal is reported before the copy, and since the old folder went first, the same stamp
    // is used again without a suffix.
    EXPECT_EQ(second, "[texpack] removed an unfinished copy, " + staging.string() + "\n[texpack] copied 0 files (0 MB) to " +
                          staging.string() + "\n");
    EXPECT_TRUE(fs::is_empty(staging));
}

TEST_F(PackImport, CancelDuringTheFirstFileFinishesItAndRemovesTheStaging) {
    // Forty files of 4 MiB make 160 MiB, enough work that the cancel should arrive before the end.
    // Numbering from 100 to 139 keeps the names equally long.
    for (int i = 0; i < 40; ++i) put(pack / ("f" + std::to_string(100 + i) + ".png"), std::string(4 << 20, 'c'));
    testing::internal::CaptureStdout();
    copy.start(check_of(pack), root);
    // Cancel as soon as the first file is under way (or, on a fast machine, just after).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Leaves on whichever comes first: a file is named, the state is no longer copying, or 20
    // seconds pass. The deadline keeps a copy that never reports a file from hanging the loop.
    while (copy.progress().current.empty() && copy.state == TexturePackCopy::State::copying &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    copy.cancel = true;
    copy.join();
    const std::string out = testing::internal::GetCapturedStdout();
    // The whole output is compared, so a cancelled copy must print neither a copied line nor a
    // removal line.
    EXPECT_EQ(out, "[texpack] copy cancelled\n");
    EXPECT_EQ(copy.state.load(), TexturePackCopy::State::cancelled);
    EXPECT_EQ(copy.error(), "");
    // The file under way when the cancel arrives is finished, hence at least 1; fewer than 40
    // shows that the rest were not taken.
    EXPECT_GE(copy.progress().files_done, 1u);
    EXPECT_LT(copy.progress().files_done, 40u);
    // The staging member still holds the path after the folder has been removed.
    EXPECT_FALSE(fs::exists(copy.staging));
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(PackImport, StartRemovesUnfinishedCopiesButNeverFollowsALink) {
    put(pack / "a.png", "a");
    // This is the very name the fixed clock gives the new copy, so the test also shows that
    // clean-up happens before a name is chosen.
    const fs::path old = root / ".incomplete-2024-05-01_17-03-09";
    put(old / "half.png", "half");
    // A link inside the unfinished copy, and a link of such a name, both to a folder that must stay.
    const fs::path precious = temp.path() / "precious";
    put(precious / "keep.png", "keep");
    // Removing the old folder must delete this link itself; following it would empty the precious
    // folder.
    fs::create_directory_symlink(precious, old / "inner_link");
    fs::create_directory_symlink(precious, root / ".incomplete-link");
    // The prefix alone is not enough to be removed: a plain file with such a name stays.
    put(root / ".incomplete-file", "plain");
    const std::string out = run_to_end(copy, check_of(pack), root);
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test; the line about the finished copy follows it.
    EXPECT_EQ(out.rfind("[texpack] removed an unfinished copy, " + old.string() + "\n", 0), 0u) << out;
    EXPECT_EQ(read(precious / "keep.png"), "keep");
    EXPECT_TRUE(fs::is_symlink(root / ".incomplete-link"));
    EXPECT_EQ(read(root / ".incomplete-file"), "plain");
    // The removed name was free again for this copy.
    EXPECT_EQ(copy.staging, old);
    EXPECT_EQ(read(old / "a.png"), "a");

    // Discarding applies the same rule to a path given directly: a link is left alone, and so is
    // its target.
    halvard::gpu::discard_staged_texture_pack(root / ".incomplete-link");
    EXPECT_EQ(read(precious / "keep.png"), "keep");
    EXPECT_TRUE(fs::is_symlink(root / ".incomplete-link"));
}

TEST_F(PackImport, ANonFolderInTheWayGivesTheNextName) {
    put(pack / "a.png", "a");
    // A plain file is not cleaned up, so the stamp stays taken and the copy moves on to the name
    // ending in -2.
    put(root / ".incomplete-2024-05-01_17-03-09", "in the way");
    run_to_end(copy, check_of(pack), root);
    EXPECT_EQ(copy.staging, root / ".incomplete-2024-05-01_17-03-09-2");
    EXPECT_EQ(copy.state.load(), TexturePackCopy::State::copied);
    EXPECT_EQ(read(root / ".incomplete-2024-05-01_17-03-09"), "in the way");
}

TEST_F(PackImport, AThreadThatCannotStartEndsFailedAndCreatesNothing) {
    put(pack / "a.png", "a");
    // Throws what the std::thread constructor throws when the system has no thread to give; start
    // must catch it and turn it into the failed state.
    copy.launch = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    copy.start(check_of(pack), root);
    EXPECT_EQ(copy.state.load(), TexturePackCopy::State::failed);
    EXPECT_EQ(copy.error(), "cannot start the copy: " +
                                std::make_error_code(std::errc::resource_unavailable_try_again).message());
    // The root stays empty, so a failed launch leaves no staging folder behind.
    EXPECT_TRUE(fs::is_empty(root));
    // Joining must also be harmless when no thread was ever started.
    copy.join();
}

TEST_F(PackImport, TheCopyListsThePackAsItIsNowAndAFolderThatCannotBeListedFails) {
    put(pack / "a.png", "a");
    // Listed, then turned into a FIFO before the copy takes it.
    TexturePackCheck check = check_of(pack);
    // The launch hook runs inside start, after the check was made but before the thread begins,
    // which makes it the place to change the pack unseen. It stays set for the second copy below
    // and changes the pack again, which does not matter there because that copy reads another
    // folder.
    copy.launch = [&](std::function<void()> body) {
        fs::remove(pack / "a.png");
        ::mkfifo((pack / "a.png").c_str(), 0644);
        put(pack / "b.png", "b");
        return std::thread(std::move(body));
    };
    // The listing runs on the thread, so the FIFO is not listed: the copy takes only b.png.
    run_to_end(copy, check, root);
    EXPECT_EQ(copy.state.load(), TexturePackCopy::State::copied);
    EXPECT_FALSE(fs::exists(copy.staging / "a.png"));
    EXPECT_EQ(read(copy.staging / "b.png"), "b");

    // A pack folder that does not exist cannot be listed.
    const std::string out = run_to_end(copy, check_of(temp.path() / "absent"), root);
    EXPECT_EQ(copy.state.load(), TexturePackCopy::State::failed);
    EXPECT_EQ(copy.error().rfind("cannot read " + (temp.path() / "absent").string() + ": ", 0), 0u) << copy.error();
    // The leading newline holds because an earlier line reports the removal of the first copy's
    // staging folder.
    EXPECT_NE(out.find("\n[texpack] copy failed: " + copy.error() + "\n"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(copy.staging));
}

TEST_F(PackImport, InstallKeepsTheReplacedPackInADatedBackup) {
    const auto when = fixed_time();
    const fs::path stamp = root / ".backup" / "2024-05-01_17-03-09";
    // Starts with a value so that finding it empty later proves the install cleared it.
    fs::path replaced = "stale";
    std::string error;

    // No pack yet: no backup.
    put(root / ".incomplete-a" / "one.png", "1");
    const fs::path backup1 = halvard::gpu::texture_pack_backup_directory(root, when);
    EXPECT_EQ(backup1, stamp);
    ASSERT_TRUE(halvard::gpu::install_staged_texture_pack(root / ".incomplete-a", root, kId, backup1, replaced, error))
        << error;
    EXPECT_TRUE(replaced.empty());
    // Asking for a backup directory only picks a name; the folder is not there after an install
    // that replaced nothing.
    EXPECT_FALSE(fs::exists(root / ".backup"));
    EXPECT_EQ(read(root / kId / "one.png"), "1");

    // A pack installed: it moves to the backup.
    put(root / ".incomplete-b" / "two.png", "2");
    ASSERT_TRUE(halvard::gpu::install_staged_texture_pack(root / ".incomplete-b", root, kId,
                                                          halvard::gpu::texture_pack_backup_directory(root, when),
                                                          replaced, error))
        << error;
    // The path handed back is the moved pack itself, not the dated folder around it.
    EXPECT_EQ(replaced, stamp / kId);
    EXPECT_EQ(read(stamp / kId / "one.png"), "1");
    EXPECT_EQ(read(root / kId / "two.png"), "2");
    EXPECT_FALSE(fs::exists(root / ".incomplete-b"));

    // Same second again: the next backup name.
    put(root / ".incomplete-c" / "three.png", "3");
    const fs::path backup2 = halvard::gpu::texture_pack_backup_directory(root, when);
    EXPECT_EQ(backup2, root / ".backup" / "2024-05-01_17-03-09-2");
    ASSERT_TRUE(halvard::gpu::install_staged_texture_pack(root / ".incomplete-c", root, kId, backup2, replaced, error));
    EXPECT_EQ(read(backup2 / kId / "two.png"), "2");

    // A link named like the disc id moves as a link.
    fs::remove_all(root / kId);
    const fs::path elsewhere = temp.path() / "elsewhere";
    put(elsewhere / "x.png", "x");
    fs::create_directory_symlink(elsewhere, root / kId);
    put(root / ".incomplete-d" / "four.png", "4");
    const fs::path backup3 = halvard::gpu::texture_pack_backup_directory(root, when);
    ASSERT_TRUE(halvard::gpu::install_staged_texture_pack(root / ".incomplete-d", root, kId, backup3, replaced, error));
    EXPECT_TRUE(fs::is_symlink(backup3 / kId));
    EXPECT_EQ(fs::read_symlink(backup3 / kId), elsewhere);
    EXPECT_EQ(read(elsewhere / "x.png"), "x");
    // symlink_status does not follow links, so this proves a real folder now stands where the link
    // was.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / kId)));

    // A staged folder that is gone: nothing moves and the installed pack stays.
    EXPECT_FALSE(halvard::gpu::install_staged_texture_pack(root / ".incomplete-gone", root, kId,
                                                           halvard::gpu::texture_pack_backup_directory(root, when),
                                                           replaced, error));
    EXPECT_EQ(error.rfind("cannot move the installed pack to ", 0), 0u) << error;
    // After the failure the installed pack is still at its usual place with its contents.
    EXPECT_EQ(read(root / kId / "four.png"), "4");
}

TEST_F(PackImport, DiscardRemovesOnlyStagingFolders) {
    put(root / kId / "p.png", "p");
    // Neither the root nor an installed pack has a name starting with .incomplete-, so both calls
    // must do nothing; otherwise a wrong path could wipe the user's textures.
    halvard::gpu::discard_staged_texture_pack(root);
    halvard::gpu::discard_staged_texture_pack(root / kId);
    EXPECT_EQ(read(root / kId / "p.png"), "p");
    put(root / ".incomplete-x" / "q.png", "q");
    halvard::gpu::discard_staged_texture_pack(root / ".incomplete-x");
    EXPECT_FALSE(fs::exists(root / ".incomplete-x"));
}

}  // namespace
