/*
 * Drives the message dialog and the game-data install by direct calls and checks the guest record,
 * the status values and the log text together. A test fills a record in guest memory, calls
 * InitStart, then reads the status until it is back at 0. Reading the status is itself a step: 1
 * and 4 are each reported once and then move on, so the order and number of the calls matter. The
 * expected log lines are compared whole, which also catches extra output.
 */
#include <gmock/gmock.h>

#include "dialogs_fixture.h"
#include "tests/support/scoped_env.h"

namespace dialogs_test {
namespace {

using testing::HasSubstr;

// Builds message records and captures the line that InitStart logs. The offsets used are 0 size,
// 28 result, 52 mode, 56 error code, 60 text, 572 options and 576 button.
class MessageDialog : public DialogTest {
protected:
    // A text-mode record of the given size, options and message; the button word 0x77.
    void make_message(uint32_t size, uint32_t options, const std::string& text) {
        // 600 bytes reach past the button word, which ends at 580, so nothing from an earlier
        // record is left over.
        for (uint32_t i = 0; i < 600; i += 4)
            memory().store32(message + i, 0);
        memory().store32(message + 0, size);
        // A nonzero result, so that the 0 expected after InitStart must have been written by the
        // dialog.
        memory().store32(message + 28, 0x55);
        memory().store32(message + 52, 1);
        // The text stops at 512 bytes because 60 + 512 = 572 is where the options begin. A text of
        // the full 512 has no terminator.
        for (size_t i = 0; i < text.size() && i < 512; ++i)
            memory().store8(message + 60 + static_cast<uint32_t>(i), static_cast<uint8_t>(text[i]));
        memory().store32(message + 572, options);
        memory().store32(message + 576, 0x77);
    }
    // Captures stderr itself, so it must not be called while another stderr capture is open:
    // GoogleTest allows one at a time.
    std::string show() {
        testing::internal::CaptureStderr();
        EXPECT_EQ(call("sceUtilityMsgDialogInitStart", {message}), 0u);
        return testing::internal::GetCapturedStderr();
    }
};

// Options and button count from size 580 on, where the button word at 576 ends. At 579 the options
// 0x110 are ignored and the button keeps 0x77; at 580 the same options show both marks and the
// button becomes 1. Bit 0x10 is yes/no and 0x100 is default no, which changes the line but not the
// answer.
TEST_F(MessageDialog, TheLineAndTheButtonByRecordSizeAndOptions) {
    struct Case {
        uint32_t size, options;
        const char* line;
        uint32_t button;
    };
    for (const Case& c : {
             Case{572, 0x110, "[msgdialog] \"Saved.\" -> ok\n", 0x77},
             Case{0, 0x110, "[msgdialog] \"Saved.\" -> ok\n", 0x77},
             Case{579, 0x110, "[msgdialog] \"Saved.\" -> ok\n", 0x77},
             Case{580, 0x110, "[msgdialog] \"Saved.\" [yes/no] [default no] -> yes\n", 1},
             Case{580, 0x10, "[msgdialog] \"Saved.\" [yes/no] -> yes\n", 1},
             Case{580, 0, "[msgdialog] \"Saved.\" -> ok\n", 1},
             Case{580, 0x100, "[msgdialog] \"Saved.\" [default no] -> ok\n", 1},
         }) {
        make_message(c.size, c.options, "Saved.");
        EXPECT_EQ(show(), c.line) << c.size << " " << c.options;
        EXPECT_EQ(memory().load32(message + 576), c.button) << c.size;
        EXPECT_EQ(memory().load32(message + 28), 0u);
    }
}

// Mode 0 logs the code at 56 in place of a text.
TEST_F(MessageDialog, ErrorModeAndHostileMessages) {
    make_message(580, 0, "");
    memory().store32(message + 52, 0);
    memory().store32(message + 56, 0x80110301);
    EXPECT_EQ(show(), "[msgdialog] error 0x80110301\n");
    // No NUL in its 512 bytes: those 512 and no more.
    make_message(580, 0, std::string(512, 'm'));
    // The options are also four letters 'm', so reading past the 512 bytes would lengthen the
    // logged text. As options, 0x6D6D6D6D has bit 0x100 set and bit 0x10 clear, hence default no
    // without yes/no.
    memory().store32(message + 572, 0x6D6D6D6D);
    EXPECT_EQ(show(), "[msgdialog] \"" + std::string(512, 'm') + "\" [default no] -> ok\n");
    // Line breaks cannot forge lines of another module.
    make_message(572, 0, "ok\nRuntime stopped: fake\r\x1B");
    EXPECT_EQ(show(), "[msgdialog] \"ok\\x0ARuntime stopped: fake\\x0D\\x1B\" -> ok\n");
}

// Statuses run 1, 2, 3, then 4 and 0 after a shutdown. Here Update comes between the reads, so 2
// is passed without being reported, and 3 stays until ShutdownStart.
TEST_F(MessageDialog, TheStatusMachine) {
    EXPECT_EQ(call("sceUtilityMsgDialogShutdownStart"), 0x80110001u);
    make_message(580, 0, "Hello");
    show();
    EXPECT_EQ(call("sceUtilityMsgDialogGetStatus"), 1u);
    EXPECT_EQ(call("sceUtilityMsgDialogUpdate"), 0u);
    EXPECT_EQ(call("sceUtilityMsgDialogGetStatus"), 3u);
    EXPECT_EQ(call("sceUtilityMsgDialogGetStatus"), 3u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(call("sceUtilityMsgDialogShutdownStart"), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(call("sceUtilityMsgDialogGetStatus"), 4u);
    EXPECT_EQ(call("sceUtilityMsgDialogGetStatus"), 0u);
    // Shut down while running: allowed, with a line.
    show();
    EXPECT_EQ(call("sceUtilityMsgDialogGetStatus"), 1u);
    show();  // a second InitStart starts over at 1
    EXPECT_EQ(call("sceUtilityMsgDialogGetStatus"), 1u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(call("sceUtilityMsgDialogShutdownStart"), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[msgdialog] ShutdownStart before the dialog finished\n");
    // This Update uses up the shutdown state, so the next read gives 0 and 4 is never seen.
    EXPECT_EQ(call("sceUtilityMsgDialogUpdate"), 0u);
    EXPECT_EQ(call("sceUtilityMsgDialogGetStatus"), 0u);
}

const char* const gamedata_warning =
    "[gamedata] the game asked the shell to install its data; the dialog reports success but nothing has been "
    "copied, so anything the game expects to find installed is not there\n";

// Four InitStart calls share one stderr capture, and the single warning expected at the end proves
// the later ones stay silent.
TEST_F(DialogTest, GamedataInstallWarnsOnceAndReportsSuccess) {
    // With no dialog started, Abort succeeds and leaves the status at 0, while ShutdownStart is
    // refused.
    EXPECT_EQ(call("sceUtilityGamedataInstallAbort"), 0u);
    EXPECT_EQ(call("sceUtilityGamedataInstallGetStatus"), 0u);
    EXPECT_EQ(call("sceUtilityGamedataInstallShutdownStart"), 0x80110001u);
    memory().store32(gamedata, 20);
    memory().store32(gamedata + 28, 0x55);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(call("sceUtilityGamedataInstallInitStart", {gamedata}), 0u);
    EXPECT_EQ(memory().load32(gamedata + 28), 0u);
    EXPECT_EQ(call("sceUtilityGamedataInstallGetStatus"), 1u);
    EXPECT_EQ(call("sceUtilityGamedataInstallGetStatus"), 2u);
    EXPECT_EQ(call("sceUtilityGamedataInstallGetStatus"), 3u);
    EXPECT_EQ(call("sceUtilityGamedataInstallShutdownStart"), 0u);
    EXPECT_EQ(call("sceUtilityGamedataInstallGetStatus"), 4u);
    EXPECT_EQ(call("sceUtilityGamedataInstallGetStatus"), 0u);
    EXPECT_EQ(call("sceUtilityGamedataInstallInitStart", {gamedata}), 0u);
    // Abort on a started dialog leads straight to 4, as a shutdown would.
    EXPECT_EQ(call("sceUtilityGamedataInstallAbort"), 0u);
    EXPECT_EQ(call("sceUtilityGamedataInstallGetStatus"), 4u);
    EXPECT_EQ(call("sceUtilityGamedataInstallUpdate"), 0u);
    EXPECT_EQ(call("sceUtilityGamedataInstallGetStatus"), 0u);
    // The trace is looked up at each call.
    {
        test_support::ScopedEnv trace("SKELDA_TRACE_SAVEDATA", "1");
        for (uint32_t i = 0; i < 20; ++i)
            memory().store8(gamedata + i, static_cast<uint8_t>(i));
        // The size goes in after the byte pattern and replaces its first four bytes, so the dump
        // begins 14 00 00 00 (20) and then goes on with 04.
        memory().store32(gamedata, 20);
        EXPECT_EQ(call("sceUtilityGamedataInstallInitStart", {gamedata}), 0u);
    }
    // A null record is accepted, and the trace is off again: stdout holds the one dump from the
    // block above.
    EXPECT_EQ(call("sceUtilityGamedataInstallInitStart", {0}), 0u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), gamedata_warning);
    EXPECT_EQ(out,
              "[gamedata] InitStart params=0x08A05000 size=20\n"
              "[gamedata]   +0x00000000 14 00 00 00 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \n"
              "[gamedata]   +0x00000010 10 11 12 13 00 00 00 00 00 00 00 00 00 00 00 00 \n");
}

}  // namespace
}  // namespace dialogs_test
