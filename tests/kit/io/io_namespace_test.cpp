// Guest path resolution, guest numbers, and the memory stick's confinement:
// no guest path leads outside the memory-stick folder.

#include <gmock/gmock.h>

#include <set>

#include "io_fixture.h"
#include "kit/io/file_namespace.h"

namespace io_test {
namespace {

using halvard::GuestDevice;
using halvard::GuestPath;
using halvard::resolve_guest_path;

// Tables check how guest strings resolve to a device and path and how guest numbers parse, with no
// files involved. The confinement tests share a fixture that lays host links in and around the
// memory-stick folder before each test. They then make guest calls such as open, rename and list,
// or call the confinement function directly. After the guest calls, the host folders are
// inspected, because a refused call must also leave no trace on the host.
struct ResolveCase {
    const char* guest;
    const char* current_directory;
    GuestDevice device;
    const char* path;
};

TEST(GuestPathResolution, DevicesSeparatorsDotsAndTheCurrentDirectory) {
    // A ".." at the root is dropped, so "disc0:/../../x" gives "x". Device names match in either
    // case, while the path keeps its case. A leading separator restarts at the root of the current
    // directory's device, and a named device overrides that directory altogether. With no current
    // directory, the device is the disc.
    const ResolveCase cases[] = {
        {"UMD0:\\PSP_GAME\\.\\USRDIR\\..\\SYSDIR\\EBOOT.BIN", "", GuestDevice::Disc, "PSP_GAME/SYSDIR/EBOOT.BIN"},
        {"disc0:/PSP_GAME/../PSP_GAME//SYSDIR/./EBOOT.BIN", "", GuestDevice::Disc, "PSP_GAME/SYSDIR/EBOOT.BIN"},
        {"umd1:\\psp_game\\sysdir\\eboot.bin", "", GuestDevice::Disc, "psp_game/sysdir/eboot.bin"},
        {"/PSP_GAME/SYSDIR/EBOOT.BIN", "", GuestDevice::Disc, "PSP_GAME/SYSDIR/EBOOT.BIN"},
        {"IsoFs0:/x/", "", GuestDevice::Disc, "x"},
        {"disc0:/../../x", "", GuestDevice::Disc, "x"},
        {"disc0:", "", GuestDevice::Disc, ""},
        {"", "", GuestDevice::Disc, ""},
        {"Fatms0:/PSP/SAVEDATA/X/DATA.BIN", "", GuestDevice::MemoryStick, "PSP/SAVEDATA/X/DATA.BIN"},
        {"ms0:PSP/SAVEDATA/X/DATA.BIN", "", GuestDevice::MemoryStick, "PSP/SAVEDATA/X/DATA.BIN"},
        {"MS0:/a:b", "", GuestDevice::MemoryStick, "a:b"},
        {"xyz0:/a", "", GuestDevice::Unknown, "a"},
        {"a.bin", "ms0:/PSP/GAME", GuestDevice::MemoryStick, "PSP/GAME/a.bin"},
        {"/a.bin", "ms0:/PSP/GAME", GuestDevice::MemoryStick, "a.bin"},
        {"\\DATA\\A.BIN", "disc0:/PSP_GAME", GuestDevice::Disc, "DATA/A.BIN"},
        {"../../../x", "ms0:/PSP", GuestDevice::MemoryStick, "x"},
        {"", "ms0:/PSP", GuestDevice::MemoryStick, "PSP"},
        {"umd0:/y", "ms0:/PSP", GuestDevice::Disc, "y"},
    };
    for (const ResolveCase& c : cases) {
        const GuestPath resolved = resolve_guest_path(c.guest, c.current_directory);
        EXPECT_EQ(resolved.device, c.device) << c.guest;
        EXPECT_EQ(resolved.path, c.path) << c.guest;
    }
}

TEST(GuestNumbers, HexadecimalDecimalAndWhatDoesNotParse) {
    const struct {
        const char* text;
        // Failed parses must give 0, the same value that "0" gives, so only the whole flag tells
        // them apart. UINT64_MAX is the last value accepted; one more fails rather than wrapping.
        uint64_t value;
        bool whole;
    } cases[] = {
        {"16", 16, true},          {"0x10", 16, true},    {"0x800", 0x800, true}, {"0", 0, true},
        {"", 0, false},            {"0x", 0, false},      {"12a", 0, false},      {"0x1g", 0, false},
        {"-1", 0, false},          {"+1", 0, false},      {"0X10", 0, false},  // callers lower-case first
        {"18446744073709551615", UINT64_MAX, true},       {"18446744073709551616", 0, false},
        {"0xFFFFFFFFFFFFFFFF1", 0, false},
    };
    for (const auto& c : cases) {
        const halvard::GuestNumber number = halvard::parse_guest_number(c.text);
        EXPECT_EQ(number.whole, c.whole) << '"' << c.text << '"';
        EXPECT_EQ(number.value, c.value) << '"' << c.text << '"';
    }
}

// Host links of every kind around a memory-stick folder, and a folder beside it
// that must stay as it was whatever the guest does.
class MemoryStickConfinement : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        outside = folder / "outside";
        fs::create_directories(outside);
        iso_test::write_bytes(outside / "secret.txt", "secret");
        fs::create_directories(ms0 / "inner");
        fs::create_directory_symlink(outside, ms0 / "out_dir");
        // The host resolves a relative link from the folder that holds it, so "../outside" names
        // the folder beside ms0.
        fs::create_directory_symlink("../outside", ms0 / "out_rel");
        fs::create_directory_symlink(ms0 / "inner", ms0 / "in_abs");
        fs::create_directory_symlink("inner", ms0 / "in_rel");
        // One step up from inner is ms0 itself, so this link stays inside, and "inner/up/j.txt"
        // lands in ms0 as "j.txt".
        fs::create_directory_symlink("..", ms0 / "inner" / "up");
        // Two steps up from inner is the parent of ms0, so this link leaves the folder.
        fs::create_directory_symlink("../..", ms0 / "inner" / "upup");
        // The target does not exist yet: creating a file through this link would make new.txt
        // outside, where the name check finds it.
        fs::create_symlink(outside / "new.txt", ms0 / "dangling");
        // This link points to itself, so it never resolves to a file or folder.
        fs::create_symlink("loop", ms0 / "loop");
        fs::create_symlink(outside / "secret.txt", ms0 / "secret_link");
    }

    // Names are taken relative to the folder and held in a set, so the order of the host's listing
    // does not matter.
    std::set<std::string> outside_names() const {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(outside))
            names.insert(entry.path().lexically_relative(outside).string());
        return names;
    }

    void expect_outside_untouched(const std::string& label) {
        // The names show files added or removed outside; the contents show a write or truncation
        // through secret_link, which leaves the names alone.
        EXPECT_EQ(outside_names(), std::set<std::string>{"secret.txt"}) << label;
        EXPECT_EQ(host_file(outside / "secret.txt"), "secret") << label;
    }

    fs::path outside;
};

TEST_F(MemoryStickConfinement, EveryGuestPathStaysInsideOrIsRefused) {
    const std::string absolute_outside = (outside / "e.txt").string();
    // Dots fold within the guest path before it meets the host folder: "ms0:/../../outside/x.txt"
    // becomes "outside/x.txt" below ms0, not a file in the real outside folder. A host absolute
    // path after the device likewise loses its root and lands below ms0.
    const struct {
        std::string guest;
        std::string current_directory;
        std::string inside;  // where the file lands below ms0; "" = refused
    } cases[] = {
        {"ms0:/../../outside/x.txt", "", "outside/x.txt"},
        {"ms0:\\..\\..\\x.txt", "", "x.txt"},
        {"MS0:/A/b.txt", "", "A/b.txt"},
        {"FatMs0:/c.txt", "", "c.txt"},
        {"ms0://tmp//d.txt", "", "tmp/d.txt"},
        {"ms0:" + absolute_outside, "", fs::path(absolute_outside).relative_path().string()},
        {"ms0:C:\\f.txt", "", "C:/f.txt"},
        {"ms0:/out_dir/g.txt", "", ""},
        {"ms0:/out_rel/g.txt", "", ""},
        {"ms0:/in_abs/h.txt", "", "inner/h.txt"},
        {"ms0:/in_rel/i.txt", "", "inner/i.txt"},
        {"ms0:/inner/up/j.txt", "", "j.txt"},
        {"ms0:/inner/upup/k.txt", "", ""},
        {"ms0:/dangling", "", ""},
        {"ms0:/loop/x.txt", "", ""},
        {"ms0:/secret_link", "", ""},
        {"../../../l.txt", "ms0:/inner", "l.txt"},
        {"/m.txt", "ms0:/inner", "m.txt"},
    };
    for (const auto& c : cases) {
        // Set for every case, even to empty, so that one case's directory does not carry over to
        // the next.
        halvard::io_state().current_directory = c.current_directory;
        const uint32_t fd = open(c.guest, 0x0602);  // write, create, truncate
        if (c.inside.empty()) {
            EXPECT_EQ(fd, 0x80010002) << c.guest;
        } else {
            // Values from 0x80000000 up are errors, so the test stops here rather than write to a
            // descriptor that was never opened.
            ASSERT_LT(fd, 0x80000000) << c.guest;
            // Each file holds its own guest path, so reading it back shows which case wrote it.
            EXPECT_EQ(write(fd, c.guest), c.guest.size());
            io("sceIoClose", {fd});
            EXPECT_EQ(host_file(ms0 / c.inside), c.guest) << c.guest;
        }
        expect_outside_untouched(c.guest);
    }
}

TEST_F(MemoryStickConfinement, LinksOutsideAreRefusedByEveryFunction) {
    const uint32_t stat = record;
    EXPECT_EQ(io("sceIoGetstat", {text("ms0:/secret_link"), stat}), 0x80010002);
    EXPECT_EQ(io("sceIoGetstat", {text("ms0:/out_dir"), stat}), 0x80010002);
    EXPECT_EQ(io("sceIoDopen", {text("ms0:/out_dir")}), 0x80010002);
    EXPECT_EQ(io("sceIoChdir", {text("ms0:/out_rel")}), 0x80010002);
    EXPECT_EQ(io("sceIoMkdir", {text("ms0:/out_dir/new"), 0777}), 0x80010002);
    EXPECT_EQ(io("sceIoRemove", {text("ms0:/secret_link")}), 0x80010002);
    EXPECT_EQ(io("sceIoRename", {text("ms0:/secret_link"), text("ms0:/taken.txt")}), 0x80010002);
    // Here the source is inside and only the target passes through a link, so both ends of a
    // rename need the check.
    EXPECT_EQ(io("sceIoRename", {text("ms0:/inner"), text("ms0:/out_dir/inner")}), 0x80010002);
    expect_outside_untouched("functions");
    EXPECT_TRUE(fs::is_directory(ms0 / "inner"));

    // A listing leaves out the links that lead outside and keeps the others.
    const uint32_t fd = io("sceIoDopen", {text("ms0:")});
    ASSERT_LT(fd, 0x80000000);
    std::set<std::string> names;
    // Dread returns 1 for each entry it fills in, and any other result ends the loop. The entry's
    // name starts 88 bytes into the record.
    while (io("sceIoDread", {fd, record}) == 1)
        names.insert(memory().read_c_string(record + 88, 256));
    // The self-link is left out too, although it leads nowhere rather than outside.
    EXPECT_EQ(names, (std::set<std::string>{"inner", "in_abs", "in_rel"}));
}

TEST_F(MemoryStickConfinement, TheMemoryStickFolderItselfIsNeverRemovedOrMoved) {
    // Emptying the folder matters: with the fixture's links still there, rmdir could fail merely
    // because the folder was not empty.
    fs::remove_all(ms0);
    fs::create_directories(ms0);
    EXPECT_EQ(io("sceIoRmdir", {text("ms0:/")}), 0x80010002);
    // The part "a" does not exist, but "a/.." folds back to the memory-stick root and must be
    // refused like "ms0:/".
    EXPECT_EQ(io("sceIoRmdir", {text("ms0:/a/..")}), 0x80010002);
    EXPECT_EQ(io("sceIoRename", {text("ms0:"), text("ms0:/moved")}), 0x80010002);
    EXPECT_TRUE(fs::is_directory(ms0));
}

// A host name ends at a 0 byte, so a part such as "..\0x" would climb out of the folder.
TEST_F(MemoryStickConfinement, APathHoldingAZeroByteIsRefused) {
    // The explicit length of 10 keeps the bytes after the zero; without it the string would end at
    // "..".
    EXPECT_TRUE(halvard::confine_to_folder(ms0, std::string("..\0x/e.txt", 10)).empty());
    EXPECT_TRUE(halvard::confine_to_folder(ms0, std::string("inner/\0", 7)).empty());
    // The same kind of path without a zero byte is accepted although e.txt does not exist, so the
    // refusals above come from the zero byte.
    EXPECT_FALSE(halvard::confine_to_folder(ms0, "inner/e.txt").empty());
}

}  // namespace
}  // namespace io_test

