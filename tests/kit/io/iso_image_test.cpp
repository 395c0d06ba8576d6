/*
 * Writes small disc images to a temporary folder, opens them with IsoImage and compares what find,
 * list, read, size and the error texts give with the bytes that were placed. Images that only need
 * files come from IsoTree; those with broken or unusual records are put together sector by sector
 * with ImageBuilder. An image has to be complete and saved before it is opened, since the reader
 * is handed only its path. Where a directory's contents must not be indexed, the tests check that
 * its own entry is still found and that its list is empty.
 */
#include "kit/io/iso_image.h"

#include "iso_builder.h"
#include "iso_test_files.h"
#include "runtime/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <numeric>

namespace {

using halvard::IsoImage;
using iso_test::dir;
using iso_test::file;
using iso_test::ImageBuilder;
using iso_test::IsoTree;
using iso_test::sector;
using testing::ElementsAre;
using testing::IsEmpty;

// The count-and-character constructor is needed: a string made from the literal "\0" would stop at
// the zero and be empty, while the dot entry's identifier is one zero byte.
const std::string dot(1, '\0');
const std::string dotdot(1, '\1');

class IsoImageTest : public testing::Test {
protected:
    std::filesystem::path save(const ImageBuilder& image, const std::string& name = "test.iso") {
        const auto path = folder_ / name;
        image.save(path);
        return path;
    }
    std::filesystem::path save(const IsoTree& tree, const std::string& name = "test.iso") {
        const auto path = folder_ / name;
        tree.save(path);
        return path;
    }
    iso_test::TempFolder folder_;
};

TEST(IsoImageNormalize, KeyForms) {
    const std::pair<std::string, std::string> cases[] = {
        {"/psp_game//sysdir/", "PSP_GAME/SYSDIR"},
        {"\\psp_game\\sysdir\\eboot.bin", "PSP_GAME/SYSDIR/EBOOT.BIN"},
        {"", ""},
        {"///", ""},
        {"a/./b/../c", "A/./B/../C"},
        {"disc0:/Psp_Game", "DISC0:/PSP_GAME"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9T\xC3\xA9"},  // bytes above 127 kept
    };
    for (const auto& [path, key] : cases) EXPECT_EQ(IsoImage::normalize(path), key) << path;
}

TEST_F(IsoImageTest, FindsAndListsInAnyCaseAndSeparatorForm) {
    IsoTree tree;
    tree.add_file("PSP_GAME/SYSDIR/EBOOT.BIN", "executable bytes");
    tree.add_file("PSP_GAME/PARAM.SFO", "sfo");
    tree.add_file("readme.txt", "lower case on the disc");
    // IsoTree gives the root sector 18, PSP_GAME 19 and SYSDIR 20; the files follow in the order
    // added, at 21, 22 and 23, so the image has 24 sectors.
    IsoImage iso(save(tree));

    for (const char* path : {"PSP_GAME/SYSDIR/EBOOT.BIN", "/psp_game/sysdir/eboot.bin", "\\PSP_GAME\\SYSDIR\\EBOOT.BIN"}) {
        const auto entry = iso.find(path);
        ASSERT_TRUE(entry) << path;
        EXPECT_EQ(entry->name, "EBOOT.BIN");
        EXPECT_EQ(entry->size, 16u);
        EXPECT_FALSE(entry->is_directory);
    }
    EXPECT_THAT(iso.list("psp_game/sysdir"), ElementsAre("EBOOT.BIN"));
    EXPECT_THAT(iso.list(""), ElementsAre("PSP_GAME", "readme.txt"));  // root's children only, by key
    EXPECT_EQ(iso.find("README.TXT")->name, "readme.txt");
    // A file and an unknown path both list as empty, so only find can tell them apart.
    EXPECT_THAT(iso.list("PSP_GAME/PARAM.SFO"), IsEmpty());
    EXPECT_THAT(iso.list("NOWHERE"), IsEmpty());
    EXPECT_FALSE(iso.find("PSP_GAME/SYSDIR/BOOT.BIN"));

    for (const char* root : {"", "/"}) {
        const auto entry = iso.find(root);
        ASSERT_TRUE(entry);
        EXPECT_TRUE(entry->is_directory);
        EXPECT_EQ(entry->lba, 18u);
        EXPECT_EQ(entry->name, "");
    }

    const auto entry = *iso.find("PSP_GAME/SYSDIR/EBOOT.BIN");
    std::vector<uint8_t> out(entry.size);
    // read takes a byte offset, not a sector. The cast comes before the multiplication because a
    // 32-bit product would wrap from sector 2,097,152 (4 GiB) on.
    ASSERT_EQ(iso.read(uint64_t(entry.lba) * sector, out), entry.size);
    EXPECT_EQ(std::string(out.begin(), out.end()), "executable bytes");
}

TEST_F(IsoImageTest, ReadsClampAtTheEnd) {
    IsoTree tree;
    tree.add_file("A", "a");
    const auto path = save(tree);
    auto bytes = iso_test::read_bytes(path);
    IsoImage iso(path);
    ASSERT_EQ(iso.size(), bytes.size());

    // The image is 20 sectors, 40960 bytes, and its last ten bytes are zeros because the file
    // fills one byte of sector 19. The 0xEE filling makes a read that reports ten bytes but stores
    // none fail the comparison.
    std::vector<uint8_t> out(100, 0xEE);
    EXPECT_EQ(iso.read(iso.size(), out), 0u);
    EXPECT_EQ(iso.read(iso.size() + 5000, out), 0u);
    ASSERT_EQ(iso.read(iso.size() - 10, out), 10u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 10, bytes.end() - 10));
    // A short read does not block the next one.
    EXPECT_EQ(iso.read(0, out), 100u);
}

TEST_F(IsoImageTest, OpeningJudgesSizeAndIdentifierOnly) {
    // The inner catch checks the text and throws again, so that EXPECT_THROW still sees the
    // exception and its type.
    EXPECT_THROW(
        {
            try {
                IsoImage iso(folder_ / "missing.iso");
            } catch (const corvane::Error& e) {
                EXPECT_EQ(std::string(e.what()), "Cannot open disc image: " + (folder_ / "missing.iso").string());
                throw;
            }
        },
        corvane::Error);
    // A FIFO with no writer or a folder in place of the image: refused at once with the reason.
    ASSERT_EQ(::mkfifo((folder_ / "fifo.iso").c_str(), 0644), 0);
    std::filesystem::create_directory(folder_ / "dir.iso");
    // A plain open of a FIFO for reading waits until a writer appears, so a reader that opened
    // before looking at the file type would hang here instead of failing.
    for (const auto& [name, why] : {std::pair{"fifo.iso", "it is not a regular file"}, std::pair{"dir.iso", "it is a folder"}}) {
        try {
            IsoImage iso(folder_ / name);
            ADD_FAILURE() << name << " was opened";
        } catch (const corvane::Error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Cannot open disc image: " + (folder_ / name).string() + " (" + why + ")");
        }
    }
    // A file the program may not read gives that reason (root reads any file: the check runs as
    // another user in a child).
    const std::filesystem::path closed = folder_ / "closed.iso";
    // The temporary stream is closed at the end of this statement, so the bytes are written before
    // the permissions are taken away.
    std::ofstream(closed) << "bytes";
    namespace fs = std::filesystem;
    fs::permissions(closed, fs::perms::none);
    // mkdtemp makes the folder accessible to its owner only. The execute bits let the other user
    // pass through it, so the refusal comes from the file's own permissions.
    fs::permissions(folder_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const auto as_another_user = [&] {
        // The group is changed first, because after setuid the process no longer has the right to
        // do it. A failed switch leaves with 3, which EXPECT_EXIT does not accept; without root
        // the file is already unreadable and no switch is made.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
        try {
            IsoImage iso(closed);
        } catch (const corvane::Error& e) {
            std::cerr << e.what() << std::endl;
        }
        // Leaves the child without running the test program's exit handlers. The code is 0 even if
        // the image opened; the message missing from stderr then fails the match.
        std::_Exit(0);
    };
    EXPECT_EXIT(as_another_user(), testing::ExitedWithCode(0), "closed.iso \\(Permission denied\\)\n");

    struct Case {
        const char* what;
        uint32_t bytes;
        const char* identifier;
        uint8_t type;
        bool accepted;
    };
    // Sector 16 starts at byte 32768, so the first image ends just before the descriptor and the
    // second 100 bytes into it, ahead of the root record at 156. The last case shows that the type
    // byte is not judged.
    const Case cases[] = {
        {"exactly 32768 bytes", 32768, nullptr, 1, false},
        {"descriptor cut short", 32768 + 100, "CD001", 1, false},
        {"wrong identifier", 40 * sector, "CD002", 1, false},
        {"descriptor type not 1", 40 * sector, "CD001", 0xFF, true},
    };
    for (const Case& c : cases) {
        ImageBuilder image(40);
        if (c.identifier) image.volume(18, sector, c.identifier, c.type);
        image.directory(18, {dir(dot, 18), dir(dotdot, 18)});
        // Cut only after everything is placed: volume and directory write up to sector 18 without
        // checking the vector's size.
        image.bytes().resize(c.bytes);
        const auto path = save(image, "case.iso");
        if (c.accepted) {
            // The braces matter: IsoImage(path); as a statement would declare a new variable named
            // path.
            EXPECT_NO_THROW(IsoImage{path}) << c.what;
            continue;
        }
        try {
            IsoImage iso(path);
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const corvane::Error& e) {
            EXPECT_EQ(std::string(e.what()), "Not an ISO9660 image: " + path.string()) << c.what;
        }
    }
}

TEST_F(IsoImageTest, RecordWalkFollowsSectorsAndStopsAtBrokenRecords) {
    // Root of two sectors: a zero length byte mid-sector moves on to the next sector.
    ImageBuilder image(40);
    image.volume(18, 2 * sector);
    // The records take 34 + 34 + 36 = 104 bytes and the rest of sector 18 is zeros. B and the
    // three folders are found only if the walk goes on at sector 19.
    image.directory(18, {dir(dot, 18, 2 * sector), dir(dotdot, 18), file("A;1", 30, 1)});
    // PAST is given 114 bytes: its dot entries and KEPT end at 108, and LOST would end at 148.
    image.directory(19, {file("B;1", 31, 1), dir("FULL", 20), dir("SHORT", 21), dir("PAST", 22, 114)});
    // A sector filled to its last byte: ten records of 198 bytes after the dot entries.
    std::vector<iso_test::Record> full{dir(dot, 20), dir(dotdot, 18)};
    for (int i = 0; i < 10; ++i) {
        auto r = file("F" + std::to_string(i) + ";1", 30, 1);
        // 2 * 34 + 10 * 198 = 2048, so the last record ends exactly on the sector boundary and
        // still has to count.
        r.length = 198;
        full.push_back(r);
    }
    image.directory(20, full);
    // A record shorter than 34 bytes ends the walk.
    auto runt = file("X;1", 30, 1);
    // The runt is stored as 20 bytes with LOST directly behind it, so a walk that merely skipped
    // the runt would find LOST.
    runt.length = 20;
    image.directory(21, {dir(dot, 21), dir(dotdot, 18), file("KEPT;1", 30, 1), runt, file("LOST;1", 30, 1)});
    // A record running past the directory's size (114) ends the walk.
    image.directory(22, {dir(dot, 22), dir(dotdot, 18), file("KEPT;1", 30, 1), file("LOST;1", 30, 1)});
    IsoImage iso(save(image));

    EXPECT_THAT(iso.list(""), ElementsAre("A", "B", "FULL", "PAST", "SHORT"));
    EXPECT_EQ(iso.list("FULL").size(), 10u);
    EXPECT_THAT(iso.list("SHORT"), ElementsAre("KEPT"));
    EXPECT_THAT(iso.list("PAST"), ElementsAre("KEPT"));
}

TEST_F(IsoImageTest, NamesDifferingInCaseOrVersionShareOneKeyAndTheLaterWins) {
    ImageBuilder image(40);
    image.volume(18, sector);
    // The two files have different sectors and sizes, which shows whose record was kept. Without
    // its version the identifier ;1 is an empty name, whose key would be the root's own; following
    // it to sector 20 would add INNER to the root.
    image.directory(18, {dir(dot, 18), dir(dotdot, 18), file("a.txt;1", 30, 1), file("A.TXT;2", 31, 2),
                         dir(";1", 20)});
    image.directory(20, {dir(dot, 20), dir(dotdot, 18), file("INNER;1", 30, 1)});
    IsoImage iso(save(image));

    const auto entry = iso.find("a.txt");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->lba, 31u);
    EXPECT_EQ(entry->size, 2u);
    EXPECT_EQ(entry->name, "A.TXT");
    EXPECT_THAT(iso.list(""), ElementsAre("A.TXT"));
    // A nameless record does not take the place of its own directory.
    EXPECT_EQ(iso.find("")->lba, 18u);
    EXPECT_TRUE(iso.find("")->is_directory);
}

TEST_F(IsoImageTest, ContentsBelowDepthSixteenAreNotIndexed) {
    ImageBuilder image(60);
    image.volume(18, sector);
    std::string path;
    // Level n lies in sector 18 + n and names level n + 1, so D16 is sector 34 and D17 is sector
    // 35. Sector 35 holds DEEP, a valid record that must stay out of the index.
    for (uint32_t level = 0; level <= 17; ++level) {
        const uint32_t lba = 18 + level;
        std::vector<iso_test::Record> records{dir(dot, lba), dir(dotdot, lba)};
        records.push_back(level < 17 ? dir("D" + std::to_string(level + 1), lba + 1) : file("DEEP;1", 50, 1));
        image.directory(lba, records);
    }
    IsoImage iso(save(image));
    for (int level = 1; level <= 16; ++level) path += (level > 1 ? "/D" : "D") + std::to_string(level);
    EXPECT_THAT(iso.list(path), ElementsAre("D17"));  // depth 16 is read
    ASSERT_TRUE(iso.find(path + "/D17"));             // depth 17 has its entry
    EXPECT_THAT(iso.list(path + "/D17"), IsEmpty());  // but not its contents
}

TEST_F(IsoImageTest, ExtentsOutsideTheImageContributeNothing) {
    ImageBuilder image(32);
    image.volume(18, sector);
    // The image ends after sector 31. FAR starts beyond it, HUGE starts inside but runs out, and
    // ACROSS needs sector 32 as well.
    image.directory(18, {dir(dot, 18), dir(dotdot, 18), dir("FAR", 1000), dir("HUGE", 20, 0xFFFFFFFF),
                         dir("ACROSS", 31, 2 * sector), file("BIGFILE;1", 20, 0xFFFFFFFF)});
    // Sectors 20 and 31 hold valid records, so a reader that shortened an extent to fit, rather
    // than leaving it out, would list HIDDEN.
    image.directory(20, {dir(dot, 20), dir(dotdot, 18), file("HIDDEN;1", 25, 1)});
    image.directory(31, {dir(dot, 31), dir(dotdot, 18), file("HIDDEN;1", 25, 1)});
    IsoImage iso(save(image));

    for (const char* name : {"FAR", "HUGE", "ACROSS"}) {
        EXPECT_TRUE(iso.find(name)) << name;
        EXPECT_THAT(iso.list(name), IsEmpty()) << name;
    }
    EXPECT_EQ(iso.find("BIGFILE")->size, 0xFFFFFFFFu);  // a file's extent is only recorded
}

TEST_F(IsoImageTest, DirectoriesListingThemselvesOrAnAncestorAreReadOnce) {
    // 64 KiB: forty names for the root itself, each of which would otherwise
    // be walked again sixteen levels down.
    ImageBuilder image(32);
    image.volume(18, sector);
    std::vector<iso_test::Record> root{dir(dot, 18), dir(dotdot, 18), dir("A", 20)};
    for (int i = 0; i < 40; ++i) root.push_back(dir("SELF" + std::to_string(i), 18));
    image.directory(18, root);
    // BACK is A itself, UP is the root, and INSIDE has A's first sector but a size of one byte, so
    // comparing complete extents for equality would not catch it.
    image.directory(20, {dir(dot, 20), dir(dotdot, 18), dir("BACK", 20), dir("UP", 18), dir("INSIDE", 20, 1),
                         file("F;1", 25, 1)});
    IsoImage iso(save(image));

    EXPECT_EQ(iso.list("").size(), 41u);
    EXPECT_THAT(iso.list("SELF0"), IsEmpty());
    EXPECT_THAT(iso.list("A"), ElementsAre("BACK", "F", "INSIDE", "UP"));
    EXPECT_THAT(iso.list("A/BACK"), IsEmpty());
    EXPECT_THAT(iso.list("A/UP"), IsEmpty());
    EXPECT_THAT(iso.list("A/INSIDE"), IsEmpty());  // overlaps A's extent
    // Paths are looked up in the index, not followed through the disc's records, so the root's
    // children do not appear again under SELF0.
    EXPECT_FALSE(iso.find("SELF0/A"));
}

}  // namespace
