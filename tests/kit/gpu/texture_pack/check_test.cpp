// The check of a folder the player chose, the summary, free space and the file list, over
// temporary folders laid out for each case.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kit/gpu/texture_pack/texture_pack_check.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using halvard::gpu::check_texture_pack;
using halvard::gpu::TexturePackCheck;

// Spelled in capitals here, while some cases below name the folder or the [games] entry zkxq40271
// and still expect a match, so the ID is compared without regard to case.
const std::string kId = "ZKXQ40271";
// Compared whole with the problem text, so any change of wording in the check has to be made here
// too. One case expects a further sentence about zip files after it.
const std::string kNone = "No texture pack for ZKXQ40271 was found here. Choose the folder that holds textures.ini, "
                          "or one that holds it in textures/ZKXQ40271, ZKXQ40271 or PSP/TEXTURES/ZKXQ40271.";
// Ends inside [hashes] with a newline, so a case can append a [games] section directly. Most cases
// never create a.png and still expect an empty problem: a missing image is counted, not reported
// as a problem.
const std::string kIni = "[options]\nhash = xxh64\n[hashes]\n0000000000000001 = a.png\n";

// The stream is a temporary, closed at the end of its statement, so the bytes are in the file
// before the check reads the folder.
void put(const fs::path& path, const std::string& text = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path → content
    std::string chosen;                                         // below the temp folder
    // Empty when no pack should be found.
    std::string pack;                                           // expected, below the temp folder
    std::string note;
    std::string problem;
    // Filled in one case only, where the pack is found in a sub-folder named ABCD12345. Choosing
    // that folder itself, or finding the pack in a sub-folder named a, leaves it empty.
    std::string pack_disc_id;
};

TEST(PackCheck, WhereThePackIsFoundAndTheSentenceForThePlayer) {
    // A pack can be found and still have a problem: textures.zip in the chosen folder gives both,
    // while pack.zip there, or textures.zip one level down, finds nothing. A sub-folder with
    // another name is taken when its textures.ini lists the ID under [games]. For the path order
    // case c/b is written before c/a and c/a is expected, so the order of creation does not
    // decide.
    const std::vector<Case> cases = {
        {"zip only", {{"c/textures.zip", "PK"}}, "c", "c", "The folder holds textures.ini.",
         "The pack is zipped (textures.zip). Unpack it first, then choose the unpacked folder.", ""},
        {"textures folder", {{"c/textures/zkxq40271/textures.ini", kIni}}, "c", "c/textures/zkxq40271",
         "Found in its textures folder.", "", ""},
        {"in the folder", {{"c/ZKXQ40271/textures.ini", kIni}}, "c", "c/ZKXQ40271", "Found in the folder.", "", ""},
        {"psp", {{"c/psp/Textures/ZKXQ40271/textures.ini", kIni}}, "c", "c/psp/Textures/ZKXQ40271",
         "Found in PPSSPP's PSP/TEXTURES folder.", "", ""},
        {"exact case wins", {{"c/zkxq40271/textures.ini", kIni}, {"c/ZKXQ40271/textures.ini", kIni}}, "c",
         "c/ZKXQ40271", "Found in the folder.", "", ""},
        {"other release listing this game",
         {{"c/ABCD12345/textures.ini", kIni + "[games]\nZKXQ40271 = true\n"}}, "c", "c/ABCD12345",
         "Found as ABCD12345, whose textures.ini lists ZKXQ40271.", "", "ABCD12345"},
        {"other release chosen itself", {{"ABCD12345/textures.ini", kIni}}, "ABCD12345", "ABCD12345",
         "The folder holds textures.ini.",
         "This pack is for ABCD12345, and its textures.ini does not list ZKXQ40271 under [games], so its textures "
         "would not match this release.",
         ""},
        {"other games", {{"p/textures.ini", kIni + "[games]\nAAAA11111 = a\nBBBB22222 = b\n"}}, "p", "p",
         "The folder holds textures.ini.",
         "This pack's textures.ini lists other games under [games] (AAAA11111, \u2026) but not ZKXQ40271.", ""},
        {"one other game", {{"p/textures.ini", kIni + "[games]\nAAAA11111 = a\n"}}, "p", "p",
         "The folder holds textures.ini.",
         "This pack's textures.ini lists other games under [games] (AAAA11111) but not ZKXQ40271.", ""},
        {"no games section", {{"p/textures.ini", kIni}}, "p", "p", "The folder holds textures.ini.", "", ""},
        {"sub-folders in path order",
         {{"c/b/textures.ini", kIni + "[games]\nZKXQ40271 = x\n"}, {"c/a/textures.ini", kIni + "[games]\nzkxq40271 = x\n"}},
         "c", "c/a", "Found as a, whose textures.ini lists ZKXQ40271.", "", ""},
        {"zip beside nothing", {{"c/pack.zip", "PK"}}, "c", "", "", kNone + " A .zip file is not read: unpack it first.", ""},
        {"nothing", {{"c/readme.txt", "hi"}}, "c", "", "", kNone, ""},
        {"quick hash", {{"p/textures.ini", "[options]\nhash = QuIcK\n"}}, "p", "p", "The folder holds textures.ini.",
         "The pack uses the old \"quick\" hash, which is not supported. Only packs that use xxh64 or xxh32 work.", ""},
        {"sub-folder with only a zip is not searched by games", {{"c/x/textures.zip", "PK"}}, "c", "", "", kNone, ""},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so that no layout sees the files of the one before.
        test_support::TempFolder temp;
        for (const auto& [file, text] : c.files) put(temp.path() / file, text);
        const TexturePackCheck check = check_texture_pack(temp.path() / c.chosen, kId);
        // Joining an empty path would give the temp folder with a trailing separator, which is not
        // equal to an empty path, so the cases without a pack are compared with fs::path()
        // instead.
        EXPECT_EQ(check.pack, c.pack.empty() ? fs::path() : temp.path() / c.pack) << c.name;
        EXPECT_EQ(check.found_note, c.note) << c.name;
        EXPECT_EQ(check.problem, c.problem) << c.name;
        EXPECT_EQ(check.pack_disc_id, c.pack_disc_id) << c.name;
    }
}

TEST(PackCheck, HostileLayoutsFindNoPack) {
    test_support::TempFolder temp;
    const fs::path outside = temp.path() / "outside";
    // A complete pack under the right name, so c and d below can fail to find it only because they
    // reach it through a link.
    put(outside / "ZKXQ40271" / "textures.ini", kIni);
    // A textures.ini that is a folder, one that is a FIFO, a link to a pack elsewhere.
    fs::create_directories(temp.path() / "a" / "textures.ini");
    fs::create_directories(temp.path() / "b");
    // Opening a FIFO for reading blocks until a writer appears, so a check that opened this one
    // would hang here instead of failing.
    ASSERT_EQ(::mkfifo((temp.path() / "b" / "textures.ini").c_str(), 0644), 0);
    fs::create_directories(temp.path() / "c");
    fs::create_directory_symlink(outside / "ZKXQ40271", temp.path() / "c" / "ZKXQ40271");
    fs::create_directories(temp.path() / "d");
    fs::create_symlink(outside / "ZKXQ40271" / "textures.ini", temp.path() / "d" / "textures.ini");
    for (const char* chosen : {"a", "b", "c", "d"}) {
        const TexturePackCheck check = check_texture_pack(temp.path() / chosen, kId);
        EXPECT_TRUE(check.pack.empty()) << chosen << ": " << check.pack;
        // The same sentence as for a folder with nothing in it: the player is not told about the
        // odd entry.
        EXPECT_EQ(check.problem, kNone) << chosen;
    }
}

TEST(PackCheck, CountsPassOverHiddenNamesAndNameMissingImages) {
    test_support::TempFolder temp;
    const fs::path pack = temp.path() / "ZKXQ40271";
    // Six keys, of which two have an image: a.png, and sub/F.png through the file sub/f.png, whose
    // name differs in case. That leaves b, c, d and e missing, the 4 expected below.
    put(pack / "textures.ini",
        "[options]\nhash = xxh64\n[hashes]\n0000000000000001 = a.png\n0000000000000002 = b.png\n"
        "0000000000000003 = c.png\n0000000000000004 = d.png\n0000000000000005 = e.png\n0000000000000006 = sub/F.png\n");
    put(pack / "a.png", "1234");
    put(pack / "sub" / "f.png", "12");
    put(pack / "Thumbs.db", "hidden");
    put(pack / "DESKTOP.INI", "hidden");
    put(pack / ".hidden.png", "hidden");
    // The file's own name has no leading dot, so it stays out of the counts only if the whole .git
    // folder is passed over.
    put(pack / ".git" / "objects.png", "hidden");
    put(pack / "notes.txt", "n");
    put(pack / "bad\nname\xff.png", "123");  // a newline and invalid UTF-8 are just bytes
    const TexturePackCheck check = check_texture_pack(pack, kId);
    EXPECT_EQ(check.problem, "");
    EXPECT_EQ(check.found_note, "The folder holds textures.ini.");
    EXPECT_EQ(check.key_count, 6u);
    EXPECT_EQ(check.files, 5u);  // textures.ini, a.png, the odd name, notes.txt, sub/f.png
    // After textures.ini come a.png with 4 bytes, the odd name with 3, notes.txt with 1 and
    // sub/f.png with 2. Each hidden file holds 6 bytes, so counting one would show here as well.
    EXPECT_EQ(check.bytes, fs::file_size(pack / "textures.ini") + 4 + 3 + 1 + 2);
    EXPECT_EQ(check.image_files, 3u);
    EXPECT_EQ(check.missing, 4u);
    // Four images are missing but the examples stop at three, in the order of the keys, so e.png
    // is left out.
    EXPECT_EQ(check.missing_examples, (std::vector<std::string>{"b.png", "c.png", "d.png"}));

    // The summary has to agree with the full check on the same folder. A path that does not exist,
    // or that is a file, is reported as not present.
    const halvard::gpu::TexturePackSummary summary = halvard::gpu::summarize_texture_pack(pack, kId);
    EXPECT_TRUE(summary.present);
    EXPECT_EQ(summary.key_count, 6u);
    EXPECT_EQ(summary.files, 5u);
    EXPECT_EQ(summary.bytes, check.bytes);
    EXPECT_EQ(summary.problem, "");
    EXPECT_FALSE(halvard::gpu::summarize_texture_pack(temp.path() / "absent", kId).present);
    EXPECT_FALSE(halvard::gpu::summarize_texture_pack(pack / "a.png", kId).present);
}

TEST(PackFiles, LinksOutFifosAndLinksToFoldersAreNotListedAndDeepTreesAreWalked) {
    test_support::TempFolder temp;
    const fs::path pack = temp.path() / "pack";
    put(pack / "in.png", "in");
    put(temp.path() / "secret.png", "secret");
    fs::create_directories(temp.path() / "other");
    put(temp.path() / "other" / "x.png", "x");
    fs::create_symlink(temp.path() / "secret.png", pack / "out.png");
    // A link whose target lies inside the pack is listed under its own name, unlike out.png, which
    // leads outside.
    fs::create_symlink(pack / "in.png", pack / "alias.png");
    fs::create_directory_symlink(temp.path() / "other", pack / "folder_link");
    ASSERT_EQ(::mkfifo((pack / "pipe.png").c_str(), 0644), 0);
    // Deep enough that a recursive walk holding a folder open per level would run out.
    fs::path deep = pack;
    for (int i = 0; i < 200; ++i) deep /= "d";
    put(deep / "deep.png", "deep");
    std::string error;
    const auto files = halvard::gpu::list_texture_pack_files(pack, error);
    EXPECT_EQ(error, "");
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.relative);
    std::string deep_relative;
    for (int i = 0; i < 200; ++i) deep_relative += "d/";
    deep_relative += "deep.png";
    // The order is part of the expectation: sorted by relative path, so the deep file, which
    // starts with d/, falls between alias.png and in.png.
    EXPECT_EQ(names, (std::vector<std::string>{"alias.png", deep_relative, "in.png"}));

    // Deeper than the walk will go: an error, not a crash or a stack overflow.
    fs::path deeper = temp.path() / "deeper";
    fs::create_directories(deeper);
    fs::path at = deeper;
    // 200 levels must work above and 300 must fail here, so the depth limit has to stay between
    // the two.
    for (int i = 0; i < 300; ++i) {
        at /= "d";
        ::mkdir(at.c_str(), 0755);
    }
    halvard::gpu::list_texture_pack_files(deeper, error);
    // A match at position 0 means that the text starts this way. The reason after the colon is
    // left open. The error was empty before this call, so the text comes from this walk.
    EXPECT_EQ(error.rfind("cannot read " + deeper.string() + ": ", 0), 0u) << error;
}

TEST(PackFiles, AHundredThousandFilesAreListed) {
    test_support::TempFolder temp;
    const fs::path pack = temp.path() / "many";
    for (int folder = 0; folder < 100; ++folder) {
        const fs::path sub = pack / std::to_string(folder);
        fs::create_directories(sub);
        // 100 folders of 1000 empty files make the 100000 expected below.
        for (int file = 0; file < 1000; ++file) {
            const int fd = ::open((sub / std::to_string(file)).c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    std::string error;
    EXPECT_EQ(halvard::gpu::list_texture_pack_files(pack, error).size(), 100000u);
    EXPECT_EQ(error, "");
}

TEST(PackFreeSpace, AMissingRootReportsItsNearestParent) {
    test_support::TempFolder temp;
    // Both start at zero, so a call that returned true without setting the missing root's figure
    // would fail the comparison with 0.
    uint64_t missing = 0, present = 0;
    ASSERT_TRUE(halvard::gpu::texture_pack_free_space(temp.path() / "not" / "yet", missing));
    ASSERT_TRUE(halvard::gpu::texture_pack_free_space(temp.path(), present));
    EXPECT_GT(missing, 0u);
    // Same volume: the two figures are within what other writers change meanwhile.
    EXPECT_LT(missing > present ? missing - present : present - missing, uint64_t{1} << 30);
}

// Permission cases in a child that drops to an unprivileged user; skipped when it cannot.
TEST(PackFiles, UnreadableSubFoldersArePassedOverAndOtherWalkErrorsAreNamed) {
    test_support::TempFolder temp;
    const fs::path pack = temp.path() / "ZKXQ40271";
    put(pack / "textures.ini", kIni);
    put(pack / "ok.png", "ok");
    put(pack / "locked" / "hidden.png", "locked");
    // The child may run as another user, who must be able to pass through the temp folder and read
    // the pack. Only locked is meant to stop it.
    fs::permissions(temp.path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(pack, fs::perms::all, fs::perm_options::add);
    fs::permissions(pack / "locked", fs::perms::none, fs::perm_options::replace);
    // Carries the verdict back, since a failed expectation in the child would not be seen by the
    // parent: s for skip, y for passed, n for failed.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        char verdict = 's';
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. A process that is not root already is held back by the permissions and goes
        // on as it is.
        if (::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0)) {
            if (::access((pack / "locked").c_str(), R_OK) == 0) {
                verdict = 's';
            } else {
                const TexturePackCheck check = check_texture_pack(pack, kId);
                // The two files are textures.ini and ok.png. The locked folder is left out of the
                // count and causes no problem text.
                verdict = check.problem.empty() && check.files == 2 ? 'y' : 'n';
            }
        }
        (void)!::write(pipe_fds[1], &verdict, 1);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // Starts as a failure: if the child dies before writing, the read meets the end of the pipe
    // and leaves n in place. This needs the parent's own write end closed first, or the read would
    // wait forever.
    char verdict = 'n';
    (void)!::read(pipe_fds[0], &verdict, 1);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Done before the skip below, which leaves the test at once. Without these permissions an
    // ordinary user could not delete the file inside locked.
    fs::permissions(pack / "locked", fs::perms::owner_all, fs::perm_options::replace);
    if (verdict == 's') GTEST_SKIP() << "cannot drop to an unprivileged user here";
    EXPECT_EQ(verdict, 'y');
}

TEST(PackFiles, AWalkErrorOtherThanPermissionGivesTheFolderSentence) {
    // A pack nested deeper than any walk goes.
    test_support::TempFolder temp;
    const fs::path pack = temp.path() / "ZKXQ40271";
    put(pack / "textures.ini", kIni);
    fs::path at = pack;
    for (int i = 0; i < 300; ++i) {
        at /= "d";
        ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
    }
    const TexturePackCheck check = check_texture_pack(pack, kId);
    // The walk's own error, as the file list gives it, is wrapped in a sentence for the player.
    // Only the start is compared, so the system's reason may vary.
    EXPECT_EQ(check.problem.rfind("The folder cannot be read completely: cannot read " + pack.string() + ": ", 0), 0u)
        << check.problem;
    // textures.ini itself can be read, yet the counts stay at zero: a walk that fails gives no
    // partial figures.
    EXPECT_EQ(check.files, 0u);
    EXPECT_EQ(check.bytes, 0u);
}

}  // namespace
