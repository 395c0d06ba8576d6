/*
 * Checks how settings.ini is written, read and refused, how an installed game is found beside it,
 * and how the data folder's path is taken from the environment. The file tests build a real
 * temporary folder, put a file, link, FIFO or directory where settings.ini belongs, then compare
 * exact bytes, values or error text. A missing file counts as empty settings, while other failures
 * to read or write surface as corvane::Error.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include <cstdlib>
#include <string>

#include "kit/settings/user_data.h"
#include "runtime/error.h"
#include "test_files.h"
#include "tests/support/hostile_names.h"

namespace {

namespace fs = std::filesystem;
using namespace halvard::install;
using settings_test::read_text;
using settings_test::TempFolder;
using settings_test::write_text;

const char* const header =
    "# Written by SkeldaNative: the installer and the in-game menu (Esc, or L3+R3 on a gamepad).\n"
    "# disc_image: the disc image to play from; a relative path is inside this directory.\n";

TEST(SettingsFile, WrittenWholeWithHeaderInKeyOrder) {
    TempFolder folder;
    const fs::path nested = folder.path() / "a" / "b";
    write_settings_file(nested, {{"z.last", "1"}, {"a.first", ""}, {"B", "x = y"}});
    // The map sorts keys by byte value, which puts `B` (0x42) before `a` (0x61). The value `x = y`
    // keeps its spaces and its own `=`, since only the first `=` of a line ends the key.
    EXPECT_EQ(read_text(nested / "settings.ini"), std::string(header) + "B=x = y\na.first=\nz.last=1\n");
    EXPECT_FALSE(fs::exists(nested / "settings.ini.part"));
    // And it reads back as written.
    auto values = read_settings_file(nested);
    EXPECT_EQ(values, (std::map<std::string, std::string>{{"B", "x = y"}, {"a.first", ""}, {"z.last", "1"}}));
}

TEST(SettingsFile, MissingFileIsEmptyButUnreadableOneIsAnError) {
    TempFolder folder;
    EXPECT_TRUE(read_settings_file(folder.path()).empty());
    EXPECT_TRUE(read_settings_file(folder.path() / "no such folder").empty());
    fs::create_directory(folder.path() / "settings.ini");
    EXPECT_THROW(read_settings_file(folder.path()), corvane::Error);
}

TEST(SettingsFile, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
    TempFolder folder;
    const fs::path path = folder.path() / "settings.ini";
    // Gives the error's text, or `read` when nothing was thrown, so one comparison shows both the
    // outcome and the reason.
    auto refusal = [&]() -> std::string {
        try {
            read_settings_file(folder.path());
        } catch (const corvane::Error& error) {
            return error.what();
        }
        return "read";
    };
    // Nothing opens the other end of this FIFO, so a plain blocking open for reading would wait
    // here for good.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(refusal(), "Cannot read " + path.string() + ": it is not a regular file.");
    fs::remove(path);
    // The link leads to a device that never reaches an end of file; reading it whole to learn its
    // size would not finish.
    fs::create_symlink("/dev/zero", path);
    EXPECT_EQ(refusal(), "Cannot read " + path.string() + ": it is not a regular file.");
    fs::remove(path);
    // 4 + 1,048,576 bytes is four over the limit; the next write, 4 + 1,048,572, is exactly 1 MiB
    // and still accepted.
    write_text(path, "a=1\n" + std::string(1024 * 1024, '#'));
    EXPECT_EQ(refusal(), "Cannot read " + path.string() + ": it is larger than 1 MiB.");
    write_text(path, "a=1\n" + std::string(1024 * 1024 - 4, '#'));
    EXPECT_EQ(refusal(), "read");

    // A file the program may not read says so, not that it is no regular file (root reads any
    // file, so the check drops to another user in a child).
    write_text(path, "a=1\n");
    fs::permissions(path, fs::perms::none);
    // mkdtemp makes the folder 0700. The execute bits let the other user pass through it, so the
    // refusal comes from the file's own mode.
    fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const auto as_another_user = [&] {
        // The group goes first, because a process that has given up root may no longer change it.
        // Exit code 3 tells a failed drop from the expected 0.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
        std::cerr << refusal() << std::endl;
        // _Exit skips destructors and exit handlers, so the child does not remove the folder the
        // parent is still using.
        std::_Exit(0);
    };
    EXPECT_EXIT(as_another_user(), testing::ExitedWithCode(0), "settings.ini: Permission denied\\.\n");
}

TEST(SettingsFile, LinesEndAtLfCrlfOrALoneCr) {
    TempFolder folder;
    // A lone CR ends `a=1` and `d=x`; the `y` after it is a line without `=` and is dropped. The
    // `\r\r\n` makes an empty line, also dropped, and `e=5` counts without a final line break.
    write_text(folder.path() / "settings.ini", "a=1\rb=2\r\nc=3\nd=x\ry\r\r\ne=5");
    EXPECT_EQ(read_settings_file(folder.path()),
              (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "x"}, {"e", "5"}}));
}

TEST(SettingsFile, LineBreakInAKeyOrValueIsRefused) {
    TempFolder folder;
    write_text(folder.path() / "settings.ini", "old=1\n");
    // Written as it stands, the first value would put a second line, `disc_image=/x.iso`, into the
    // file and so change another setting.
    for (auto values : {std::map<std::string, std::string>{{"network.server", "a\ndisc_image=/x.iso"}},
                        std::map<std::string, std::string>{{"network.server", "a\rb"}},
                        std::map<std::string, std::string>{{"bad\nkey", "1"}}}) {
        try {
            write_settings_file(folder.path(), values);
            ADD_FAILURE() << "written";
        } catch (const corvane::Error& error) {
            std::string text = error.what();
            EXPECT_EQ(text.rfind("Cannot write ", 0), 0u) << text;
            EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
        }
        EXPECT_EQ(read_text(folder.path() / "settings.ini"), "old=1\n");
    }
}

// An entry at the old fixed temporary name is gone past; a device, FIFO, socket, link or folder
// at settings.ini itself is refused with the reason and left as it was.
TEST(SettingsFile, AFailedWriteSaysWhyAndKeepsWhatIsThere) {
    {
        TempFolder folder;
        write_text(folder.path() / "settings.ini", "old=1\n");
        fs::create_directory(folder.path() / "settings.ini.part");
        write_settings_file(folder.path(), {{"new", "2"}});
        EXPECT_NE(read_text(folder.path() / "settings.ini").find("new=2\n"), std::string::npos);
    }
    for (const auto& row : test_support::hostile_names()) {
        SCOPED_TRACE(row.label);
        TempFolder folder;
        const fs::path path = folder.path() / "settings.ini";
        test_support::HostileEntry entry(row.kind, path);
        // A row whose entry could not be made is passed over, since an ordinary write would then
        // succeed and be reported as a failure.
        if (!entry.made()) continue;
        try {
            write_settings_file(folder.path(), {{"new", "2"}});
            ADD_FAILURE() << "written";
        } catch (const corvane::Error& error) {
            EXPECT_EQ(std::string(error.what()), "Cannot write " + path.string() + ": " +
                                                     std::string(row.reason).substr(3));
        }
        EXPECT_EQ(entry.changed(), "");
        EXPECT_EQ(test_support::entries_besides(folder.path(), {"settings.ini", "settings.ini.outside"}),
                  std::vector<std::string>{});
    }
}

TEST(UserSettings, DiscImageSettingAndInstallation) {
    TempFolder folder;
    const fs::path data = folder.path();
    EXPECT_FALSE(find_installation(data).has_value());
    fs::create_directory(data / "EBOOT.ELF");  // a folder is not an installation
    EXPECT_FALSE(find_installation(data).has_value());
    fs::remove(data / "EBOOT.ELF");
    write_text(data / "EBOOT.ELF", "ELF");

    // No settings.ini: the copy in the folder, whether it exists or not.
    auto installed = find_installation(data);
    ASSERT_TRUE(installed.has_value());
    EXPECT_EQ(installed->executable, data / "EBOOT.ELF");
    EXPECT_EQ(installed->disc_image, data / "disc.iso");
    EXPECT_TRUE(installed->image_copied);

    // An absolute path is taken as it is and counts as not copied; a relative one is joined to the
    // data folder and counts as copied; an empty value falls back to `disc.iso`.
    struct Case {
        const char* file;
        fs::path disc_image;
        bool copied;
    } cases[] = {
        {"disc_image=/Volumes/Games/image.iso\n", "/Volumes/Games/image.iso", false},
        {"disc_image=images/game.iso\n", data / "images/game.iso", true},
        {"disc_image=\n", data / "disc.iso", true},
    };
    for (const auto& c : cases) {
        write_text(data / "settings.ini", c.file);
        installed = find_installation(data);
        ASSERT_TRUE(installed.has_value()) << c.file;
        EXPECT_EQ(installed->disc_image, c.disc_image) << c.file;
        EXPECT_EQ(installed->image_copied, c.copied) << c.file;
    }
}

TEST(UserSettings, SaveChangesOnlyDiscImage) {
    TempFolder folder;
    write_text(folder.path() / "settings.ini", "audio.volume=20\nfoo=bar\ndisc_image=old.iso\n");
    save_settings(folder.path(), {"/media/new.iso"});
    auto values = read_settings_file(folder.path());
    EXPECT_EQ(values, (std::map<std::string, std::string>{
                          {"audio.volume", "20"}, {"disc_image", "/media/new.iso"}, {"foo", "bar"}}));
    EXPECT_EQ(load_settings(folder.path()).disc_image, fs::path("/media/new.iso"));
}

TEST(UserSettings, UnreadableSettingsAreNeitherFatalNorOverwritten) {
    TempFolder folder;
    write_text(folder.path() / "EBOOT.ELF", "ELF");
    fs::create_directory(folder.path() / "settings.ini");
    testing::internal::CaptureStderr();
    auto installed = find_installation(folder.path());
    std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(installed.has_value());
    EXPECT_EQ(installed->disc_image, folder.path() / "disc.iso");
    EXPECT_EQ(printed.rfind("[settings] cannot read settings.ini: ", 0), 0u) << printed;
    // Saving must keep the keys it does not change, which it cannot do without reading them, so
    // here the failure is thrown rather than only printed.
    EXPECT_THROW(save_settings(folder.path(), {"disc.iso"}), corvane::Error);
    EXPECT_TRUE(fs::is_directory(folder.path() / "settings.ini"));
}

TEST(UserDataFolder, VariableIsTakenUnchanged) {
    ::setenv("SKELDA_DATA_DIR", "relative/data", 1);
    EXPECT_EQ(user_data_directory(), fs::path("relative/data"));
    ::setenv("SKELDA_DATA_DIR", "/tmp/skelda data/", 1);
    // Path comparison tells `data/` from `data`, so this fails if the trailing slash is trimmed.
    EXPECT_EQ(user_data_directory(), fs::path("/tmp/skelda data/"));
    ::unsetenv("SKELDA_DATA_DIR");
}

TEST(UserDataFolder, Utf8TextSurvivesByteForByte) {
    // A hex escape takes in each hex digit that follows it, so a digit or a letter from a to f
    // straight after one would alter the byte.
    const std::string text = "/home/j\xC3\xBCrgen/\xE3\x82\xB9\xE3\x82\xB1\xE3\x83\xAB\xE3\x83\x80/disc.iso";
    EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text);
    EXPECT_EQ(path_from_utf8(text).filename(), fs::path("disc.iso"));
}

}  // namespace
