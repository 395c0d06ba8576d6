// The save writer against what else the disk holds: entries that are no save at the save
// folder's name or inside the old save, a full disk, an overlay whose lower layer holds the
// saves, and the old save's removal around an exit.

#include <gmock/gmock.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/mount.h>
#include <sys/sysmacros.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "kit/savedata/old_save_removal.h"
#include "kit/savedata/save_store.h"
#include "kit/savedata/save_transfer.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace sd = halvard::savedata;
using Bytes = std::vector<uint8_t>;
using testing::HasSubstr;

// The stream is a temporary, so it is flushed and closed by the end of the statement and the next
// call on the path sees all the bytes. An existing file is emptied first.
void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
}

// The hidden folders a write uses beside its save.
std::set<std::string> hidden_entries(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    // The error_code overloads keep a folder that is not there from throwing: the iterator becomes
    // the end one and the set comes back empty.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.front() == '.')
            names.insert(name);
    }
    return names;
}

// Gives each test a memory stick tree in a temporary folder of its own. saves() and save_dir() are
// worked out from ms0 at every call, so a test that points ms0 at a mounted folder moves all the
// helpers there with it.
class SaveWriter : public ::testing::Test {
public:
    SaveWriter() {
        ms0 = folder.path() / "ms0";
        fs::create_directories(ms0 / "PSP" / "SAVEDATA");
        // The first two strings joined make the folder name that save_dir() spells out,
        // ZKXQ40271P0000.
        files = {"ZKXQ40271", "P0000", "DATA.BIN", std::nullopt, false};
        contents.title = "Glidewake Skelda";
        contents.savedata_title = "Profile 1";
    }

    fs::path saves() const { return ms0 / "PSP" / "SAVEDATA"; }
    fs::path save_dir() const { return saves() / "ZKXQ40271P0000"; }
    // Replaces just the data and keeps the titles, so two writes in one test differ by their bytes
    // alone.
    bool write(const Bytes& data, std::string& error) {
        contents.data = data;
        return sd::write_save(ms0, files, contents, error);
    }
    Bytes loaded() const { return sd::load_save(ms0, files).contents.data; }

    test_support::TempFolder folder;
    fs::path ms0;
    sd::SaveFiles files;
    sd::SaveContents contents;
};

// A socket bound at path, closed at once: the name stays.
bool make_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.string().size() >= sizeof address.sun_path)
        return false;
    // The length check above counts the terminating null: a path as long as sun_path is turned
    // down, so the copy stays inside the array.
    std::strcpy(address.sun_path, path.c_str());
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

TEST_F(SaveWriter, WhatIsNoFolderAtTheSavesNameIsLeftWhereItIs) {
    // kind is the wording the refusal must use, and type is what must still stand at the name
    // after the refused write.
    const struct {
        const char* kind;
        fs::file_type type;
        std::function<bool(const fs::path&)> make;
    } cases[] = {
        {"a file", fs::file_type::regular,
         [](const fs::path& p) {
             write_file(p, {1, 2});
             return true;
         }},
        {"a FIFO", fs::file_type::fifo, [](const fs::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; }},
        // The null device's numbers; making it needs root.
        {"a device", fs::file_type::character,
         [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0; }},
        {"a socket", fs::file_type::socket, make_socket},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // Clears the entry of the case before; mkfifo, mknod and bind all fail on a name that
        // exists.
        fs::remove_all(save_dir());
        // A kind this user or system cannot make is reported and passed over, so the remaining
        // kinds are still tried.
        if (!c.make(save_dir())) {
            std::printf("not tried: %s at the save folder's name (%s)\n", c.kind, std::strerror(errno));
            continue;
        }
        std::string error;
        EXPECT_FALSE(write(Bytes(8, 1), error));
        EXPECT_EQ(error, "refused: " + save_dir().string() + " is " + c.kind + ", not a folder; it is left as it is");
        // Old saves are removed in the background. Waiting here means the two checks below see the
        // final state and not one in passing.
        sd::finish_old_save_removals();
        EXPECT_EQ(fs::symlink_status(save_dir()).type(), c.type);
        EXPECT_EQ(hidden_entries(saves()), std::set<std::string>{});
    }
}

TEST_F(SaveWriter, AnOldSaveKeepsOnlyFilesAndFoldersAndSaysWhatItLeftOut) {
    std::string error;
    // This first write makes the save that the second one replaces; the extra entries are put in
    // between the two.
    ASSERT_TRUE(write(Bytes(8, 1), error)) << error;
    fs::create_directories(save_dir() / "sub" / "deeper");
    write_file(save_dir() / "EXTRA.BIN", {4});
    write_file(save_dir() / "sub" / "deeper" / "note", {5});
    ASSERT_EQ(::mkfifo((save_dir() / "pipe").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((save_dir() / "sub" / "pipe").c_str(), 0644), 0);
    fs::create_symlink("/etc/passwd", save_dir() / "link");
    // Without root this fails and the test goes on: the line about the device is then not
    // expected.
    const bool device = ::mknod((save_dir() / "null").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
    testing::internal::CaptureStderr();
    const bool written = write(Bytes(8, 2), error);
    const std::string lines = testing::internal::GetCapturedStderr();
    // Checked after the capture has ended, because a failed ASSERT returns at once and would leave
    // standard error captured.
    ASSERT_TRUE(written) << error;
    sd::finish_old_save_removals();
    std::set<std::string> kept;
    for (const auto& entry : fs::recursive_directory_iterator(save_dir()))
        kept.insert(entry.path().lexically_relative(save_dir()).string());
    // DATA.BIN and PARAM.SFO come from the writer, the rest is carried over from the old save. The
    // pipes, the link and the device must be missing at both depths.
    EXPECT_EQ(kept, (std::set<std::string>{"DATA.BIN", "EXTRA.BIN", "PARAM.SFO", "sub", "sub/deeper",
                                           "sub/deeper/note"}));
    EXPECT_EQ(loaded(), Bytes(8, 2));
    // The quoted name is relative to the save folder, so the nested pipe is told apart from the
    // upper one: "sub/pipe" in the folder is a FIFO.
    const std::string in = " in " + save_dir().string() + " is ";
    EXPECT_THAT(lines, HasSubstr("[savedata] left out of the new save: \"pipe\"" + in + "a FIFO\n"));
    EXPECT_THAT(lines, HasSubstr("[savedata] left out of the new save: \"sub/pipe\"" + in + "a FIFO\n"));
    EXPECT_THAT(lines, HasSubstr("[savedata] left out of the new save: \"link\"" + in + "a symbolic link\n"));
    if (device)
        EXPECT_THAT(lines, HasSubstr("[savedata] left out of the new save: \"null\"" + in + "a device\n"));
    EXPECT_EQ(hidden_entries(saves()), std::set<std::string>{});
}

// A save whose old folder takes a while to remove: many files, each a link in the new save.
void fill_old_save(const fs::path& save) {
    // Each file holds its own number as its one byte, up to 199, so the values fit a uint8_t. The
    // overlay test looks for the last one, many/199.
    fs::create_directories(save / "many");
    for (int i = 0; i < 200; ++i)
        write_file(save / "many" / std::to_string(i), {static_cast<uint8_t>(i)});
}

TEST_F(SaveWriter, ExportBackupAndExitLeaveNoHiddenFolder) {
    std::string error;
    ASSERT_TRUE(write(Bytes(8, 1), error)) << error;
    fill_old_save(save_dir());
    sd::finish_old_save_removals();
    // A process that exits right after its save: the exit waits for the old save's removal.
    for (int run = 0; run < 30; ++run) {
        // The child works on a copy of the fixture, so the data it sets below does not reach the
        // parent. fork carries over the calling thread alone, which is why removals are finished
        // before the loop.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::string child_error;
            contents.data = Bytes(8, static_cast<uint8_t>(run));
            // std::exit runs the exit handlers, where the wait under test takes place, but
            // destroys no fixture, so the temporary folder stays for the parent. It also keeps the
            // child from returning into the test runner.
            std::exit(sd::write_save(ms0, files, contents, child_error) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << run;
        // The parent does not wait for removals here: once the child is reaped, its exit alone
        // must have cleared the folder.
        ASSERT_EQ(hidden_entries(saves()), std::set<std::string>{}) << "run " << run;
    }
    // An export and a backup right after a save hand over no old save, nor leave one behind.
    const fs::path out = folder.path() / "out";
    fs::create_directories(out);
    for (int run = 0; run < 10; ++run) {
        // No wait for removals follows either write in this loop, so the export and the backup
        // each start while an old save may still be on its way out.
        ASSERT_TRUE(write(Bytes(8, static_cast<uint8_t>(run)), error)) << error;
        const sd::ExportResult exported = sd::export_saves(ms0, out, int64_t{run} * 1000000);
        ASSERT_TRUE(exported.complete) << exported.error;
        EXPECT_EQ(hidden_entries(saves()), std::set<std::string>{}) << "export " << run;
        // Another write gives the backup an old save of its own to deal with; in run 3 the data
        // goes from eight threes to eight fours.
        ASSERT_TRUE(write(Bytes(8, static_cast<uint8_t>(run + 1)), error)) << error;
        const sd::BackupResult backed_up = sd::back_up_saves(ms0, folder.path() / "backup", true);
        ASSERT_TRUE(backed_up.complete) << backed_up.error;
        EXPECT_EQ(hidden_entries(saves()), std::set<std::string>{}) << "backup " << run;
        EXPECT_EQ(hidden_entries(folder.path() / "backup"), std::set<std::string>{}) << "backup " << run;
    }
}

TEST_F(SaveWriter, AnExitGivesUpOnAStuckRemovalAfterASecondAndSaysSo) {
    const fs::path lines = folder.path() / "stderr";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's standard error goes to a file, which the parent can read after the child has
        // ended.
        const int out = ::open(lines.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDERR_FILENO);
        fs::create_directories(folder.path() / "stuck");
        // The callback does not return, so this removal cannot finish. The loop is needed because
        // pause comes back after a handled signal.
        sd::remove_old_save_later(folder.path() / "stuck", [] {
            for (;;)
                ::pause();
        });
        // The argument is evaluated first: the 10 ms wait must return false, which gives code 0. A
        // true would mean the stuck removal counted as done, and gives 1.
        std::exit(sd::finish_old_save_removals_within(std::chrono::milliseconds(10)) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(lines);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The whole text is compared, so a message printed twice fails as well.
    EXPECT_EQ(text,
              "[savedata] gave up waiting for an old save's removal after a second; the next look at that save "
              "clears what is left\n");
}

TEST_F(SaveWriter, TheSaveListClearsADeadWritesLeftovers) {
    std::string error;
    ASSERT_TRUE(write(Bytes(8, 1), error)) << error;
    sd::finish_old_save_removals();
    // What a write killed after its exchange leaves: the old save in the staging folder.
    fs::copy(save_dir(), saves() / ".ZKXQ40271P0000.staging");
    // The listing itself is what clears the staging folder; no write comes between the copy and
    // the check.
    const std::vector<sd::SaveFolderEntry> listed = sd::list_save_folders(ms0);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "ZKXQ40271P0000");
    EXPECT_EQ(hidden_entries(saves()), std::set<std::string>{});
    // A whole new save beside the rest of an old one being removed: the new one goes in.
    fs::copy(save_dir(), saves() / ".ZKXQ40271P0000.new");
    write_file(saves() / ".ZKXQ40271P0000.new" / "DATA.BIN", Bytes(8, 9));
    // Without PARAM.SFO the standing save is no longer whole, while the copy in the .new folder
    // is. The nines in its DATA.BIN tell which of the two is kept.
    fs::remove(save_dir() / "PARAM.SFO");
    ASSERT_EQ(sd::list_save_folders(ms0).size(), 1u);
    EXPECT_EQ(hidden_entries(saves()), std::set<std::string>{});
    EXPECT_EQ(loaded(), Bytes(8, 9));
}

#if defined(__linux__)

// A file system the test mounts on a folder of its own, unmounted and removed afterwards.
class Mount {
public:
    // Mounting needs privileges, so a failure is kept as text for the test to skip with instead of
    // being thrown. The type doubles as the source because tmpfs and overlay have no device behind
    // them.
    Mount(const fs::path& at, const char* type, const std::string& options) : at_(at) {
        fs::create_directories(at);
        mounted_ = ::mount(type, at.c_str(), type, 0, options.c_str()) == 0;
        if (!mounted_)
            why_ = std::strerror(errno);
    }
    // MNT_DETACH takes the mount away even while something in it is open. Locals are destroyed in
    // reverse order, so an overlay goes before the tmpfs under it, and both before the fixture's
    // temporary folder.
    ~Mount() {
        if (mounted_)
            ::umount2(at_.c_str(), MNT_DETACH);
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    fs::path at_;
    bool mounted_ = false;
    std::string why_;
};

TEST_F(SaveWriter, AFullDiskIsNamedInTheRefusal) {
    const fs::path small = folder.path() / "small";
    const Mount disk(small, "tmpfs", "size=64k");
    if (!disk.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << disk.why();
    // The constructor made its folders under the former ms0, so the first write has to create
    // PSP/SAVEDATA here itself.
    ms0 = small / "ms0";
    std::string error;
    ASSERT_TRUE(write(Bytes(8, 1), error)) << error;
    // 256 KiB cannot fit in a tmpfs of 64 KiB, whereas the eight bytes before did. The failed
    // write must leave that earlier save readable and no hidden folder.
    EXPECT_FALSE(write(Bytes(256 * 1024, 2), error));
    EXPECT_EQ(error, "cannot write DATA.BIN: No space left on device");
    EXPECT_EQ(loaded(), Bytes(8, 1));
    EXPECT_EQ(hidden_entries(saves()), std::set<std::string>{});
}

TEST_F(SaveWriter, ASaveInAnOverlaysLowerLayerIsReplaced) {
    // The layers on a tmpfs of their own: an overlay's upper layer cannot be on every file
    // system the temporary folder may be on.
    const fs::path base = folder.path() / "layers";
    const Mount layers(base, "tmpfs", "size=16m");
    if (!layers.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << layers.why();
    const fs::path lower = base / "lower";
    const fs::path upper = base / "upper";
    const fs::path work = base / "work";
    const fs::path merged = base / "merged";
    ms0 = lower / "ms0";
    std::string error;
    ASSERT_TRUE(write(Bytes(8, 1), error)) << error;
    fill_old_save(save_dir());
    write_file(save_dir() / "ICON0.PNG", {7});
    // The lower layer has to be at rest before it is mounted: changing it under a live overlay has
    // undefined results.
    sd::finish_old_save_removals();
    // An overlay needs its upper and work folders to exist, on one file system, with the work
    // folder empty.
    fs::create_directories(upper);
    fs::create_directories(work);
    const Mount overlay(merged, "overlay",
                        "lowerdir=" + lower.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string());
    if (!overlay.mounted())
        GTEST_SKIP() << "an overlay cannot be mounted here: " << overlay.why();
    ms0 = merged / "ms0";
    // The first pass replaces a folder that lies in the lower layer, which an overlay may refuse
    // to rename (EXDEV). The later passes replace what the pass before wrote through the overlay.
    for (uint8_t n = 2; n < 5; ++n) {
        ASSERT_TRUE(write(Bytes(8, n), error)) << error;
        sd::finish_old_save_removals();
        EXPECT_EQ(loaded(), Bytes(8, n));
        // The icon and the many files were put in before the overlay existed, so finding them
        // shows that every replacement carried them along.
        std::ifstream icon(save_dir() / "ICON0.PNG", std::ios::binary);
        EXPECT_EQ(icon.get(), 7);
        EXPECT_TRUE(fs::exists(save_dir() / "many" / "199"));
        EXPECT_EQ(hidden_entries(saves()), std::set<std::string>{});
    }
}

#endif

}  // namespace
