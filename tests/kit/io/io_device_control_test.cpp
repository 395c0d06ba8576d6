// sceIoIoctl and sceIoDevctl: the commands answered, the read-ahead table, and
// the one-time lines of the others. One-time lines are per process: each test
// that reads them uses commands no other test sends.

#include <gmock/gmock.h>

#include "io_fixture.h"

namespace io_test {
namespace {

// Both areas lie in the fixture's record area, at 0x08A00000 and 0x08A00100, so an input block may
// take up to 256 bytes before it runs into the output. The expected log text spells out
// 0x08A00100, so moving either area breaks those strings.
constexpr uint32_t input = record;
constexpr uint32_t output = record + 0x100;

class DeviceControl : public IoTest {
protected:
    uint32_t ioctl(uint32_t fd, uint32_t command, uint32_t in, uint32_t in_length, uint32_t out, uint32_t out_length) {
        return io("sceIoIoctl", {fd, command, in, in_length, out, out_length});
    }
    uint32_t devctl(const std::string& device, uint32_t command, uint32_t in, uint32_t in_length, uint32_t out,
                    uint32_t out_length) {
        return io("sceIoDevctl", {text(device), command, in, in_length, out, out_length});
    }
    // Lays the values out as consecutive 32-bit words, so {16, 0, 0} fills the 12 bytes from the
    // given address.
    void words(uint32_t at, std::initializer_list<uint32_t> values) {
        for (uint32_t value : values) {
            memory().store32(at, value);
            at += 4;
        }
    }
};

// Sector and size come from the extent path itself, so the answers 0x1234 and 0x800 need no such
// file on the test disc.
TEST_F(DeviceControl, SizeAndFirstSectorOfADiscFile) {
    const uint32_t fd = open("disc0:/sce_lbn0x1234_size0x800");
    memory().store32(output, 0xAAAAAAAA);
    EXPECT_EQ(ioctl(fd, 0x01020006, 0, 0, output, 4), 0u);
    EXPECT_EQ(memory().load32(output), 0x1234u);
    EXPECT_EQ(ioctl(fd, 0x01020007, 0, 0, output, 4), 0u);
    EXPECT_EQ(memory().load32(output), 0x800u);
    EXPECT_EQ(ioctl(99, 0x01020007, 0, 0, output, 4), 0x80010009);

    // Unhandled where the conditions fail: the whole disc, a short output, a memory-stick file.
    testing::internal::CaptureStderr();
    // The marker is stored once before the unhandled calls and read back after the last one. They
    // answer 0 like a success, so only the untouched marker shows that none of them wrote a
    // result.
    memory().store32(output, 0xAAAAAAAA);
    const uint32_t whole = open("umd0:");
    // Each pair sends the same unhandled command twice, while the expected text holds one line for
    // it. The memory-stick call further down adds no line either, since the short output already
    // used the one for 0x01020007: a different device does not earn an ioctl command a second
    // line.
    EXPECT_EQ(ioctl(whole, 0x01020006, 0, 0, output, 4), 0u);
    EXPECT_EQ(ioctl(whole, 0x01020006, 0, 0, output, 4), 0u);
    EXPECT_EQ(ioctl(fd, 0x01020007, 0, 0, output, 2), 0u);
    EXPECT_EQ(ioctl(fd, 0x01020007, 0, 0, output, 2), 0u);
    iso_test::write_bytes(ms0 / "m.bin", "12345");
    EXPECT_EQ(ioctl(open("ms0:/m.bin"), 0x01020007, 0, 0, output, 4), 0u);
    EXPECT_EQ(memory().load32(output), 0xAAAAAAAAu);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[io] ioctl fd=" + std::to_string(whole) +
                  " umd0: cmd=0x01020006 in=0 bytes out=0x08A00100/4 (unhandled, returning 0)\n"
                  "[io] ioctl fd=3 disc0:/sce_lbn0x1234_size0x800 cmd=0x01020007 in=0 bytes out=0x08A00100/2 "
                  "(unhandled, returning 0)\n");
}

// The input is three words: the low and high halves of a signed 64-bit offset, then the direction.
// {16, 0, 0} goes to byte 16, and two words of 0xFFFFFFFF with direction 1 step back one, to 15.
TEST_F(DeviceControl, SeekingADiscFile) {
    const uint32_t fd = open("disc0:/PSP_GAME/SYSDIR/EBOOT.BIN");
    words(input, {16, 0, 0});
    EXPECT_EQ(ioctl(fd, 0x01010005, input, 12, 0, 0), 0u);
    EXPECT_EQ(open_file(fd).position, 16u);
    // Direction 7 is refused and must leave the position at 16. The next seek depends on that,
    // because it lands on 15 only when counted from 16.
    words(input, {0, 0, 7});
    EXPECT_EQ(ioctl(fd, 0x01010005, input, 12, 0, 0), 0x80010016);
    words(input, {0xFFFFFFFF, 0xFFFFFFFF, 1});  // -1 from the current position
    EXPECT_EQ(ioctl(fd, 0x01010005, input, 12, 0, 0), 0u);
    EXPECT_EQ(open_file(fd).position, 15u);
    // For the whole disc the same command counts in sectors, so position 3 is a sector number and
    // not a byte offset.
    const uint32_t whole = open("umd0:");
    words(input, {3, 0, 0});
    EXPECT_EQ(ioctl(whole, 0x01010005, input, 12, 0, 0), 0u);
    EXPECT_EQ(open_file(whole).position, 3u);
    // The asynchronous form keeps the same result.
    words(input, {0, 0, 9});
    // Starting the call answers 0 although the seek is bad; the failure appears only in the result
    // collected by sceIoWaitAsync. That result is 64 bits wide with the error sign-extended, hence
    // 0xFFFFFFFF in the upper word.
    EXPECT_EQ(io("sceIoIoctlAsync", {fd, 0x01010005, input, 12, 0, 0}), 0u);
    io("sceIoWaitAsync", {fd, output});
    EXPECT_EQ(memory().load32(output), 0x80010016u);
    EXPECT_EQ(memory().load32(output + 4), 0xFFFFFFFFu);
}

// The input bytes are spelled out only when there is a readable, short block: 3 bytes are listed,
// 65 bytes are only counted, and so is a length of 3 with a null address. Each case needs its own
// command, or the one-time rule would hide its line.
TEST_F(DeviceControl, UnhandledIoctlsListTheirInputBytesOnce) {
    const uint32_t fd = open("disc0:/DATA/A.BIN");
    memory().copy_in(input, std::vector<uint8_t>{0x01, 0xAB, 0xFF});
    testing::internal::CaptureStderr();
    EXPECT_EQ(ioctl(fd, 0x00ABCDEF, input, 3, 0x08800000, 4), 0u);
    EXPECT_EQ(ioctl(fd, 0x00ABCDEF, input, 3, 0x08800000, 4), 0u);
    EXPECT_EQ(ioctl(fd, 0x00ABCDF0, input, 65, 0, 0), 0u);
    EXPECT_EQ(ioctl(fd, 0x00ABCDF1, 0, 3, 0, 0), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[io] ioctl fd=3 disc0:/DATA/A.BIN cmd=0x00ABCDEF in=3 bytes: 01 AB FF out=0x08800000/4 "
              "(unhandled, returning 0)\n"
              "[io] ioctl fd=3 disc0:/DATA/A.BIN cmd=0x00ABCDF0 in=65 bytes out=0x00000000/0 "
              "(unhandled, returning 0)\n"
              "[io] ioctl fd=3 disc0:/DATA/A.BIN cmd=0x00ABCDF1 in=3 bytes out=0x00000000/0 "
              "(unhandled, returning 0)\n");
}

// The request is four words, and the table takes its start from the second and its count from the
// fourth: {0, 100, 0, 8} becomes start 100, count 8. Identifiers count up from 1 and are written
// to the output word.
TEST_F(DeviceControl, ReadAheadsOfTheDiscDrive) {
    words(input, {0, 100, 0, 8});
    EXPECT_EQ(devctl("umd0:", 0x01F300A5, input, 16, output, 4), 0u);
    EXPECT_EQ(memory().load32(output), 1u);
    EXPECT_EQ(devctl("UMD0:", 0x01F300A5, input, 16, output, 4), 0u);
    EXPECT_EQ(memory().load32(output), 2u);
    EXPECT_EQ(halvard::io_state().read_aheads.at(2).start, 100u);
    EXPECT_EQ(halvard::io_state().read_aheads.at(2).count, 8u);

    // A wait takes the identifier as its input word and uses the entry up: the first wait for 1
    // succeeds, even under another name of the drive, and the second reports a read ahead that was
    // never started.
    memory().store32(input, 1);
    EXPECT_EQ(devctl("isofs0:", 0x01F300A7, input, 4, 0, 0), 0u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(devctl("disc0:", 0x01F300A7, input, 4, 0, 0), 0x80010016);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[io] disc0: asked to wait for read ahead 1, which was never started\n");

    // Two kinds of refusal: 0x80010013 when the device is not the disc drive, and 0x80010016 when
    // the device is right but a block is null or one byte too short.
    EXPECT_EQ(devctl("ms0:", 0x01F300A5, input, 16, output, 4), 0x80010013);
    EXPECT_EQ(devctl("xyz0:", 0x01F300A7, input, 4, 0, 0), 0x80010013);
    EXPECT_EQ(devctl("umd0:", 0x01F300A5, input, 15, output, 4), 0x80010016);
    EXPECT_EQ(devctl("umd0:", 0x01F300A5, input, 16, 0, 4), 0x80010016);
    EXPECT_EQ(devctl("umd0:", 0x01F300A5, input, 16, output, 3), 0x80010016);
    EXPECT_EQ(devctl("umd0:", 0x01F300A7, 0, 4, 0, 0), 0x80010016);
    EXPECT_EQ(devctl("umd0:", 0x01F300A7, input, 3, 0, 0), 0x80010016);
    // Two read aheads were started, so the next number is still 3: a refused request must not use
    // one up.
    EXPECT_EQ(halvard::io_state().next_read_ahead, 3u);
}

// The input word is a callback identifier. The first two commands notify that callback at once
// with argument 1, which raises its count to 2; the next two succeed without notifying, so the
// count stays there.
TEST_F(DeviceControl, MemoryStickQuestions) {
    const int32_t id = make_callback();
    memory().store32(input, static_cast<uint32_t>(id));
    EXPECT_EQ(devctl("fatms0:", 0x02415821, input, 4, 0, 0), 0u);
    EXPECT_EQ(callback(id).notify_count, 1u);
    EXPECT_EQ(callback(id).notify_arg, 1u);
    EXPECT_EQ(devctl("ms0:", 0x02015804, input, 4, 0, 0), 0u);
    EXPECT_EQ(callback(id).notify_count, 2u);
    EXPECT_EQ(devctl("ms0:", 0x02015805, input, 4, 0, 0), 0u);
    EXPECT_EQ(devctl("ms0:", 0x02415822, input, 4, 0, 0), 0u);
    EXPECT_EQ(callback(id).notify_count, 2u);

    // The unknown device xyz0: gets the same answers as fatms0:, so these questions are answered
    // by command, whatever the device is called.
    for (const char* device : {"fatms0:", "xyz0:"}) {
        memory().store32(output, 0);
        EXPECT_EQ(devctl(device, 0x02025806, 0, 0, output, 4), 0u);
        EXPECT_EQ(memory().load32(output), 1u) << device;
        EXPECT_EQ(devctl(device, 0x02425823, 0, 0, output, 4), 0u);
        EXPECT_EQ(memory().load32(output), 1u) << device;
        EXPECT_EQ(devctl(device, 0x02025801, 0, 0, output, 4), 0u);
        EXPECT_EQ(memory().load32(output), 4u) << device;
    }
    // With room for only 3 bytes the call still answers 0 but must leave the word alone, since
    // storing it would write past the length the guest gave.
    memory().store32(output, 0xAAAAAAAA);
    EXPECT_EQ(devctl("ms0:", 0x02025801, 0, 0, output, 3), 0u);
    EXPECT_EQ(memory().load32(output), 0xAAAAAAAAu);

    const uint32_t sizes = record + 0x200;
    // This command has one more indirection than the others: the input word holds the address of
    // the record to fill, and no output block is passed. The five words land at record + 0x200,
    // clear of both input and output.
    memory().store32(input, sizes);
    EXPECT_EQ(devctl("ms0:", 0x02425818, input, 4, 0, 0), 0u);
    const uint32_t expected[] = {0x20000, 0x10000, 0x10000, 512, 32};
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(memory().load32(sizes + 4 * i), expected[i]) << i;
}

// Unlike ioctl lines, these are kept per device name as well, so 0x0000BEEF is logged again for
// fatms0: although ms0: has had its line. The "sent:" part appears only when input bytes were
// passed.
TEST_F(DeviceControl, UnhandledDevctlsAreLoggedOncePerDeviceAndCommand) {
    memory().copy_in(input, std::vector<uint8_t>{0x01, 0x02});
    testing::internal::CaptureStderr();
    EXPECT_EQ(devctl("ms0:", 0x0000BEEF, input, 2, output, 0), 0u);
    EXPECT_EQ(devctl("ms0:", 0x0000BEEF, input, 2, output, 0), 0u);
    EXPECT_EQ(devctl("fatms0:", 0x0000BEEF, 0, 0, output, 8), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[io] devctl ms0: cmd=0x0000BEEF in=2 out=0 sent: 01 02 (unhandled, returning 0)\n"
              "[io] devctl fatms0: cmd=0x0000BEEF in=0 out=8 (unhandled, returning 0)\n");
}

}  // namespace
}  // namespace io_test
