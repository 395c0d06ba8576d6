// The file IO module's directory, status and folder functions, the current
// directory, the UMD drive functions and the module's registration.

#include <gmock/gmock.h>

#include <ctime>

#include "io_fixture.h"
#include "runtime/error.h"

namespace io_test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Mirrors a 16-byte guest record: six 16-bit fields at offsets 0 to 10, then the microseconds at
// 12. It is filled field by field with guest loads, so the host's struct layout does not matter.
struct GuestTime {
    uint16_t year, month, day, hour, minute, second;
    uint32_t microseconds;
};

GuestTime guest_time(const corvane::GuestMemory& memory, uint32_t at) {
    return {memory.load16(at), memory.load16(at + 2), memory.load16(at + 4), memory.load16(at + 6),
            memory.load16(at + 8), memory.load16(at + 10), memory.load32(at + 12)};
}

class IoModule : public IoTest {
protected:
    // Fills the record area with 0xAA so that every byte written shows.
    void smear(uint32_t length = 400) { memory().copy_in(record, std::vector<uint8_t>(length, 0xAA)); }

    // Checks the 88-byte record by offset: mode at 0, attributes at 4, the 64-bit size in two
    // words at 8, the times at 16, 32 and 48, the first sector at 64, and zeros from 68 to 87.
    void expect_stat(uint32_t at, uint32_t mode, uint32_t attributes, uint64_t size, uint32_t lba) {
        EXPECT_EQ(memory().load32(at), mode);
        EXPECT_EQ(memory().load32(at + 4), attributes);
        EXPECT_EQ(memory().load32(at + 8) | (uint64_t{memory().load32(at + 12)} << 32), size);
        EXPECT_EQ(memory().load32(at + 64), lba);
        EXPECT_EQ(guest_bytes(at + 68, 20), std::string(20, '\0'));
        // The three times are one reading of the local clock, microseconds 0.
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        // tm_year counts from 1900 and tm_mon from 0, hence the additions. Only year and month are
        // held against the host clock; the other two times are compared with this one byte by
        // byte.
        const GuestTime creation = guest_time(memory(), at + 16);
        EXPECT_EQ(creation.year, local.tm_year + 1900);
        EXPECT_EQ(creation.month, local.tm_mon + 1);
        EXPECT_EQ(creation.microseconds, 0u);
        EXPECT_EQ(guest_bytes(at + 16, 16), guest_bytes(at + 32, 16));
        EXPECT_EQ(guest_bytes(at + 16, 16), guest_bytes(at + 48, 16));
    }

    // Reads entries until sceIoDread answers something other than 1, which covers both the end, 0,
    // and an error code. Each entry overwrites the record area, so a record checked afterwards
    // must be read again.
    std::vector<std::string> listing(const std::string& path) {
        const uint32_t fd = io("sceIoDopen", {text(path)});
        EXPECT_LT(fd, 0x80000000u) << path;
        std::vector<std::string> names;
        while (io("sceIoDread", {fd, record}) == 1)
            names.push_back(memory().read_c_string(record + 88, 257));
        EXPECT_EQ(io("sceIoDclose", {fd}), 0u);
        return names;
    }

    // Turns the file's byte offset in the image into a sector number. The descriptor it opens
    // stays open, so each call also uses up a number.
    uint32_t disc_lba(const std::string& path) {
        return static_cast<uint32_t>(open_file(open(path)).offset / 2048);
    }
};

// Folders give mode 0x11FF, attributes 0x17 and size 0; files give 0x21FF and 0x27 with their real
// size. The sector is 0 on the memory stick and the first sector of the file on the disc.
TEST_F(IoModule, StatRecordsOfFilesAndFolders) {
    fs::create_directories(ms0 / "PSP" / "SAVEDATA");
    iso_test::write_bytes(ms0 / "PSP" / "file.bin", std::string(123, 'x'));
    smear();
    EXPECT_EQ(io("sceIoGetstat", {text("ms0:/PSP"), record}), 0u);
    expect_stat(record, 0x11FF, 0x17, 0, 0);
    EXPECT_EQ(memory().load8(record + 88), 0xAA);  // nothing past the 88 bytes
    EXPECT_EQ(io("sceIoGetstat", {text("ms0:/PSP/file.bin"), record}), 0u);
    expect_stat(record, 0x21FF, 0x27, 123, 0);
    EXPECT_EQ(io("sceIoGetstat", {text("disc0:/PSP_GAME/SYSDIR/EBOOT.BIN"), record}), 0u);
    expect_stat(record, 0x21FF, 0x27, 3000, disc_lba("disc0:/PSP_GAME/SYSDIR/EBOOT.BIN"));
    EXPECT_EQ(io("sceIoGetstat", {text("disc0:/EMPTY"), record}), 0u);
    EXPECT_EQ(memory().load32(record), 0x11FFu);

    testing::internal::CaptureStderr();
    EXPECT_EQ(io("sceIoGetstat", {text("ms0:/nope"), record}), 0x80010002);
    EXPECT_EQ(io("sceIoGetstat", {text("disc0:/NOPE"), record}), 0x80010002);
    // An unknown device answers 0x80010002 here, while opening a file on it gives 0x80010013. The
    // same holds for a disc path when no image is installed.
    EXPECT_EQ(io("sceIoGetstat", {text("xyz0:/a"), record}), 0x80010002);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[io] getstat ms0:/nope -> 0x80010002\n[io] getstat disc0:/NOPE -> 0x80010002\n"
              "[io] getstat xyz0:/a -> 0x80010002\n");
    install("");
    EXPECT_EQ(io("sceIoGetstat", {text("disc0:/PSP_GAME"), record}), 0x80010002);
}

TEST_F(IoModule, DirectoryEntriesHoldAStatAndTheName) {
    fs::create_directories(ms0 / "PSP");
    // 255 characters and the closing zero exactly fill the 256-byte name field at 88, so the entry
    // ends at 344. The 0xAA found there shows that nothing is written past it.
    const std::string long_name(255, 'n');
    iso_test::write_bytes(ms0 / "PSP" / long_name, "12345");
    const uint32_t fd = io("sceIoDopen", {text("ms0:/PSP")});
    const uint32_t entry = record;
    smear();
    EXPECT_EQ(io("sceIoDread", {fd, entry}), 1u);
    expect_stat(entry, 0x11FF, 0x17, 0, 0);
    EXPECT_EQ(guest_bytes(entry + 88, 2), std::string(".\0", 2));
    // After "." the rest of the field must be zero, up to byte 343, so that no part of an earlier,
    // longer name or of the smear stays behind.
    EXPECT_EQ(guest_bytes(entry + 89, 255), std::string(255, '\0'));
    EXPECT_EQ(memory().load8(entry + 344), 0xAA);
    EXPECT_EQ(io("sceIoDread", {fd, entry}), 1u);
    EXPECT_EQ(memory().read_c_string(entry + 88, 256), "..");
    EXPECT_EQ(io("sceIoDread", {fd, entry}), 1u);
    expect_stat(entry, 0x21FF, 0x27, 5, 0);
    EXPECT_EQ(guest_bytes(entry + 88, 256), long_name + std::string(1, '\0'));
    // Reading on at the end keeps answering 0; it neither starts over nor becomes an error.
    EXPECT_EQ(io("sceIoDread", {fd, entry}), 0u);
    EXPECT_EQ(io("sceIoDread", {fd, entry}), 0u);
    EXPECT_EQ(io("sceIoDread", {open("disc0:/DATA/A.BIN"), entry}), 0x80010009);
    EXPECT_EQ(io("sceIoDread", {99, entry}), 0x80010009);
}

// "." and ".." appear in a memory-stick folder but not in its root, and not on the disc, whose
// entries come sorted by name. The memory-stick root is compared without order, since the host
// promises none.
TEST_F(IoModule, ListingsOfTheMemoryStickAndTheDisc) {
    fs::create_directories(ms0 / "PSP" / "SAVEDATA");
    iso_test::write_bytes(ms0 / "top.txt", "t");
    EXPECT_THAT(listing("ms0:/PSP"), ElementsAre(".", "..", "SAVEDATA"));
    EXPECT_THAT(listing("ms0:"), testing::UnorderedElementsAre("PSP", "top.txt"));
    EXPECT_THAT(listing("disc0:/"), ElementsAre("DATA", "EMPTY", "PSP_GAME"));
    EXPECT_THAT(listing("umd0:/PSP_GAME/USRDIR"), ElementsAre("FORTY.BIN", "HELLO.TXT"));
    EXPECT_THAT(listing("disc0:/EMPTY"), ElementsAre());

    // Each disc entry carries its first sector.
    const uint32_t fd = io("sceIoDopen", {text("disc0:/PSP_GAME/USRDIR")});
    // Two reads on purpose: the first entry is FORTY.BIN, and the second overwrites it with
    // HELLO.TXT, whose sector and size are checked.
    io("sceIoDread", {fd, record});
    io("sceIoDread", {fd, record});
    EXPECT_EQ(memory().load32(record + 64), disc_lba("disc0:/PSP_GAME/USRDIR/HELLO.TXT"));
    EXPECT_EQ(memory().load32(record + 8), hello_text.size());

    testing::internal::CaptureStderr();
    EXPECT_EQ(io("sceIoDopen", {text("ms0:/nope")}), 0x80010002);
    // A file cannot be opened as a folder, and it fails with the same code and log line as a
    // missing path; so does an unknown device.
    EXPECT_EQ(io("sceIoDopen", {text("ms0:/top.txt")}), 0x80010002);
    EXPECT_EQ(io("sceIoDopen", {text("disc0:/DATA/A.BIN")}), 0x80010002);
    EXPECT_EQ(io("sceIoDopen", {text("xyz0:/")}), 0x80010002);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[io] dopen ms0:/nope -> not found\n[io] dopen ms0:/top.txt -> not found\n"
              "[io] dopen disc0:/DATA/A.BIN -> not found\n[io] dopen xyz0:/ -> not found\n");

    install("");
    // Without an image the root of the disc still opens and lists nothing, while a folder below it
    // is not found.
    EXPECT_THAT(listing("disc0:"), ElementsAre());
    EXPECT_EQ(io("sceIoDopen", {text("disc0:/DATA")}), 0x80010002);
}

// The stored path is normalized: the trailing separator goes, backslashes become slashes and UMD0:
// becomes disc0:. Relative paths are then joined to it.
TEST_F(IoModule, TheCurrentDirectory) {
    fs::create_directories(ms0 / "PSP" / "SAVEDATA");
    iso_test::write_bytes(ms0 / "PSP" / "SAVEDATA" / "DATA.BIN", "saved");
    EXPECT_EQ(io("sceIoChdir", {text("ms0:/PSP/SAVEDATA/")}), 0u);
    EXPECT_EQ(halvard::io_state().current_directory, "ms0:/PSP/SAVEDATA");
    EXPECT_EQ(read(open("DATA.BIN"), 10), 5u);
    EXPECT_EQ(guest_bytes(buffer, 5), "saved");
    EXPECT_EQ(io("sceIoChdir", {text("UMD0:\\PSP_GAME\\")}), 0u);
    EXPECT_EQ(halvard::io_state().current_directory, "disc0:/PSP_GAME");
    EXPECT_EQ(read(open("USRDIR/HELLO.TXT"), 100), hello_text.size());
    // A leading separator starts at the root of the current device, not in the current folder, so
    // this finds DATA beside PSP_GAME. The file holds 11 bytes.
    EXPECT_EQ(read(open("\\DATA\\A.BIN"), 100), 11u);

    EXPECT_EQ(io("sceIoChdir", {text("disc0:/DATA/A.BIN")}), 0x80010002);
    EXPECT_EQ(io("sceIoChdir", {text("ms0:/nope")}), 0x80010002);
    EXPECT_EQ(io("sceIoChdir", {text("xyz0:/")}), 0x80010013);
    // None of the three failed changes may replace the directory, whether the target was a file,
    // missing, or on an unknown device.
    EXPECT_EQ(halvard::io_state().current_directory, "disc0:/PSP_GAME");
    install("");
    EXPECT_EQ(io("sceIoChdir", {text("disc0:/")}), 0u);
    EXPECT_EQ(halvard::io_state().current_directory, "disc0:/");
    EXPECT_EQ(io("sceIoChdir", {text("disc0:/PSP_GAME")}), 0x80010002);
}

// The one-time lines come in the order of the first calls, Mkdir, Rmdir, Remove, although each
// function is called several times. They are spent once per process, so an earlier test that
// called one of these functions would make this comparison fail.
TEST_F(IoModule, FolderAndFileOperationsOnTheMemoryStick) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(io("sceIoMkdir", {text("ms0:/PSP"), 0777}), 0u);
    EXPECT_EQ(io("sceIoMkdir", {text("ms0:/PSP"), 0777}), 0x80010002);  // exists
    EXPECT_EQ(io("sceIoMkdir", {text("ms0:/A/B"), 0777}), 0x80010002);  // no parent
    // Changing the disc answers 0x8001001E, for it cannot be written, while a device that does not
    // exist answers 0x80010013.
    EXPECT_EQ(io("sceIoMkdir", {text("disc0:/X"), 0777}), 0x8001001E);
    EXPECT_EQ(io("sceIoMkdir", {text("xyz0:/X"), 0777}), 0x80010013);
    EXPECT_TRUE(fs::is_directory(ms0 / "PSP"));
    iso_test::write_bytes(ms0 / "PSP" / "f.txt", "f");
    // The folder still holds f.txt, so it has to stay. Once the file is removed, the same call
    // succeeds further down.
    EXPECT_EQ(io("sceIoRmdir", {text("ms0:/PSP")}), 0x80010002);   // not empty
    EXPECT_EQ(io("sceIoRemove", {text("ms0:/PSP")}), 0x80010002);  // a folder
    EXPECT_EQ(io("sceIoRemove", {text("ms0:/PSP/f.txt")}), 0u);
    EXPECT_EQ(io("sceIoRemove", {text("ms0:/PSP/f.txt")}), 0x80010002);
    EXPECT_EQ(io("sceIoRemove", {text("umd0:/DATA/A.BIN")}), 0x8001001E);
    EXPECT_EQ(io("sceIoRmdir", {text("ms0:/PSP")}), 0u);
    EXPECT_EQ(io("sceIoRmdir", {text("xyz0:/PSP")}), 0x80010013);
    EXPECT_FALSE(fs::exists(ms0 / "PSP"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[io] sceIoMkdir (UNVERIFIED: no game traced yet)\n"
              "[io] sceIoRmdir (UNVERIFIED: no game traced yet)\n"
              "[io] sceIoRemove (UNVERIFIED: no game traced yet)\n");
}

TEST_F(IoModule, RenamesStayOnTheMemoryStick) {
    iso_test::write_bytes(ms0 / "a.txt", "a");
    iso_test::write_bytes(ms0 / "b.txt", "b");
    // The disc is refused on either side, as the target and as the source.
    EXPECT_EQ(io("sceIoRename", {text("ms0:/a.txt"), text("disc0:/b.txt")}), 0x8001001E);
    EXPECT_EQ(io("sceIoRename", {text("disc0:/DATA/A.BIN"), text("ms0:/c.txt")}), 0x8001001E);
    // A taken name is refused whatever it holds: a file, a folder, the file itself.
    fs::create_directories(ms0 / "d");
    // A host rename may silently replace an existing file, so the taken name has to be found
    // before the host is asked. The last name in the list is the source itself, which is refused
    // as well.
    for (const char* taken : {"ms0:/b.txt", "ms0:/d", "ms0:/a.txt"})
        EXPECT_EQ(io("sceIoRename", {text("ms0:/a.txt"), text(taken)}), 0x80010011) << taken;
    EXPECT_EQ(io("sceIoRename", {text("ms0:/d"), text("ms0:/b.txt")}), 0x80010011);
    EXPECT_EQ(host_file(ms0 / "a.txt"), "a");
    EXPECT_EQ(host_file(ms0 / "b.txt"), "b");
    EXPECT_TRUE(fs::is_directory(ms0 / "d"));
    // ms0: and fatms0: are one device, so this counts as a rename within the memory stick.
    EXPECT_EQ(io("sceIoRename", {text("ms0:/a.txt"), text("fatms0:/c.txt")}), 0u);
    EXPECT_FALSE(fs::exists(ms0 / "a.txt"));
    EXPECT_EQ(host_file(ms0 / "c.txt"), "a");
    EXPECT_EQ(io("sceIoRename", {text("ms0:/d"), text("ms0:/e")}), 0u);
    EXPECT_TRUE(fs::is_directory(ms0 / "e"));
    // a.txt became c.txt above, so the source is missing now.
    EXPECT_EQ(io("sceIoRename", {text("ms0:/a.txt"), text("ms0:/f.txt")}), 0x80010002);
}

TEST_F(IoModule, TheUmdDrive) {
    const int32_t id = make_callback();
    EXPECT_EQ(umd("sceUmdGetDriveStat"), 0x32u);
    EXPECT_EQ(umd("sceUmdCheckMedium"), 1u);
    EXPECT_EQ(umd("sceUmdActivate", {1, text("disc0:")}), 0u);
    EXPECT_EQ(umd("sceUmdDeactivate", {1, text("disc0:")}), 0u);
    EXPECT_EQ(umd("sceUmdGetErrorStat"), 0u);
    EXPECT_EQ(umd("sceUmdRegisterUMDCallBack", {0x999}), 0x800201A1);
    EXPECT_EQ(umd("sceUmdRegisterUMDCallBack", {static_cast<uint32_t>(id)}), 0u);
    // Registering notifies at once with the current drive state, so the guest need not wait for a
    // change to learn it.
    EXPECT_EQ(callback(id).notify_count, 1u);
    EXPECT_EQ(callback(id).notify_arg, 0x32u);
    EXPECT_EQ(umd("sceUmdUnRegisterUMDCallBack", {0x999}), 0x800201A1);
    EXPECT_EQ(umd("sceUmdUnRegisterUMDCallBack", {static_cast<uint32_t>(id)}), 0u);
    // The first call removed the registration, so the second fails like an unknown identifier,
    // although the kernel still knows the callback.
    EXPECT_EQ(umd("sceUmdUnRegisterUMDCallBack", {static_cast<uint32_t>(id)}), 0x800201A1);
    // A wait compares its mask with the drive state and answers at once: 0x32 shares a bit with
    // 0x20 but none with 0x01, which gives 0x800201A8. Without an image the state is 0x01 and the
    // two answers change places.
    for (const char* wait : {"sceUmdWaitDriveStat", "sceUmdWaitDriveStatCB", "sceUmdWaitDriveStatWithTimer"}) {
        EXPECT_EQ(umd(wait, {0x20, 1000}), 0u) << wait;
        EXPECT_EQ(umd(wait, {0x01, 1000}), 0x800201A8) << wait;
    }
    install("");
    EXPECT_EQ(umd("sceUmdGetDriveStat"), 0x01u);
    EXPECT_EQ(umd("sceUmdCheckMedium"), 0u);
    EXPECT_EQ(umd("sceUmdWaitDriveStat", {0x01}), 0u);
    EXPECT_EQ(umd("sceUmdWaitDriveStat", {0x20}), 0x800201A8);
    // install resets the IO state but not the kernel, so the callback still exists and can be
    // registered again. This time it is told 0x01.
    EXPECT_EQ(umd("sceUmdRegisterUMDCallBack", {static_cast<uint32_t>(id)}), 0u);
    EXPECT_EQ(callback(id).notify_arg, 0x01u);
}

TEST_F(IoModule, RegistrationBindsBothModulesAndFailsOnABadImage) {
    size_t io_count = 0;
    size_t umd_count = 0;
    // Counts the names in the table that have a handler, so binding or dropping a function means
    // changing the 30 or the 10 below.
    for (const auto& entry : runtime->nids().all()) {
        if (runtime->find_hle(entry.module, entry.nid) == nullptr)
            continue;
        io_count += entry.module == "IoFileMgrForUser";
        umd_count += entry.module == "sceUmdUser";
    }
    EXPECT_EQ(io_count, 30u);
    EXPECT_EQ(umd_count, 10u);
    for (const char* left_out : {"sceIoChstat"})
        EXPECT_EQ(runtime->find_hle("IoFileMgrForUser", corvane::nid_of_name(left_out)), nullptr);

    try {
        // An image that cannot be opened must fail at registration and not at the first read. Only
        // the start of the message is compared, because the path after it lies in a temporary
        // folder.
        halvard::register_io(*registrar, folder / "missing.iso", ms0);
        FAIL() << "no exception";
    } catch (const corvane::Error& error) {
        EXPECT_THAT(error.what(), HasSubstr("Cannot open disc image: "));
    }
}

}  // namespace
}  // namespace io_test
