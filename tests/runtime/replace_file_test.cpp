/*
 * Checks that a replacement either puts the complete new bytes at the final name or leaves the
 * entry there as it was, with none of its own temporaries left behind. The tests work in a fresh
 * Folder and drive the whole-file call, the stream (open, write, then commit, commit_new or
 * abandon), or both. Afterwards they compare the target's text and the folder's listing with what
 * they expect, so a stray temporary fails a test even when the bytes are right. The last test
 * turns to the reading side and its size limit.
 */
#include "runtime/replace_file.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/read_regular_file.h"
#include "tests/support/hostile_names.h"

namespace {

namespace fs = std::filesystem;
using test_support::entries_besides;
using test_support::file_text;
using test_support::hostile_names;
using test_support::HostileEntry;

// Owns one directory for the length of a scope: the constructor makes it empty and the destructor
// removes it with all it holds. Streams declared after it are destroyed first, while the directory
// still exists.
class Folder {
public:
    Folder() {
        // The process id keeps test processes running at the same time apart, and the counter
        // keeps the folders within one process apart.
        path_ = fs::temp_directory_path() / ("replace-file-" + std::to_string(::getpid()) + "-" + std::to_string(next_++));
        // A process id can come round again, so a folder left by an ended run may already have
        // this name. Its entries would spoil the listings.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~Folder() {
        std::error_code error;
        // The overload with an error code reports failure without throwing a filesystem error. An
        // exception leaving a destructor would end the whole test program.
        fs::remove_all(path_, error);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    static inline int next_ = 0;
};

void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The span only points into the string. A call such as write(bytes_of("data")) works because the
// temporary string lives until the full expression ends; a span kept longer would dangle.
std::span<const uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A process id that no process has now: a child that has already ended.
pid_t ended_process() {
    // The child leaves through _exit, so it runs none of the parent's exit handlers and flushes no
    // copied buffers. Waiting for it matters too: until it is reaped, a zombie still holds the
    // process id and would count as existing.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST(ReplaceFile, ReplacesAnAbsentOrRegularNameAndLeavesNoTemporary) {
    for (const corvane::Durability durability : {corvane::Durability::quick, corvane::Durability::durable}) {
        Folder folder;
        const fs::path target = folder.path() / "out.bin";
        std::string error;
        // The first call meets an absent name and the second a regular file, so both accepted
        // starting states are covered for each durability.
        ASSERT_TRUE(corvane::replace_file(target, std::string_view("first"), durability, &error)) << error;
        EXPECT_EQ(file_text(target), "first");
        ASSERT_TRUE(corvane::replace_file(target, std::string_view("second"), durability, &error)) << error;
        EXPECT_EQ(file_text(target), "second");
        EXPECT_EQ(entries_besides(folder.path(), {"out.bin"}), std::vector<std::string>{});
    }
}

// Every kind of entry that is not a regular file is refused at the final name, before any
// temporary is made, for the whole-file and the streaming forms alike.
TEST(ReplaceFile, RefusesEveryNameThatIsNotARegularFile) {
    for (const auto& row : hostile_names()) {
        SCOPED_TRACE(row.label);
        Folder folder;
        const fs::path target = folder.path() / "dump.wav";
        // The entry is put at the target name before any writer runs. The three refusals below
        // then act on the same entry, so a writer that damaged it would show in changed().
        HostileEntry entry(row.kind, target);
        if (!entry.made()) continue;  // a device node needs root
        std::string error;
        EXPECT_FALSE(corvane::replace_file(target, std::string_view("bytes"), corvane::Durability::durable, &error));
        EXPECT_EQ(error, target.string() + " " + row.reason);
        corvane::FileReplacement stream;
        EXPECT_FALSE(stream.open(target));
        // The stream keeps its own error text, which must match the whole-file call's word for
        // word.
        EXPECT_EQ(stream.error(), target.string() + " " + row.reason);
        EXPECT_FALSE(corvane::place_new_file(target, bytes_of("bytes"), &error));
        EXPECT_EQ(entry.changed(), "");
        EXPECT_EQ(entries_besides(folder.path(), {"dump.wav", "dump.wav.outside"}), std::vector<std::string>{});
    }
}

// The names earlier versions used as fixed temporaries, and the next names of this process's
// own counter, are links to a file outside: the writer goes past them and writes through none.
TEST(ReplaceFile, NeverWritesThroughAnEntryAtATemporaryName) {
    Folder folder;
    const fs::path target = folder.path() / "pipeline_keys.bin";
    const fs::path outside = folder.path() / "outside";
    put(outside, "outside bytes");
    put(target, "old");
    std::vector<std::string> expected = {"pipeline_keys.bin", "outside"};
    // Links at these plain suffixes would carry a write to the outside file if a temporary were
    // opened there by name. They are also listed as expected, since the writer must not remove
    // them.
    for (const char* suffix : {".part", ".partial", ".tmp"}) {
        fs::create_symlink(outside, target.string() + suffix);
        expected.push_back("pipeline_keys.bin" + std::string(suffix));
    }
    // An opened and abandoned stream reveals the real naming scheme and the counter's present
    // value, so the test needs no copy of the process id or the prefix.
    corvane::FileReplacement probe;
    ASSERT_TRUE(probe.open(target));
    const std::string probe_name = probe.temporary().filename().string();
    probe.abandon();
    // The counter is taken after the last dash, and stoi stops at the first character that is no
    // digit: a name ending in "-4.tmp" yields 4.
    const size_t dash = probe_name.rfind('-');
    const int counter = std::stoi(probe_name.substr(dash + 1));
    // Eight names in a row are occupied, links at even counters and FIFOs at odd ones. With a
    // counter of 4 that is 5 to 12. The writer must step over all eight, and must not open a FIFO
    // for writing, which could block without a reader.
    for (int next = counter + 1; next <= counter + 8; ++next) {
        const std::string name = probe_name.substr(0, dash + 1) + std::to_string(next) + ".tmp";
        if (next % 2 == 0) fs::create_symlink(outside, folder.path() / name);
        else ::mkfifo((folder.path() / name).c_str(), 0644);
        expected.push_back(name);
    }
    std::string error;
    ASSERT_TRUE(corvane::replace_file(target, std::string_view("new"), corvane::Durability::quick, &error)) << error;
    EXPECT_EQ(file_text(target), "new");
    EXPECT_EQ(file_text(outside), "outside bytes");
    EXPECT_EQ(entries_besides(folder.path(), expected), std::vector<std::string>{});
}

TEST(ReplaceFile, RemovesTheTemporariesOfEndedRunsOnly) {
    Folder folder;
    const pid_t ended = ended_process();
    // A temporary's name is a dot, the target's name, a dot, the process id, a dash, a counter and
    // ".tmp". The names below vary one part at a time.
    const std::string stale = ".keys.bin." + std::to_string(ended) + "-4.tmp";
    const std::string live = ".keys.bin.1-4.tmp";  // pid 1 runs
    // This process is running, so its own temporaries must survive the sweep: another stream could
    // still be writing one. The high counter keeps the name clear of those this run hands out.
    const std::string own = ".keys.bin." + std::to_string(::getpid()) + "-999999.tmp";
    // The name qualifies as stale but the entry is a symbolic link, which the sweep must leave
    // alone, together with the file it points to.
    const std::string stale_link = ".keys.bin." + std::to_string(ended) + "-5.tmp";
    const std::string not_ours = ".keys.bin.old.tmp";
    for (const std::string& name : {stale, live, own, not_ours}) put(folder.path() / name, "left");
    fs::create_symlink(folder.path() / live, folder.path() / stale_link);
    ASSERT_TRUE(corvane::replace_file(folder.path() / "keys.bin", std::string_view("new")));
    EXPECT_EQ(entries_besides(folder.path(), {"keys.bin", live, own, stale_link, not_ours}),
              std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(folder.path() / stale));
    EXPECT_TRUE(corvane::is_replacement_temporary(stale, "keys.bin"));
    EXPECT_FALSE(corvane::is_replacement_temporary(not_ours, "keys.bin"));
    // The name does start with ".keys.", but what follows is "bin." and not a process id. A looser
    // prefix test would let a sweep for "keys" delete the temporaries of "keys.bin".
    EXPECT_FALSE(corvane::is_replacement_temporary(stale, "keys"));
}

// Writing into ever new folders (as a recording's capture a frame does) keeps a bounded
// memory of the folders swept, and a folder met again after the memory started over is
// swept again.
TEST(ReplaceFile, TheSweptFoldersAreRememberedWithinABound) {
    Folder folder;
    const pid_t ended = ended_process();
    const fs::path first = folder.path() / "first";
    fs::create_directories(first);
    // This first write puts the folder into the memory. The stale file is made only later, so it
    // can go only if the folder is swept a second time.
    ASSERT_TRUE(corvane::replace_file(first / "f.bin", std::string_view("x")));
    // 600 folders are well over twice the bound of 256, so the memory must have started over since
    // "first" was entered.
    for (int i = 0; i < 600; ++i) {
        const fs::path each = folder.path() / std::to_string(i);
        fs::create_directories(each);
        ASSERT_TRUE(corvane::replace_file(each / "f.bin", std::string_view("x")));
        fs::remove_all(each);
    }
    EXPECT_LE(corvane::swept_folders_remembered(), 256u);
    const std::string stale = ".f.bin." + std::to_string(ended) + "-1.tmp";
    put(first / stale, "left");
    ASSERT_TRUE(corvane::replace_file(first / "f.bin", std::string_view("y")));
    EXPECT_FALSE(fs::exists(first / stale));
}

TEST(ReplaceFile, AStreamPutsItsBytesInPlaceOnlyAtCommit) {
    Folder folder;
    const fs::path target = folder.path() / "capture.wav";
    put(target, "old");
    {
        corvane::FileReplacement stream;
        ASSERT_TRUE(stream.open(target));
        ASSERT_TRUE(stream.write(bytes_of("....body")));
        // The bytes written so far are in the temporary, so a reader of the final name still sees
        // the old file.
        EXPECT_EQ(file_text(target), "old");
    }  // dropped: a run that ends before the stream is finished
    EXPECT_EQ(file_text(target), "old");
    EXPECT_EQ(entries_besides(folder.path(), {"capture.wav"}), std::vector<std::string>{});

    corvane::FileReplacement stream;
    ASSERT_TRUE(stream.open(target, corvane::Durability::durable));
    ASSERT_TRUE(stream.write(bytes_of("....body")));
    // Patching the start must not move the place where write continues. "....body" becomes
    // "HEADbody", and the "!" then goes to the end; had the position moved, the result would be
    // "HEAD!ody".
    ASSERT_TRUE(stream.write_at(0, "HEAD", 4));
    ASSERT_TRUE(stream.write(bytes_of("!")));
    ASSERT_TRUE(stream.commit()) << stream.error();
    EXPECT_EQ(file_text(target), "HEADbody!");
    EXPECT_EQ(entries_besides(folder.path(), {"capture.wav"}), std::vector<std::string>{});
}

// Something that takes the final name while the stream is written keeps it.
TEST(ReplaceFile, ANameTakenDuringTheWriteIsNotReplaced) {
    Folder folder;
    const fs::path target = folder.path() / "rec.gerec";
    corvane::FileReplacement stream;
    ASSERT_TRUE(stream.open(target));
    ASSERT_TRUE(stream.write(bytes_of("data")));
    // The FIFO appears after open has accepted the absent name, so only a second check at commit
    // can notice it. A plain rename would replace it without complaint.
    ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0);
    EXPECT_FALSE(stream.commit());
    EXPECT_EQ(stream.error(), target.string() + " is not a regular file");
    struct stat info {};
    // lstat describes the entry itself and, unlike open, does not wait on a FIFO.
    ASSERT_EQ(::lstat(target.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(entries_besides(folder.path(), {"rec.gerec"}), std::vector<std::string>{});

    put(folder.path() / "taken", "first");
    corvane::FileReplacement fresh;
    ASSERT_TRUE(fresh.open(folder.path() / "taken.png"));
    put(folder.path() / "taken.png", "first");
    ASSERT_TRUE(fresh.write(bytes_of("second")));
    // commit would accept a regular file at the final name and replace it; commit_new refuses any
    // file that has turned up since open.
    EXPECT_FALSE(fresh.commit_new());
    EXPECT_EQ(fresh.error(), (folder.path() / "taken.png").string() + " exists already");
    EXPECT_EQ(file_text(folder.path() / "taken.png"), "first");
}

TEST(ReplaceFile, AFullOrReadOnlyFileSystemKeepsTheOldFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of the test's own needs root";
    Folder folder;
    const fs::path target = folder.path() / "settings.ini";
    // The body reports through its returned text, empty for success, because it runs in a child
    // process, where a failed expectation would not reach this one.
    const std::string full = test_support::in_own_mount_namespace(folder.path(), "size=64k", [&]() -> std::string {
        put(target, "old settings");
        // 1 MiB is sixteen times the 64 KiB mount, so the write must fail part-way.
        const std::string big(1 << 20, 'x');
        std::string error;
        if (corvane::replace_file(target, big, corvane::Durability::durable, &error)) return "a full disk took 1 MiB";
        if (error != "cannot write " + target.string() + ": No space left on device") return "error: " + error;
        if (file_text(target) != "old settings") return "the old file changed";
        if (!entries_besides(folder.path(), {"settings.ini"}).empty()) return "a temporary stayed";
        // A stream (a dump, a recording) that meets the full disk half-way.
        corvane::FileReplacement stream;
        if (!stream.open(target)) return "the stream did not open: " + stream.error();
        bool failed = false;
        // 64 blocks of 4096 bytes make 256 KiB, four times the mount. The loop ends at the first
        // refused block, and that refusal is what why() then explains.
        for (int block = 0; block < 64 && !failed; ++block) failed = !stream.write(big.data(), 4096);
        if (!failed) return "a full disk took 256 KiB";
        if (stream.why() != "No space left on device") return "why: " + stream.why();
        // Abandoning removes the temporary now; the stream object itself lives until the body
        // returns, after the listing is checked.
        stream.abandon();
        if (file_text(target) != "old settings") return "the old file changed under the stream";
        if (!entries_besides(folder.path(), {"settings.ini"}).empty()) return "the stream's temporary stayed";
        return {};
    });
    if (full == "skip") GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(full, "");
    const std::string read_only = test_support::in_own_mount_namespace(folder.path(), "size=64k", [&]() -> std::string {
        put(target, "old settings");
        // The old file has to be written before this remount, which changes only the flags of the
        // existing mount and so needs no source or type.
        if (::mount(nullptr, folder.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return "cannot remount read-only";
        std::string error;
        if (corvane::replace_file(target, std::string_view("new"), corvane::Durability::durable, &error))
            return "a read-only folder took a file";
        if (error != "cannot write " + target.string() + ": Read-only file system") return "error: " + error;
        if (file_text(target) != "old settings") return "the old file changed";
        return {};
    });
    EXPECT_EQ(read_only, "");
    // Both bodies wrote the target inside their own mounts, so finding it here would mean that a
    // mount had reached this process.
    EXPECT_FALSE(fs::exists(target)) << "the tmpfs must stay the child's own";
}

// Readers: a FIFO with no writer is refused at once, with the true reason.
TEST(ReadRegularFile, RefusesWithTheTrueReasonAndNeverWaits) {
    Folder folder;
    const fs::path fifo = folder.path() / "disc.iso";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    put(folder.path() / "big", std::string(100, 'b'));
    put(folder.path() / "small", "small");
    fs::create_symlink(folder.path() / "small", folder.path() / "link");
    struct Case {
        const char* name;
        uint64_t limit;
        const char* error;  // after the path; empty: read
    };
    // The limit is inclusive: 100 bytes pass at 100 and fail at 99. A link to a regular file is
    // followed and read.
    const Case cases[] = {
        {"disc.iso", 1000, " is not a regular file"},
        {"big", 99, " is too large (100 bytes)"},
        {"big", 100, ""},
        {"small", 1000, ""},
        {"link", 1000, ""},
        {"", 1000, " is a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Joining an empty name would add a trailing slash to the folder's path, and the expected
        // message would no longer match.
        const fs::path path = c.name[0] ? folder.path() / c.name : folder.path();
        std::vector<uint8_t> bytes;
        std::string error;
        const bool read = corvane::read_regular_file(path, c.limit, bytes, &error);
        EXPECT_EQ(read, c.error[0] == '\0');
        if (!read) {
            EXPECT_EQ(error, path.string() + c.error);
        }
    }
    bool missing = false;
    std::vector<uint8_t> bytes;
    // A null error pointer is accepted, and absence is reported through its own flag, so a caller
    // can tell it from a refusal without comparing text.
    EXPECT_FALSE(corvane::read_regular_file(folder.path() / "absent", 10, bytes, nullptr, &missing));
    EXPECT_TRUE(missing);
}

}  // namespace
