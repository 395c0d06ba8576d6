/*
 * Makes small disc images, most with one fault each, and compares the whole text that
 * examine_image answers. A set of good files is copied, one entry is changed, the set becomes an
 * image in the test's folder, and the verdict on it is either a refusal or "accepted". Images that
 * the disc maker would not produce are patched or laid out by hand. Since full sentences are
 * compared, a change of wording in the checks has to be repeated here. The last test keeps the
 * discs plain and changes the game profile instead, to show which of its fields decide.
 */
#include "kit/install/disc_checks.h"

#include "kit/settings/game_profile.h"
#include "param_sfo_writer.h"
#include "runtime/sha256.h"
#include "test_discs.h"
#include "tests/kit/io/iso_builder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <functional>

namespace {

namespace fs = std::filesystem;
using disc_test::bytes_of;
using disc_test::Files;
using halvard::install::examine_image;
using halvard::install::InstallError;
using sfo_test::text;
using sfo_test::write_param_sfo;

// The refusal's text, or "accepted".
std::string verdict(const fs::path& image, const halvard::GameProfile& profile = halvard::game()) {
    // Only an InstallError becomes text. An exception of another type leaves this helper and fails
    // the test, so a low-level error that was never put into words cannot pass as a refusal.
    // Warnings on stderr are not part of the verdict.
    try {
        examine_image(image, profile);
        return "accepted";
    } catch (const InstallError& e) {
        return e.what();
    }
}

class DiscChecksTest : public testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the bodies can take xorriso for
        // granted.
        if (!disc_test::have_xorriso()) GTEST_SKIP() << "xorriso is not installed";
    }
    fs::path disc(const std::string& name, const Files& files, const std::vector<std::string>& folders = {}) {
        const fs::path path = folder_ / name;
        disc_test::make_disc(path, files, folders);
        return path;
    }
    // Puts the bytes at the path whether or not the good set already has it, so this both replaces
    // a file and adds one.
    Files good_with(const std::string& path, std::vector<uint8_t> bytes) {
        Files files = disc_test::good_files();
        files[path] = std::move(bytes);
        return files;
    }
    Files good_without(const std::string& path) {
        Files files = disc_test::good_files();
        // Erasing a path that is not in the set changes nothing: a misspelt path would give a
        // plain good disc, not an error.
        files.erase(path);
        return files;
    }
    iso_test::TempFolder folder_;
};

// Follows the disc's name and id directly, hence the leading full stop. The supported id is
// written with a hyphen, while the id found on a disc is quoted as it stands there.
const std::string wrong_release =
    ". Glidewake Skelda Native supports only Glidewake Skelda, the US Evergreen release (v2.00) with disc id "
    "ZKXQ-40271. Other releases and regions are not supported.";
const std::string wrong_executable =
    " is Glidewake Skelda (ZKXQ-40271), but its executable is not the version Glidewake Skelda Native supports. "
    "The image may be patched, modified or damaged; make it again from an unmodified disc.";
// Names no file, so the cut image and the one with an impossible size share it unchanged.
const std::string incomplete =
    "The disc image is incomplete: it ends before the files it lists. The file may be truncated or damaged; make "
    "the image again.";

// Each row's message shows which check answered, so the rows also fix what counts as the same
// fault. A folder at the path of PARAM.SFO is as good as no PARAM.SFO, and an empty title is as
// good as none. Four bytes of ELF magic are a wrong executable, but with a fifth byte the answer
// is that the executable cannot be loaded.
TEST_F(DiscChecksTest, EachFaultHasItsMessage) {
    const std::string sfo = "PSP_GAME/PARAM.SFO";
    const std::string boot = "PSP_GAME/SYSDIR/BOOT.BIN";
    // The entries given are the whole PARAM.SFO, not additions to the good one: a row that lists
    // only a title has no disc id.
    const auto sfo_with = [&](std::vector<sfo_test::SfoEntry> entries) { return good_with(sfo, write_param_sfo(entries)); };

    // The image is built only when the loop calls make. The name is handed to make, so the file on
    // disk and the name quoted in the message stay the same.
    struct Case {
        std::string name;
        std::function<fs::path(const std::string&)> make;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"folder.iso", [&](const std::string& n) { fs::create_directory(folder_ / n); return folder_ / n; },
         "\"folder.iso\" is not a file Glidewake Skelda Native can open."},
        {"missing.iso", [&](const std::string& n) { return folder_ / n; },
         "\"missing.iso\" is not a file Glidewake Skelda Native can open."},
        {"tiny.iso", [&](const std::string& n) { iso_test::write_bytes(folder_ / n, "abc"); return folder_ / n; },
         "\"tiny.iso\" is empty or cannot be read."},
        {"game.cso",
         [&](const std::string& n) {
             // A compressed image is refused even when an ISO reader would open it.
             auto image = iso_test::read_bytes(disc("inner.iso", disc_test::good_files()));
             // ISO 9660 leaves the first 16 sectors to the system, so these four bytes damage
             // nothing an ISO reader looks at. The refusal therefore has to come from the magic
             // and not from a failed read.
             std::copy_n("CISO", 4, image.begin());
             iso_test::write_bytes(folder_ / n, std::string(image.begin(), image.end()));
             return folder_ / n;
         },
         "\"game.cso\" is a compressed image. Glidewake Skelda Native needs an uncompressed .iso image of the disc; "
         "decompress it first."},
        {"game.zso",
         [&](const std::string& n) { iso_test::write_bytes(folder_ / n, "ZISO" + std::string(40000, '\0')); return folder_ / n; },
         "\"game.zso\" is a compressed image. Glidewake Skelda Native needs an uncompressed .iso image of the disc; "
         "decompress it first."},
        {"noise.iso",
         [&](const std::string& n) { iso_test::write_bytes(folder_ / n, std::string(65536, '\xAB')); return folder_ / n; },
         "\"noise.iso\" is not a disc image Glidewake Skelda Native can read. Choose an uncompressed .iso image of "
         "the game's PSP disc."},
        {"ps3.iso", [&](const std::string& n) { return disc(n, {{"PS3_GAME/PARAM.SFO", disc_test::good_param_sfo()}}); },
         "\"ps3.iso\" is a PlayStation 3 disc image. Glidewake Skelda Native needs the PSP disc image of Glidewake "
         "Skelda: an .iso whose top level holds a PSP_GAME folder."},
        {"other.iso", [&](const std::string& n) { return disc(n, {{"GAME/DATA.BIN", bytes_of("data")}}); },
         "\"other.iso\" is not a PSP game disc image: it has no PSP_GAME/PARAM.SFO."},
        {"sfodir.iso", [&](const std::string& n) { return disc(n, good_without(sfo), {sfo}); },
         "\"sfodir.iso\" is not a PSP game disc image: it has no PSP_GAME/PARAM.SFO."},
        {"noid.iso", [&](const std::string& n) { return disc(n, sfo_with({{"TITLE", text("Glidewake Skelda")}})); },
         "\"noid.iso\" has no disc id in PSP_GAME/PARAM.SFO, so it is not an image Glidewake Skelda Native "
         "supports."},
        {"binid.iso", [&](const std::string& n) { return disc(n, sfo_with({{"DISC_ID", text("ZKXQ40271"), 0x0004}})); },
         "\"binid.iso\" has no disc id in PSP_GAME/PARAM.SFO, so it is not an image Glidewake Skelda Native "
         "supports."},
        {"lower.iso",
         [&](const std::string& n) {
             // The id is compared with its case: the right letters in lower case count as another
             // release.
             return disc(n, sfo_with({{"DISC_ID", text("zkxq40271")}, {"TITLE", text("Glidewake Skelda")}}));
         },
         "\"lower.iso\" is Glidewake Skelda (zkxq40271)" + wrong_release},
        {"untitled.iso", [&](const std::string& n) { return disc(n, sfo_with({{"DISC_ID", text("ABCD12345")}})); },
         "\"untitled.iso\" is disc ABCD12345" + wrong_release},
        {"emptytitle.iso",
         [&](const std::string& n) { return disc(n, sfo_with({{"DISC_ID", text("ABCD12345")}, {"TITLE", text("")}})); },
         "\"emptytitle.iso\" is disc ABCD12345" + wrong_release},
        {"noboot.iso", [&](const std::string& n) { return disc(n, good_without(boot)); },
         "\"noboot.iso\" has the right disc id but no PSP_GAME/SYSDIR/BOOT.BIN. The image is incomplete or "
         "modified; make it again from your disc."},
        {"five.iso", [&](const std::string& n) { return disc(n, good_with(boot, bytes_of(std::string("\x7F" "ELF\x01", 5)))); },
         "\"five.iso\" holds an executable that cannot be loaded: Truncated ELF structure in BOOT.BIN."},
        {"sixty.iso",
         [&](const std::string& n) {
             // A whole ELF header of a MIPS executable, and nothing it points at.
             std::vector<uint8_t> elf(60, 0);
             // The literal is split because the E would otherwise be read as one more hex digit
             // after \x7F. The three bytes after the magic say 32-bit, little-endian and version
             // 1.
             std::copy_n("\x7F" "ELF\x01\x01\x01", 7, elf.begin());
             // Type 2 is an executable and machine 8 is MIPS; both are 16-bit fields with a zero
             // high byte. The program header count stays 0, so the header is valid but there is no
             // segment to load.
             elf[16] = 2;
             elf[18] = 8;
             return disc(n, good_with(boot, elf));
         },
         "\"sixty.iso\" holds an executable that cannot be loaded: ELF contains no PT_LOAD segment."},
        {"bigboot.iso",
         [&](const std::string& n) {
             // BOOT.BIN claims 32 MiB, and the (sparse) image holds them: refused before reading.
             iso_test::IsoTree tree;
             tree.add_file("PSP_GAME/SYSDIR/BOOT.BIN", disc_test::boot_bin());
             tree.add_file(sfo, disc_test::good_param_sfo());
             auto image = tree.build();
             const std::string name = "BOOT.BIN;1";
             const auto at = std::search(image.begin(), image.end(), name.begin(), name.end());
             // The record's size field (both byte orders) lies 33 - 10 bytes before its name.
             const size_t size_at = size_t(at - image.begin()) - 33 + 10;
             const uint32_t size = 32 * 1024 * 1024;
             // ISO 9660 stores the size twice, little-endian and then big-endian. 32 MiB is
             // 0x02000000, so the eight bytes become 00 00 00 02 02 00 00 00. Both halves must
             // agree, whichever one a reader uses.
             for (int i = 0; i < 4; ++i) {
                 image[size_at + i] = uint8_t(size >> (8 * i));
                 image[size_at + 7 - i] = uint8_t(size >> (8 * i));
             }
             iso_test::ImageBuilder::save_bytes(folder_ / n, image);
             // The image must be longer than the 32 MiB claimed, or the answer would be that the
             // image is incomplete, not that the executable is too large.
             fs::resize_file(folder_ / n, 64ull * 1024 * 1024);
             return folder_ / n;
         },
         "\"bigboot.iso\" holds an executable of 33554432 bytes, more than the 24 MiB of memory a PSP game has. The "
         "image is damaged or modified; make it again from your disc."},
        {"notelf.iso", [&](const std::string& n) { return disc(n, good_with(boot, bytes_of("~PSP\x01\x02\x03"))); },
         "\"notelf.iso\"" + wrong_executable},
        {"magiconly.iso", [&](const std::string& n) { return disc(n, good_with(boot, bytes_of("\x7F" "ELF"))); },
         "\"magiconly.iso\"" + wrong_executable},
        {"cut.iso",
         [&](const std::string& n) {
             // PARAM.SFO is the image's last file; the image ends 50 bytes into it.
             iso_test::IsoTree tree;
             tree.add_file("PSP_GAME/SYSDIR/BOOT.BIN", disc_test::boot_bin());
             tree.add_file(sfo, disc_test::good_param_sfo());
             auto image = tree.build();
             // Takes away the last sector and gives 50 bytes back: with sectors of 2048 bytes the
             // image loses 1998. The directory still lists the file at its full size.
             image.resize(image.size() - iso_test::sector + 50);
             iso_test::ImageBuilder::save_bytes(folder_ / n, image);
             return folder_ / n;
         },
         incomplete},
        {"huge.iso",
         [&](const std::string& n) {
             // A PARAM.SFO that claims 4 GiB is refused before anything is allocated for it.
             iso_test::ImageBuilder image(24);
             image.volume(18, iso_test::sector);
             // The names \0 and \1 stand for the folder itself and its parent. The root is its own
             // parent, so both point at sector 18; in PSP_GAME below, they point at 19 and 18.
             image.directory(18, {iso_test::dir(std::string(1, '\0'), 18), iso_test::dir(std::string(1, '\1'), 18),
                                  iso_test::dir("PSP_GAME", 19)});
             // The size fits its 32-bit field, but the end of the file does not: 20 * 2048 +
             // 4294967280 is 4295008240, past 4294967295. A sum kept in 32 bits would wrap to a
             // small number and seem to lie within the image.
             image.directory(19, {iso_test::dir(std::string(1, '\0'), 19), iso_test::dir(std::string(1, '\1'), 18),
                                  iso_test::file("PARAM.SFO;1", 20, 0xFFFFFFF0)});
             image.save(folder_ / n);
             return folder_ / n;
         },
         incomplete},
    };
    for (const Case& c : cases) EXPECT_EQ(verdict(c.make(c.name)), c.message) << c.name;
}

TEST_F(DiscChecksTest, GoodDiscIsAcceptedWithTheUnknownEditionWarning) {
    Files files = disc_test::good_files();
    // The id is padded with seven zero bytes to 16, and must still be read as the nine characters
    // before them. The explicit length is needed, as the string would otherwise end at the first
    // zero.
    files["PSP_GAME/PARAM.SFO"] = write_param_sfo({{"DISC_ID", std::string("ZKXQ40271\0\0\0\0\0\0\0", 16)}});
    const fs::path image = disc("good.iso", files);

    // One capture spans both calls, so the expected text holds the same warning twice.
    testing::internal::CaptureStderr();
    const auto checked = examine_image(image);
    const auto info = halvard::install::check_image(image);  // checks afresh, warning again
    const std::string warning = testing::internal::GetCapturedStderr();

    EXPECT_EQ(checked.info.size, fs::file_size(image));
    EXPECT_EQ(checked.executable, disc_test::boot_bin());
    EXPECT_EQ(info.size, fs::file_size(image));
    // The digest comes from the bytes just compared with the made BOOT.BIN, so the expected
    // warning follows the test data if that changes.
    const std::string digest = corvane::sha256_bytes(std::span<const unsigned char>(checked.executable));
    EXPECT_EQ(warning, "warning: good.iso holds an edition of Glidewake Skelda this build does not know "
                       "(executable SHA-256 " + digest + "); it will run under the interpreter\n"
                       "warning: good.iso holds an edition of Glidewake Skelda this build does not know "
                       "(executable SHA-256 " + digest + "); it will run under the interpreter\n");
}

// One good disc is judged under several profiles, so a different answer can come only from the
// profile.
TEST_F(DiscChecksTest, ProfileDecidesEditionsReleasesAndWording) {
    const fs::path good = disc("good.iso", disc_test::good_files());
    const std::string digest = corvane::sha256_bytes(std::span<const unsigned char>(disc_test::boot_bin()));

    // An executable whose digest is the profile's own is accepted without the warning that an
    // unknown one gets.
    halvard::GameProfile known = halvard::game();
    known.executable_sha256 = digest.c_str();
    testing::internal::CaptureStderr();
    EXPECT_EQ(verdict(good, known), "accepted");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // The digest is now listed only as a variant. Unknown executables are turned off, so
    // acceptance shows that the variant was matched.
    const halvard::ProfileVariant variants[] = {{digest.c_str(), "test edition", nullptr, nullptr, {}}};
    halvard::GameProfile edition = halvard::game();
    edition.variants = variants;
    edition.accept_unknown_executables = false;
    EXPECT_EQ(verdict(good, edition), "accepted");

    // The same disc with its digest listed nowhere: what was a warning under the default profile
    // becomes a refusal.
    halvard::GameProfile strict = halvard::game();
    strict.accept_unknown_executables = false;
    EXPECT_EQ(verdict(good, strict), "\"good.iso\"" + wrong_executable);

    const fs::path european = disc("eu.iso", good_with("PSP_GAME/PARAM.SFO",
                                                       write_param_sfo({{"DISC_ID", text("ZKXQ40300")}})));
    // The matching release is second, so the note must be found by its id and not taken from the
    // first entry. It replaces the general sentence about other releases and regions.
    const halvard::OtherRelease releases[] = {{"ZKXQ40999", "Not this one."},
                                              {"ZKXQ40300", "That is the European release; this build plays the US one."}};
    halvard::GameProfile noted = halvard::game();
    noted.other_releases = releases;
    // Without an edition text the message goes straight from the game's name to "disc id", leaving
    // out the release and version.
    noted.edition_text = nullptr;
    EXPECT_EQ(verdict(european, noted),
              "\"eu.iso\" is disc ZKXQ40300. Glidewake Skelda Native supports only Glidewake Skelda, disc id "
              "ZKXQ-40271. That is the European release; this build plays the US one.");
}

}  // namespace
