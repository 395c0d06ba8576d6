// The "[io]" trace lines. SKELDA_TRACE_IO is read once per process, so these
// run only in the process that CTest starts with it set.

#include <gmock/gmock.h>

#include <cstdlib>

#include "io_fixture.h"
#include "kit/hle/hle_extension.h"

namespace io_test {
namespace {

// Compares the exact trace text that file calls write to stderr. Each test starts capturing before
// its first traced call and checks everything captured, so an extra or missing line fails too.
// Descriptor numbers and read-ahead ids appear literally in the expected text, which ties it to
// the order of the calls.
class IoTrace : public IoTest {
protected:
    void SetUp() override {
        // The variable is tested before the base set-up, so a process without it skips the test
        // body and does no set-up work.
        if (std::getenv("SKELDA_TRACE_IO") == nullptr)
            GTEST_SKIP() << "needs SKELDA_TRACE_IO (its own CTest entry)";
        IoTest::SetUp();
    }
};

// Claims 5 bytes where the real file has 11, so the sizes in the trace show which one is in force.
// Its read fills whatever length it is asked for, without looking at its own size.
class HalfFilter : public halvard::hle_extension::FileFilter {
public:
    uint64_t size() override { return 5; }
    uint64_t read(uint64_t, uint8_t* data, uint64_t length) override {
        for (uint64_t i = 0; i < length; ++i)
            data[i] = 'f';
        return length;
    }
};

TEST_F(IoTrace, FilesAndDescriptors) {
    testing::internal::CaptureStderr();
    const uint32_t fd = open("disc0:/DATA/A.BIN");
    read(fd, 4);
    // Moves back to offset 2, so the filtered read of 10 bytes gets only 5 - 2 = 3.
    io("sceIoLseek32", {fd, 2, 0});
    halvard::set_open_file_filter(fd, std::make_shared<HalfFilter>());
    read(fd, 10);
    halvard::set_open_file_filter(fd, nullptr);
    // Opening the device without a path gives the whole disc, where lengths count sectors: the 2
    // below reads two sectors, not two bytes.
    const uint32_t whole = open("umd0:");
    read(whole, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[io] open disc0:/DATA/A.BIN flags=0x00000001 -> 0x00000003\n"
              "[io] read fd=3 disc0:/DATA/A.BIN offset=0 got=4 bytes -> 0x08800000\n"
              "[io] lseek fd=3 disc0:/DATA/A.BIN -> 2\n"
              "[io] filter fd=3 disc0:/DATA/A.BIN set, size 5\n"
              "[io] read fd=3 disc0:/DATA/A.BIN filtered offset=2 got=3 bytes -> 0x08800000\n"
              "[io] filter fd=3 disc0:/DATA/A.BIN removed, size 11\n"
              "[io] open umd0: flags=0x00000001 -> 0x00000004\n"
              "[io] read fd=4 umd0: sector=0 got=2 sectors -> 0x08800000\n");
}

TEST_F(IoTrace, ModuleFunctions) {
    fs::create_directories(ms0 / "PSP");
    testing::internal::CaptureStderr();
    io("sceIoChdir", {text("ms0:/PSP")});
    io("sceIoGetstat", {text("disc0:/DATA/A.BIN"), record});
    const uint32_t fd = io("sceIoDopen", {text("disc0:/DATA")});
    io("sceIoDread", {fd, record});
    io("sceIoMkdir", {text("ms0:/PSP/X"), 0777});
    // The repeat must fail because the folder now exists. It also shows that the UNVERIFIED notice
    // is printed once, while the result is printed for each call.
    io("sceIoMkdir", {text("ms0:/PSP/X"), 0777});
    const std::string err = testing::internal::GetCapturedStderr();
    // The sector depends on how the image was laid out, so it is taken from the record that Dread
    // filled rather than fixed here.
    const uint32_t lba = memory().load32(record + 64);
    EXPECT_EQ(err, "[io] chdir ms0:/PSP -> 0x00000000\n"
                   "[io] getstat disc0:/DATA/A.BIN -> 0x00000000\n"
                   "[io] dread disc0:/DATA -> A.BIN lba=" + std::to_string(lba) + " size=11\n"
                   "[io] sceIoMkdir (UNVERIFIED: no game traced yet)\n"
                   "[io] sceIoMkdir ms0:/PSP/X ok\n"
                   "[io] sceIoMkdir ms0:/PSP/X failed\n");
}

TEST_F(IoTrace, AsynchronousResultsAndDeviceControl) {
    testing::internal::CaptureStderr();
    // The name itself carries the position: 0x20 is first sector 32 and 0x10 is size 16, the
    // values the two ioctl calls report.
    const uint32_t fd = io("sceIoOpenAsync", {text("disc0:/sce_lbn0x20_size0x10"), 1, 0});
    io("sceIoWaitAsync", {fd, record});
    io("sceIoIoctl", {fd, 0x01020007, 0, 0, record, 4});
    io("sceIoIoctl", {fd, 0x01020006, 0, 0, record, 4});
    // The four words ask for 8 sectors from sector 100. They start at record + 0x10 to stay clear
    // of the id, which is written to record itself.
    memory().store32(record + 0x10, 0);
    memory().store32(record + 0x14, 100);
    memory().store32(record + 0x18, 0);
    memory().store32(record + 0x1C, 8);
    io("sceIoDevctl", {text("umd0:"), 0x01F300A5, record + 0x10, 16, record, 4});
    // Passes back the id that the previous call left in record, so nothing may overwrite that word
    // in between.
    io("sceIoDevctl", {text("umd0:"), 0x01F300A7, record, 4, 0, 0});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[io] open async disc0:/sce_lbn0x20_size0x10 flags=0x00000001 -> 0x00000003\n"
              "[io] async result fd=3 -> 3\n"
              "[io] ioctl disc0:/sce_lbn0x20_size0x10 size -> 16\n"
              "[io] ioctl disc0:/sce_lbn0x20_size0x10 first sector -> 32\n"
              "[io] umd0: read ahead 8 sectors from 100 -> id 1\n"
              "[io] umd0: read ahead 1 of 8 sectors from 100 has nothing outstanding\n");
}

}  // namespace
}  // namespace io_test
