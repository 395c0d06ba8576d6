// The "[atrac]" call trace. SKELDA_TRACE_ATRAC is read once per process, so
// these run only in the process that CTest starts with it set.

#include <gtest/gtest.h>

#include <cstdlib>

#include "atrac_fixture.h"

namespace atrac_test {
namespace {

// Makes ATRAC calls with stderr captured and compares the trace lines they print, first a whole
// sequence exactly and then parts of the lines for a streamed track. Each line holds the call's
// name, four argument words, the result and, for some calls, a note on what the call found. The
// fixture skips its tests when the variable is not set, before the shared set-up runs.
class AtracTrace : public AtracTest {
protected:
    void SetUp() override {
        if (std::getenv("SKELDA_TRACE_ATRAC") == nullptr)
            GTEST_SKIP() << "needs SKELDA_TRACE_ATRAC (its own CTest entry)";
        AtracTest::SetUp();
    }
};

TEST_F(AtracTrace, CallsPrintTheirArgumentsResultAndNote) {
    const std::vector<uint8_t> file = marked_track({});
    put(file_at, file);
    const uint32_t size = static_cast<uint32_t>(file.size());
    testing::internal::CaptureStderr();
    atrac("sceAtracSetDataAndGetID", {file_at, size});
    // The literal ID 0 here and below relies on the set call having returned 0, which the first
    // expected line also checks.
    decode(0);
    atrac("sceAtracGetBitrate", {0, words_at});
    atrac("sceAtracGetNextSample", {0, words_at});
    atrac("sceAtracGetStreamDataInfo", {0, words_at, words_at + 4, words_at + 8});
    atrac("sceAtracSetLoopNum", {0, 1});
    atrac("sceAtracReleaseAtracID", {0});
    const std::string size_hex = corvane::hex32(size);
    // The match is exact, so the order of the calls above matters and a new note or field must be
    // added here too. Arguments that a call does not take print as zeros. The file's size appears
    // in hex as an argument but in decimal in the notes.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[atrac] sceAtracSetDataAndGetID(0x08800000, " + size_hex + ", 0x00000000, 0x00000000) -> 0x00000000 file=" +
                  std::to_string(size) +
                  " align=560 channels=2 end=20111 loop=-1..-1 skip=368\n"
                  "[atrac] sceAtracDecodeData(0x00000000, 0x08A00000, 0x08B00000, 0x08B00004) -> 0x00000000 at=0 "
                  "count=1680 next=1680\n"
                  "[atrac] sceAtracGetBitrate(0x00000000, 0x08B00000, 0x00000000, 0x00000000) -> 0x00000000 kbps=96\n"
                  "[atrac] sceAtracGetNextSample(0x00000000, 0x08B00000, 0x00000000, 0x00000000) -> 0x00000000 "
                  "samples=2048\n"
                  "[atrac] sceAtracGetStreamDataInfo(0x00000000, 0x08B00000, 0x08B00004, 0x08B00008) -> 0x00000000 "
                  "write=0x08800000 bytes=0 from=" +
                  std::to_string(size) +
                  "\n"
                  "[atrac] sceAtracSetLoopNum(0x00000000, 0x00000001, 0x00000000, 0x00000000) -> 0x80630021\n"
                  "[atrac] sceAtracReleaseAtracID(0x00000000, 0x00000000, 0x00000000, 0x00000000) -> 0x00000000\n");
}

TEST_F(AtracTrace, StreamedSetDataSaysHowMuchOfTheFileItHolds) {
    const std::vector<uint8_t> file = marked_track({});
    put(file_at, std::span<const uint8_t>(file.data(), 0x800));
    testing::internal::CaptureStderr();
    atrac("sceAtracSetHalfwayBufferAndGetID", {file_at, 0x800, 0x1000});
    // One MiB is more than any window of a 4096-byte buffer, so the add is refused with
    // 0x80630001. The check below stops before the window's size, which depends on the header's
    // length.
    atrac("sceAtracAddStreamData", {0, 0x100000});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" skip=368 streamed, 2048 of it in a buffer of 4096\n"), std::string::npos) << err;
    EXPECT_NE(err.find("-> 0x80630001 more than the "), std::string::npos) << err;
}

}  // namespace
}  // namespace atrac_test
