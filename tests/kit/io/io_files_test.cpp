// Open descriptors through the HLE entry points: numbering, disc reads and
// seeks, raw sectors, memory-stick writes with their host failures, standard
// output, plain reads and read filters.

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/resource.h>

#include "io_fixture.h"
#include "tests/support/hostile_names.h"
#include "kit/hle/guest_output.h"
#include "kit/hle/hle_extension.h"
#include "runtime/error.h"

namespace io_test {
namespace {

using testing::HasSubstr;

// One counter serves files and folders. The plain read takes 4 for its own use, the two failed
// opens take nothing, and closing 3 does not free its number, so the later opens get 5, 6 and 7.
TEST_F(IoTest, DescriptorsStartAtThreeAndAreNeverReused) {
    EXPECT_EQ(open("disc0:/PSP_GAME/USRDIR/HELLO.TXT"), 3u);
    uint8_t bytes[4];
    EXPECT_EQ(halvard::read_guest_file("disc0:/DATA/A.BIN", 0, bytes, 4), 4);  // takes 4
    EXPECT_EQ(open("disc0:/NOPE"), 0x80010002);                              // takes none
    EXPECT_EQ(open("xyz0:/a"), 0x80010013);
    EXPECT_EQ(open("umd0:/DATA/A.BIN"), 5u);
    EXPECT_EQ(io("sceIoClose", {3}), 0u);
    EXPECT_EQ(io("sceIoClose", {3}), 0x80010009);
    EXPECT_EQ(open("disc0:/DATA/A.BIN"), 6u);
    EXPECT_EQ(io("sceIoDopen", {text("disc0:/")}), 7u);
}

// The first reference stays in use while three more files are opened, so the IO state has to keep
// an open file at a fixed address as others are added. Equal offsets show that the spellings reach
// the same bytes of the image, not just files of equal size.
TEST_F(IoTest, OneDiscFileUnderEveryPathForm) {
    const halvard::OpenFile& first = open_file(open("disc0:/PSP_GAME/../PSP_GAME//SYSDIR/./EBOOT.BIN"));
    for (const char* path : {"umd1:\\psp_game\\sysdir\\eboot.bin", "/PSP_GAME/SYSDIR/EBOOT.BIN",
                             "ISOFS0:/PSP_GAME/SYSDIR/EBOOT.BIN"}) {
        const halvard::OpenFile& other = open_file(open(path));
        EXPECT_EQ(other.offset, first.offset) << path;
        EXPECT_EQ(other.size, 3000u) << path;
        EXPECT_EQ(other.kind, halvard::OpenFileKind::DiscFile) << path;
    }
    // Four files hold 3 to 6, so the folder gets 7. Opening it succeeds, but reading from it is
    // refused like a bad descriptor.
    EXPECT_EQ(open("disc0:/EMPTY"), 7u);  // a directory opens, as a directory descriptor
    EXPECT_EQ(read(7, 10), 0x80010009);
}

TEST_F(IoTest, AMissingDiscFileIsReportedEvenWithoutTheTrace) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(open("disc0:/NOPE"), 0x80010002);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[io] open disc0:/NOPE flags=0x00000001 -> 0x80010002\n");
}

// The file holds 3000 bytes, so a read of 100 from 2990 gives 10 and stops at 3000. A position
// past the end is kept as it is: the read at 5000 gives 0 and must not pull the position back to
// the end.
TEST_F(IoTest, DiscReadsStopAtTheEndOfTheFile) {
    const uint32_t fd = open("disc0:/PSP_GAME/SYSDIR/EBOOT.BIN");
    const std::vector<uint8_t> bytes = counting_bytes(3000);
    EXPECT_EQ(io("sceIoLseek32", {fd, 2990, 0}), 2990u);
    EXPECT_EQ(read(fd, 100), 10u);
    EXPECT_EQ(guest_bytes(buffer, 10), std::string(bytes.begin() + 2990, bytes.end()));
    EXPECT_EQ(open_file(fd).position, 3000u);
    EXPECT_EQ(read(fd, 100), 0u);
    EXPECT_EQ(io("sceIoLseek32", {fd, 5000, 0}), 5000u);  // past the end is allowed
    EXPECT_EQ(read(fd, 100), 0u);
    EXPECT_EQ(open_file(fd).position, 5000u);
}

TEST_F(IoTest, AReadOfAnyLengthIsClampedToTheFileBeforeAnythingIsAllocated) {
    const uint32_t fd = open("disc0:/PSP_GAME/USRDIR/FORTY.BIN");
    EXPECT_EQ(read(fd, 0xFFFFFFFF), 40u);
    iso_test::write_bytes(ms0 / "small.bin", "0123456789");
    const uint32_t ms = open("ms0:/small.bin");
    EXPECT_EQ(read(ms, 0xFFFFFFFF, buffer + 0x100), 10u);
    EXPECT_EQ(guest_bytes(buffer + 0x100, 10), "0123456789");
    // A whole-disc read that guest memory cannot hold fails before any host buffer is made.
    const uint32_t whole = open("umd0:");
    // The RAM of 0x2000000 bytes ends at 0x0A000000, so this address leaves 0x1000 bytes, room for
    // two sectors and far less than the image. The read has to throw, and the position must still
    // be 0 so that the next read starts at the first sector.
    const uint32_t near_end = 0x09FFF000;
    EXPECT_THROW(read(whole, 0xFFFFFFFF, near_end), corvane::Error);
    EXPECT_EQ(open_file(whole).position, 0u);
    // At the usual buffer the same request fits, and the answer is the number of sectors, not of
    // bytes.
    EXPECT_EQ(read(whole, 0xFFFFFFFF), open_file(whole).size);
}

TEST_F(IoTest, TheWholeDiscCountsSectors) {
    // A sparse image of 1,000,000,000 bytes holding the test disc at its start.
    const std::vector<uint8_t> start = iso_test::read_bytes(disc);
    // 1,000,000,000 / 2048 is 488281 with 512 bytes left over, and that remainder must not count
    // as a sector. The module registered the disc at its old size in SetUp, so it has to be
    // installed again after the resize.
    fs::resize_file(disc, 1'000'000'000);
    install(disc);
    const uint32_t fd = open("umd0:");
    EXPECT_EQ(open_file(fd).size, 488281u);
    EXPECT_TRUE(open_file(fd).raw_sectors);
    // Lengths and results are sectors here: reading 2 puts 4096 bytes into guest memory and moves
    // the position by 2.
    EXPECT_EQ(read(fd, 2), 2u);
    EXPECT_EQ(open_file(fd).position, 2u);
    EXPECT_EQ(guest_bytes(buffer, 4096), std::string(start.begin(), start.begin() + 4096));
    // The last sector is whole; the bytes after it are not a sector.
    EXPECT_EQ(io("sceIoLseek32", {fd, static_cast<uint32_t>(-1), 2}), 488280u);
    // One step back from the end is sector 488280, the last one, so a request for 10 gets 1 and
    // the next gets 0.
    EXPECT_EQ(read(fd, 10), 1u);
    EXPECT_EQ(read(fd, 10), 0u);
    // Opened as a file, the root of the disc means its raw sectors; sceIoDopen of the same path
    // gives a folder listing instead.
    EXPECT_EQ(open("disc0:/"), 4u);
    EXPECT_TRUE(open_file(4).raw_sectors);
}

// The two spellings name one extent: sector 16, or 0x10, begins at 16 * 2048 = 32768, and 2048, or
// 0x800, bytes end at 34816. A read of 4096 therefore stops at 2048.
TEST_F(IoTest, RawExtentsBySectorAndSize) {
    const std::vector<uint8_t> image = iso_test::read_bytes(disc);
    for (const char* path : {"disc0:/sce_lbn16_size2048", "disc0:/SCE_LBN0X10_SIZE0X800"}) {
        const uint32_t fd = open(path);
        // Error codes have the top bit set, so a smaller value is a descriptor. The assertion ends
        // the test here, before open_file throws on an error code.
        ASSERT_LT(fd, 0x80000000u) << path;
        EXPECT_EQ(open_file(fd).offset, 32768u);
        EXPECT_EQ(read(fd, 4096), 2048u);
        EXPECT_EQ(guest_bytes(buffer, 2048), std::string(image.begin() + 32768, image.begin() + 34816));
    }
    EXPECT_EQ(open("disc0:/sce_lbn0x10_size"), 0x80010002);  // not a whole number: an ordinary path
    // An extent that claims more than the image holds reads what there is.
    const uint32_t big = open("disc0:/sce_lbn0x10_size0xFFFFFFFFFFFF");
    // The claimed size does not fit in 32 bits, so what is left of the image after byte 32768 has
    // to set the limit.
    EXPECT_EQ(read(big, 0xFFFFFFFF), image.size() - 32768);
}

// Directions are 0 from the start, 1 from the current position and 2 from the end. On the empty
// file, -1 from the end would be negative and is refused, while 5 and then 4 are accepted although
// nothing is there. The unknown direction 3 leaves the position at 4.
TEST_F(IoTest, SeeksInEveryDirection) {
    iso_test::write_bytes(ms0 / "empty.bin", "");
    const uint32_t fd = open("ms0:/empty.bin");
    EXPECT_EQ(io("sceIoLseek32", {fd, static_cast<uint32_t>(-1), 2}), 0x80010016);
    EXPECT_EQ(io("sceIoLseek32", {fd, 5, 1}), 5u);
    EXPECT_EQ(io("sceIoLseek32", {fd, static_cast<uint32_t>(-1), 1}), 4u);
    EXPECT_EQ(io("sceIoLseek32", {fd, 0, 3}), 0x80010016);
    EXPECT_EQ(open_file(fd).position, 4u);
    // 64-bit: offset in a2/a3, whence in t0, the result in v0 and v1.
    io("sceIoLseek", {fd, 0, 0x00000000, 0x00000001, 0});
    EXPECT_EQ(v0v1(), 0x100000000ull);
    // The position is 0x100000000 at this point, and adding 0x7FFFFFFFFFFFFFFF exceeds a signed
    // 64-bit offset. The 32-bit error comes back sign-extended over v0 and v1, so a guest testing
    // the 64-bit result sees a negative number.
    io("sceIoLseek", {fd, 0, 0xFFFFFFFF, 0x7FFFFFFF, 1});  // would overflow
    EXPECT_EQ(v0v1(), 0xFFFFFFFF80010016ull);
    io("sceIoLseek", {99, 0, 0, 0, 0});
    EXPECT_EQ(v0v1(), 0xFFFFFFFF80010009ull);
}

TEST_F(IoTest, StandardOutputReachesTheHostAsGuestLines) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(write(1, std::string("hi\n", 3)), 3u);
    // The explicit length keeps the zero byte in the string. It must reach the host unchanged,
    // which is also why the expected text below is built with a length of 13.
    EXPECT_EQ(write(2, std::string("a\0b", 3)), 3u);
    // "[guest] " once per line, whatever the pieces it was written in; each stream has its own line.
    EXPECT_EQ(write(1, "one "), 4u);
    // Stream 2 still holds "a\0b" without a line end, so this newline completes "a\0bc" and leaves
    // "d" waiting. Stream 1 holds "one " meanwhile, and its next write completes "one line".
    EXPECT_EQ(write(2, "c\nd"), 3u);
    EXPECT_EQ(write(1, "line\ntwo\n"), 9u);
    // A line is cut at 4096 bytes, so 5000 bytes become one full line at once and 904 bytes that
    // wait for a newline.
    EXPECT_EQ(write(1, std::string(5000, 'z')), 5000u);
    // The unfinished lines of both streams come out only here, stream 1 before stream 2. Without
    // the flush the last 904 bytes and "d" would be missing from the captured text.
    halvard::flush_guest_output();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[guest] hi\n" + std::string("[guest] a\0bc\n", 13) + "[guest] one line\n[guest] two\n[guest] " +
                       std::string(4096, 'z') + "\n[guest] " + std::string(904, 'z') + "\n[guest] d\n");
    EXPECT_EQ(write(0, "x"), 0x80010009);
    EXPECT_EQ(write(open("disc0:/DATA/A.BIN"), "x"), 0x80010009);  // the disc cannot be written
}

// The PSP has no FIFOs or devices: a guest open of one answers not-found at once, for reading
// and for writing, and leaves the entry as it was.
TEST_F(IoTest, AMemoryStickEntryThatIsNotARegularFileIsNotFound) {
    for (const auto& row : test_support::hostile_names()) {
        if (row.kind == test_support::HostileKind::folder || row.kind == test_support::HostileKind::link_outside)
            continue;  // folders open as folders; links are followed to their file
        SCOPED_TRACE(row.label);
        test_support::HostileEntry entry(row.kind, ms0 / "DATA.BIN");
        // The host may not be able to create each kind of entry; such a kind is skipped and does
        // not fail the test.
        if (!entry.made()) continue;
        EXPECT_EQ(open("ms0:/DATA.BIN"), 0x80010002);
        // 0x0602 asks for write, create and truncate, the combination that would do the most
        // damage if the open reached the host entry. An empty text from changed() shows that it
        // did not.
        EXPECT_EQ(open("ms0:/DATA.BIN", 0x0602), 0x80010002);
        EXPECT_EQ(entry.changed(), "");
    }
}

// 0x0200 asks for creation and 0x0002 for writing; either alone leaves a missing file missing.
// With both, the missing parent folders are made too, since the memory stick starts out empty.
TEST_F(IoTest, MemoryStickFilesAreCreatedOnlyWithWriteAndCreate) {
    EXPECT_EQ(open("ms0:/PSP/SAVEDATA/X/DATA.BIN", 0x0201), 0x80010002);  // create without write
    EXPECT_FALSE(fs::exists(ms0 / "PSP/SAVEDATA/X/DATA.BIN"));
    EXPECT_EQ(open("ms0:/PSP/SAVEDATA/X/DATA.BIN", 0x0002), 0x80010002);  // write without create
    const uint32_t fd = open("ms0:/PSP/SAVEDATA/X/DATA.BIN", 0x0202);
    ASSERT_LT(fd, 0x80000000u);
    EXPECT_TRUE(fs::is_regular_file(ms0 / "PSP/SAVEDATA/X/DATA.BIN"));
    EXPECT_EQ(open_file(fd).size, 0u);
    // Fatms0: with another spelling names the same host file.
    EXPECT_EQ(write(fd, "save"), 4u);
    // The first descriptor is still open, so the four bytes must already be in the host file and
    // not in a buffer that waits for the close.
    const uint32_t again = open("Fatms0:/PSP/SAVEDATA/X/DATA.BIN");
    EXPECT_EQ(read(again, 100), 4u);
    EXPECT_EQ(guest_bytes(buffer, 4), "save");
}

// The 50-byte file is opened for reading and writing, the seek goes to 100, and 10 bytes bring it
// to 110. The gap from 50 to 99 has to read as zeros, and the recorded size must follow the write.
TEST_F(IoTest, WritesPastTheEndGrowTheFile) {
    iso_test::write_bytes(ms0 / "fifty.bin", std::string(50, 'a'));
    const uint32_t fd = open("ms0:/fifty.bin", 0x0003);
    EXPECT_EQ(open_file(fd).size, 50u);
    EXPECT_EQ(io("sceIoLseek32", {fd, 100, 0}), 100u);
    EXPECT_EQ(write(fd, "0123456789"), 10u);
    EXPECT_EQ(open_file(fd).size, 110u);
    EXPECT_EQ(open_file(fd).position, 110u);
    EXPECT_EQ(host_file(ms0 / "fifty.bin"), std::string(50, 'a') + std::string(50, '\0') + "0123456789");
    // Truncation on open.
    io("sceIoClose", {fd});
    // The truncate bit 0x0400 has to empty the host file at the open, before a write takes place.
    const uint32_t cut = open("ms0:/fifty.bin", 0x0602);
    EXPECT_EQ(open_file(cut).size, 0u);
    EXPECT_EQ(fs::file_size(ms0 / "fifty.bin"), 0u);
}

// With the append bit 0x0100 the position starts at 0, yet data goes to the end: 10 bytes after
// the 50 put the position at 60. Seeking back to 0 does not change where the next 2 bytes go, so
// the position jumps to 62.
TEST_F(IoTest, AppendModeFollowsWhereTheHostWrote) {
    iso_test::write_bytes(ms0 / "log.txt", std::string(50, 'a'));
    const uint32_t fd = open("ms0:/log.txt", 0x0102);
    EXPECT_EQ(open_file(fd).position, 0u);
    EXPECT_EQ(write(fd, "0123456789"), 10u);
    EXPECT_EQ(open_file(fd).position, 60u);
    EXPECT_EQ(open_file(fd).size, 60u);
    EXPECT_EQ(io("sceIoLseek32", {fd, 0, 0}), 0u);
    // An empty write must not move the position to the end, even in append mode; it stays at the 0
    // set by the seek.
    EXPECT_EQ(write(fd, ""), 0u);  // nothing written: nothing moves
    EXPECT_EQ(open_file(fd).position, 0u);
    EXPECT_EQ(write(fd, "xy"), 2u);
    EXPECT_EQ(open_file(fd).position, 62u);
    EXPECT_EQ(host_file(ms0 / "log.txt"), std::string(50, 'a') + "0123456789xy");
    EXPECT_EQ(io("sceIoLseek32", {fd, 0, 1}), 62u);
}

// The refusal has to come before the host file or the descriptor changes, so position, size and
// contents are checked as well as the error.
TEST_F(IoTest, AWriteToAReadOnlyDescriptorFails) {
    iso_test::write_bytes(ms0 / "kept.txt", "kept");
    const uint32_t fd = open("ms0:/kept.txt", 0x0001);
    EXPECT_EQ(write(fd, "changed"), 0x80010009);
    EXPECT_EQ(open_file(fd).position, 0u);
    EXPECT_EQ(open_file(fd).size, 4u);
    EXPECT_EQ(host_file(ms0 / "kept.txt"), "kept");
}

// The host's file-size limit stands in for a full disk: the write that crosses
// it is cut short by the host, and the next one fails outright.
TEST_F(IoTest, AFullTargetReportsTheFailedAndTheShortWrite) {
    // Both settings belong to the whole process, so the destructor puts them back even if the
    // scope is left by an exception; otherwise later tests would run under the limit.
    struct LimitGuard {
        rlimit old{};
        void (*old_handler)(int) = nullptr;
        LimitGuard() {
            getrlimit(RLIMIT_FSIZE, &old);
            // By default SIGXFSZ ends the process when a write goes past the limit. Ignored, it
            // lets the write return an error, which is what this test needs to see. It is set
            // before the limit is lowered and restored after the limit is lifted.
            old_handler = signal(SIGXFSZ, SIG_IGN);
            rlimit limit = old;
            // Only the soft limit is lowered. The hard limit stays, so the destructor can raise
            // the soft one again without special rights.
            limit.rlim_cur = 100;
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        ~LimitGuard() {
            setrlimit(RLIMIT_FSIZE, &old);
            signal(SIGXFSZ, old_handler);
        }
    };
    const uint32_t fd = open("ms0:/save.bin", 0x0602);
    testing::internal::CaptureStderr();
    {
        // The limit applies to each file the process writes, including the one gtest captures
        // stderr in, so the log text compared below has to lie within its first 100 bytes.
        LimitGuard limit;
        EXPECT_EQ(write(fd, std::string(90, 's')), 90u);
        // 90 bytes are in the file, so only 10 of these 20 fit under 100. The guest gets an error
        // and no count, but position and size move to 100 because those bytes really are on the
        // host.
        EXPECT_EQ(write(fd, std::string(20, 't')), 0x8001001B);  // 10 bytes went out
        EXPECT_EQ(open_file(fd).position, 100u);
        EXPECT_EQ(open_file(fd).size, 100u);
        // Nothing fits any more, so this write fails without moving the position.
        EXPECT_EQ(write(fd, "u"), 0x8001001B);
        EXPECT_EQ(open_file(fd).position, 100u);
    }
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("[io] write fd=3 ms0:/save.bin wrote 10 of 20 bytes: "));
    EXPECT_EQ(host_file(ms0 / "save.bin"), std::string(90, 's') + std::string(10, 't'));
}

TEST_F(IoTest, GuestBuffersOutsideGuestMemoryEndTheRun) {
    const uint32_t fd = open("disc0:/PSP_GAME/USRDIR/HELLO.TXT");
    try {
        read(fd, 10, 0x0C000000);
        FAIL() << "no exception";
    } catch (const corvane::Error& error) {
        EXPECT_STREQ(error.what(), "Guest memory access outside PSP RAM/EDRAM at 0x0C000000");
    }
    // The buffer starts inside RAM, 16 bytes before its end, but the length makes a 32-bit end
    // address wrap to 0x09FFFFEF, which looks valid. The range check must not be fooled by that.
    EXPECT_THROW(io("sceIoWrite", {1, 0x09FFFFF0, 0xFFFFFFFF}), corvane::Error);
}

// These reads take their own offset: 6 skips "Hello " and leaves 20 of the 26 bytes. The position
// stays 0, so the host can look into a file while the guest is reading it.
TEST_F(IoTest, PlainReadsBypassThePositionAndWorkOnlyOnFiles) {
    const uint32_t fd = open("disc0:/PSP_GAME/USRDIR/HELLO.TXT");
    uint8_t bytes[64] = {};
    EXPECT_EQ(halvard::read_open_file(fd, 6, bytes, 64), hello_text.size() - 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), "from");
    EXPECT_EQ(halvard::read_open_file(fd, hello_text.size(), bytes, 64), 0u);
    EXPECT_EQ(open_file(fd).position, 0u);
    // A plain read gives 0 for an unknown descriptor or a folder, the same as at the end of a
    // file. read_guest_file instead returns the error, widened from 32 bits so that it is
    // negative.
    EXPECT_EQ(halvard::read_open_file(99, 0, bytes, 64), 0u);
    EXPECT_EQ(halvard::read_open_file(io("sceIoDopen", {text("disc0:/")}), 0, bytes, 64), 0u);
    EXPECT_EQ(halvard::read_guest_file("disc0:/NOPE", 0, bytes, 64), int64_t{static_cast<int32_t>(0x80010002)});
    iso_test::write_bytes(ms0 / "m.txt", "memory stick");
    EXPECT_EQ(halvard::read_guest_file("ms0:/m.txt", 7, bytes, 64), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 5), "stick");
}

// Despite its name it keeps the byte order and inverts the bits of each byte. It fetches the plain
// bytes through the descriptor it is attached to, which works because read_open_file goes past the
// filter; a filtered read there would call back into this one without end.
class ReversingFilter : public halvard::hle_extension::FileFilter {
public:
    ReversingFilter(uint32_t fd, uint64_t size) : fd_(fd), size_(size) {}
    uint64_t size() override { return size_; }
    uint64_t read(uint64_t offset, uint8_t* data, uint64_t length) override {
        uint64_t n = 0;
        // Stops at the requested length or at the filter's own size, whichever comes first, and
        // returns the count, so a read at or past the end gives 0.
        for (; n < length && offset + n < size_; ++n) {
            uint8_t byte = 0;
            halvard::read_open_file(fd_, offset + n, &byte, 1);
            data[n] = static_cast<uint8_t>(~byte);
        }
        return n;
    }

private:
    uint32_t fd_;
    uint64_t size_;
};

TEST_F(IoTest, AFilterShapesWhatTheGuestReads) {
    const uint32_t fd = open("disc0:/PSP_GAME/SYSDIR/EBOOT.BIN");
    const std::vector<uint8_t> bytes = counting_bytes(3000);
    // From here the guest sees a file of 900 bytes, though the disc file has 3000: a read of 100
    // at 890 gives 10 inverted bytes.
    EXPECT_TRUE(halvard::set_open_file_filter(fd, std::make_shared<ReversingFilter>(fd, 900)));
    EXPECT_EQ(open_file(fd).size, 900u);
    EXPECT_EQ(io("sceIoLseek32", {fd, 890, 0}), 890u);
    EXPECT_EQ(read(fd, 100), 10u);
    EXPECT_EQ(static_cast<uint8_t>(guest_bytes(buffer, 1)[0]), static_cast<uint8_t>(~bytes[890]));
    uint8_t raw[200];
    EXPECT_EQ(halvard::read_open_file(fd, 900, raw, 200), 200u);  // the plain bytes go on to 3000
    EXPECT_EQ(raw[0], bytes[900]);
    // Replacing keeps the plain size; removing restores it.
    EXPECT_TRUE(halvard::set_open_file_filter(fd, std::make_shared<ReversingFilter>(fd, 500)));
    // The plain size must survive a second filter. If the replacement had saved the current 900 as
    // the plain size, removing the filter would restore 900 and not 3000.
    EXPECT_EQ(open_file(fd).raw_size, 3000u);
    EXPECT_TRUE(halvard::set_open_file_filter(fd, nullptr));
    EXPECT_EQ(open_file(fd).size, 3000u);
    // Removing a filter that is not there also succeeds and leaves the size alone.
    EXPECT_TRUE(halvard::set_open_file_filter(fd, nullptr));
    EXPECT_EQ(open_file(fd).size, 3000u);

    const auto filter = std::make_shared<ReversingFilter>(fd, 1);
    // Only a descriptor of a file takes a filter; the whole disc, a folder and an unknown number
    // are refused.
    EXPECT_FALSE(halvard::set_open_file_filter(open("umd0:"), filter));
    EXPECT_FALSE(halvard::set_open_file_filter(io("sceIoDopen", {text("disc0:/")}), filter));
    EXPECT_FALSE(halvard::set_open_file_filter(99, filter));
}

// With no image the disc is an unknown device, 0x80010013, rather than a disc without that file,
// 0x80010002. The memory stick works on, and it gets 3 because the refused opens take no number.
TEST_F(IoTest, WithoutAnImageTheDiscIsNoDevice) {
    install("");
    EXPECT_EQ(open("disc0:/DATA/A.BIN"), 0x80010013);
    EXPECT_EQ(open("umd0:"), 0x80010013);
    EXPECT_EQ(open("ms0:/x", 0x0202), 3u);
}

}  // namespace
}  // namespace io_test
