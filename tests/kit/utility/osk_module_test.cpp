/*
 * Checks the on-screen keyboard from its character rules and UTF-8/UTF-16 conversions up to whole
 * dialogs driven through guest calls. InitStart reads the record and hands a request to the text
 * screen; the answer function may be called at some later time, and status reads then carry the
 * text into guest memory and the dialog to its end. Where no screen takes the request, a fixed
 * text is delivered by the same path. Output buffers are prefilled with 0xAAAA, so a unit written
 * past the terminator shows up.
 */
#include <gmock/gmock.h>

#include <cstdlib>

#include "dialogs_fixture.h"
#include "kit/utility/osk_text.h"
#include "runtime/error.h"

namespace dialogs_test {
namespace {

using testing::HasSubstr;

// Name characters are a subset of printable ASCII: quotes, percent, star and backslash are among
// those refused, as is anything tested beyond 0x7E. Printable runs from 32 to 126, both included.
TEST(OskCharacters, NameCharactersAndPrintableAscii) {
    for (const char c : std::string("09AZaz !#$&'()+,-./:;=?@_~"))
        EXPECT_TRUE(halvard::ui::name_character(static_cast<uint8_t>(c))) << c;
    for (const uint32_t c : {uint32_t{'"'}, uint32_t{'%'}, uint32_t{'*'}, uint32_t{'<'}, uint32_t{'\\'},
                             uint32_t{'^'}, uint32_t{'`'}, uint32_t{'{'}, uint32_t{0x7F}, uint32_t{0xE9}, uint32_t{0}})
        EXPECT_FALSE(halvard::ui::name_character(c)) << c;
    EXPECT_TRUE(halvard::ui::printable_ascii(32));
    EXPECT_TRUE(halvard::ui::printable_ascii(126));
    EXPECT_FALSE(halvard::ui::printable_ascii(31));
    EXPECT_FALSE(halvard::ui::printable_ascii(127));
}

// The limit counts UTF-16 units, not characters, so an emoji takes two places and is never split
// into half a pair.
TEST(OskText, UnitsStopBeforeACharacterThatDoesNotFit) {
    using Units = std::vector<uint16_t>;
    EXPECT_EQ(halvard::osk::utf16_units("Ab", 0), Units{});
    EXPECT_EQ(halvard::osk::utf16_units("\xC3\xA9\xE2\x82\xAC", 5), (Units{0xE9, 0x20AC}));
    EXPECT_EQ(halvard::osk::utf16_units("\xF0\x9F\x98\x80", 2), (Units{0xD83D, 0xDE00}));
    // The 'a' leaves one place and the emoji needs two, so conversion ends there; the 'b' is not
    // moved up although it would fit. The literal is split because \x80b would be read as one
    // escape.
    EXPECT_EQ(halvard::osk::utf16_units("a\xF0\x9F\x98\x80" "b", 2), Units{'a'});
    // A cut sequence uses the bytes there are; a stray continuation byte stands for itself.
    EXPECT_EQ(halvard::osk::utf16_units("\xE2\x82", 4), Units{0x82});
    EXPECT_EQ(halvard::osk::utf16_units("\x80", 4), Units{0x80});
    // A huge limit is bounded by the text.
    EXPECT_EQ(halvard::osk::utf16_units("Pilot", 0xFFFFFFFEu).size(), 5u);
}

// The limit is the output length less one place for the terminator, or the field's own limit if
// that is nonzero and smaller: 17 and 8 give 8, 5 and 8 give 4. The largest length must not wrap
// on the way, and gives 0xFFFFFFFE.
TEST_F(DialogTest, CharacterLimitOfTheField) {
    struct Case {
        uint32_t length, limit;
        uint64_t characters;
    };
    for (const Case& c : {Case{17, 0, 16}, Case{17, 8, 8}, Case{5, 8, 4}, Case{0xFFFFFFFF, 0, 0xFFFFFFFE}}) {
        // The case before ends at status 3 without a shutdown, and InitStart is refused unless the
        // keyboard is idle.
        halvard::reset_utility_dialogs_for_tests();
        requests.clear();
        // The screen records the request but reports that it did not open, so the limit can be
        // read from the request while the fixed name is used.
        install_screen(false);
        make_keyboard(c.length, c.limit);
        testing::internal::CaptureStdout();
        EXPECT_EQ(call("sceUtilityOskInitStart", {record}), 0u);
        EXPECT_EQ(osk_status(), 1u);
        EXPECT_EQ(osk_status(), 2u);
        EXPECT_EQ(osk_status(), 3u);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(requests.size(), 1u) << c.length;
        EXPECT_EQ(requests[0].max_length, c.characters) << c.length << " " << c.limit;
        // No screen opened: the fixed name, cut to the limit, and its terminator.
        const std::string name = std::string("Pilot").substr(0, static_cast<size_t>(c.characters));
        std::vector<uint16_t> expected(name.begin(), name.end());
        expected.push_back(0);
        expected.push_back(0xAAAA);
        EXPECT_EQ(units_at(output, expected.size()), expected);
        // The field's result 2 means text was delivered; a cancel gives 1. The record has its own
        // result at 28 and a copy of the status at 56.
        EXPECT_EQ(memory().load32(field + 44), 2u);
        EXPECT_EQ(memory().load32(record + 28), 0u);
        EXPECT_EQ(memory().load32(record + 56), 3u);
        // The log has the name before it is cut: with length 5 the guest gets "Pilo" and the line
        // still says "Pilot".
        EXPECT_THAT(out, HasSubstr("[osk] entered \"Pilot\"\n"));
    }
}

// Length 1 leaves no place for a character, so neither the installed screen nor the game's own
// "Ada" is used, yet the field still reports 2.
TEST_F(DialogTest, OutputLengthOneWritesOnlyTheTerminatorWithoutAScreen) {
    install_screen();
    make_keyboard(1, 0);
    put_utf16(initial, u"Ada");
    memory().store32(field + 32, initial);
    testing::internal::CaptureStdout();
    EXPECT_EQ(call("sceUtilityOskInitStart", {record}), 0u);
    EXPECT_EQ(osk_status(), 1u);
    EXPECT_EQ(osk_status(), 2u);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(units_at(output, 2), (std::vector<uint16_t>{0, 0xAAAA}));
    EXPECT_EQ(memory().load32(field + 44), 2u);
}

// Follows one keyboard from InitStart to idle with the answer held back, so that each status is
// seen both before and after the text is there.
TEST_F(DialogTest, TheScreenAnswersLaterAndIsDeliveredAtRunning) {
    install_screen();
    make_keyboard(17, 0);
    put_utf16(description, u"Pilot name");
    memory().store32(field + 28, description);
    put_utf16(initial, u"Ada");
    memory().store32(field + 32, initial);
    testing::internal::CaptureStdout();
    EXPECT_EQ(call("sceUtilityOskInitStart", {record}), 0u);
    // The screen is asked during InitStart itself, before the first status read.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].title, "Pilot name");
    EXPECT_EQ(requests[0].prompt, "");
    EXPECT_EQ(requests[0].initial_text, "Ada");
    EXPECT_EQ(requests[0].max_length, 16u);
    ASSERT_TRUE(requests[0].accept);
    EXPECT_TRUE(requests[0].accept('A'));
    EXPECT_FALSE(requests[0].accept('*'));
    // A second InitStart is refused while one is active, unlike the message dialog, which starts
    // over.
    EXPECT_EQ(call("sceUtilityOskInitStart", {record}), 0x80110001u);
    EXPECT_EQ(osk_status(), 1u);
    EXPECT_EQ(osk_status(), 2u);
    // Status 2 repeats for as long as no answer has come, and a shutdown is refused during that
    // time.
    EXPECT_EQ(osk_status(), 2u);
    EXPECT_EQ(call("sceUtilityOskShutdownStart"), 0x80110001u);
    // 20 characters into 16 places.
    answer(std::string("ABCDEFGHIJKLMNOPQRST"));
    // The answer does not change the status by itself: one more 2 is reported, and that read moves
    // the dialog to 3.
    EXPECT_EQ(osk_status(), 2u);
    EXPECT_EQ(osk_status(), 3u);
    EXPECT_EQ(call("sceUtilityOskShutdownStart"), 0u);
    // ShutdownStart writes 4 into the record at once. The read that returns 4 then already leaves
    // 0 there, one step ahead of the value returned.
    EXPECT_EQ(memory().load32(record + 56), 4u);
    EXPECT_EQ(osk_status(), 4u);
    EXPECT_EQ(memory().load32(record + 56), 0u);
    EXPECT_EQ(osk_status(), 0u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("[osk] on-screen keyboard open, up to 16 characters\n"));
    EXPECT_THAT(out, HasSubstr("[osk] entered \"ABCDEFGHIJKLMNOPQRST\"\n"));
    std::vector<uint16_t> expected;
    for (char c = 'A'; c <= 'P'; ++c)
        expected.push_back(static_cast<uint16_t>(c));
    expected.push_back(0);
    expected.push_back(0xAAAA);
    // 18 units are the 16 letters A to P, the terminator and one untouched unit behind it.
    EXPECT_EQ(units_at(output, 18), expected);
    EXPECT_EQ(memory().load32(field + 44), 2u);
}

// 15 letters and a two-unit emoji need 17 places where 16 are free. The emoji and the 'b' after it
// are dropped, so the terminator sits at index 15 and the last place at index 16 stays untouched.
TEST_F(DialogTest, ACharacterPastTheLimitIsDroppedAndTheTextLogsEscaped) {
    install_screen();
    make_keyboard(17, 0);
    testing::internal::CaptureStdout();
    call("sceUtilityOskInitStart", {record});
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].title, "Enter a name");
    answer(std::string(15, 'a') + "\xF0\x9F\x98\x80" + "b");
    osk_status();
    osk_status();
    const std::vector<uint16_t> units = units_at(output, 17);
    EXPECT_EQ(units[14], 'a');
    EXPECT_EQ(units[15], 0);
    EXPECT_EQ(units[16], 0xAAAA);

    // Puts the keyboard back to idle without a shutdown; the record in guest memory is still there
    // and is used again.
    halvard::reset_utility_dialogs_for_tests();
    call("sceUtilityOskInitStart", {record});
    answer(std::string("A\n[savedata] B\x7F"));
    osk_status();
    osk_status();
    const std::string out = testing::internal::GetCapturedStdout();
    // A line break in the text is logged as \x0A, so an entry stays on one log line and cannot
    // start a line with another module's tag.
    EXPECT_THAT(out, HasSubstr("[osk] entered \"A\\x0A[savedata] B\\x7F\"\n"));
}

// An empty answer is a cancel: both results become 1 and the output is not touched, not even with
// a terminator. The status still passes through 2 and 3 as for a text.
TEST_F(DialogTest, ACancelWritesOneAndLeavesTheOutput) {
    install_screen();
    make_keyboard(17, 0);
    testing::internal::CaptureStdout();
    call("sceUtilityOskInitStart", {record});
    osk_status();
    answer(std::nullopt);
    EXPECT_EQ(osk_status(), 2u);
    EXPECT_EQ(osk_status(), 3u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("[osk] cancelled\n"));
    EXPECT_EQ(memory().load32(field + 44), 1u);
    EXPECT_EQ(memory().load32(record + 28), 1u);
    EXPECT_EQ(units_at(output, 1), std::vector<uint16_t>{0xAAAA});
}

// In fixed mode the installed screen is never asked. The field's initial text comes first, and the
// name from the settings is used where there is none.
TEST_F(DialogTest, FixedModeGivesTheGamesTextOverTheName) {
    install_screen();
    halvard::settings::current().name_entry = halvard::settings::NameEntry::fixed;
    make_keyboard(17, 0);
    put_utf16(initial, u"Ada");
    memory().store32(field + 32, initial);
    testing::internal::CaptureStdout();
    call("sceUtilityOskInitStart", {record});
    EXPECT_EQ(osk_status(), 1u);
    EXPECT_EQ(osk_status(), 2u);
    EXPECT_EQ(osk_status(), 3u);
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(units_at(output, 4), (std::vector<uint16_t>{'A', 'd', 'a', 0}));
    // Without the game's text, the settings' name.
    call("sceUtilityOskShutdownStart");
    // These two reads return 4 and 0; without them the next InitStart would find the keyboard
    // still busy.
    osk_status();
    osk_status();
    memory().store32(field + 32, 0);
    call("sceUtilityOskInitStart", {record});
    osk_status();
    osk_status();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(units_at(output, 6), (std::vector<uint16_t>{'P', 'i', 'l', 'o', 't', 0}));
    // The two lines follow each other directly, which also shows that no line about an open
    // keyboard came between them.
    EXPECT_THAT(out, HasSubstr("[osk] entered \"Ada\"\n[osk] entered \"Pilot\"\n"));
}

// The word at 48 is the number of fields. With 0 there is nowhere to write the name, but it is
// still logged and the dialog finishes with result 0.
TEST_F(DialogTest, ARecordWithoutAFieldStillRunsTheStatusMachine) {
    memory().store32(record + 48, 0);
    memory().store32(record + 28, 0x55);
    testing::internal::CaptureStdout();
    EXPECT_EQ(call("sceUtilityOskInitStart", {record}), 0u);
    EXPECT_EQ(osk_status(), 1u);
    EXPECT_EQ(osk_status(), 2u);
    EXPECT_EQ(osk_status(), 3u);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("[osk] entered \"Pilot\"\n"));
    EXPECT_EQ(memory().load32(record + 28), 0u);
    EXPECT_EQ(memory().load32(record + 56), 3u);
}

TEST_F(DialogTest, HostileGuestTexts) {
    // No terminator: 512 units are read. A lone high surrogate before a letter,
    // and a low one alone, are each written as they are.
    std::u16string long_text(600, u'x');
    put_utf16(initial, long_text);
    EXPECT_EQ(halvard::osk::read_utf16(memory(), initial), std::string(512, 'x'));
    // The terminator matters here, since the 600 units written before are still in memory behind
    // these five. The lone halves become three bytes each, the proper pair D83D DE00 becomes the
    // four bytes of one emoji.
    put_utf16(initial, std::u16string{0xD800, u'a', 0xDC00, 0xD83D, 0xDE00});
    EXPECT_EQ(halvard::osk::read_utf16(memory(), initial), "\xED\xA0\x80" "a\xED\xB0\x80\xF0\x9F\x98\x80");
    // A high surrogate in the last of the 512 places is taken alone.
    std::u16string cut(511, u'y');
    // With 511 letters in front, D83D is unit 512, the last one read, and its partner lies outside
    // the limit.
    cut += char16_t{0xD83D};
    cut += char16_t{0xDE00};
    put_utf16(initial, cut);
    EXPECT_EQ(halvard::osk::read_utf16(memory(), initial), std::string(511, 'y') + "\xED\xA0\xBD");
    // A text at the very end of guest memory, no terminator: what there is.
    const uint32_t last = 0x08000000 + test_support::ram_size - 2;
    memory().store16(last, u'Z');
    EXPECT_EQ(halvard::osk::read_utf16(memory(), last), "Z");
    EXPECT_EQ(halvard::osk::read_utf16(memory(), 0), "");
}

// A bad record address is not answered with an error code: the exception leaves the call.
TEST_F(DialogTest, ARecordOutsideGuestMemoryEndsTheRun) {
    EXPECT_THROW(call("sceUtilityOskInitStart", {0x0C000000}), corvane::Error);
    EXPECT_THROW(call("sceUtilityMsgDialogInitStart", {0x0C000000}), corvane::Error);
}

// Runs under its own CTest entry, with SKELDA_TRACE_OSK set.
class OskTrace : public DialogTest {
protected:
    // GoogleTest runs TearDown after a skipped SetUp too, so on a skip the base class's TearDown
    // runs with no guest runtime started.
    void SetUp() override {
        if (std::getenv("SKELDA_TRACE_OSK") == nullptr)
            GTEST_SKIP() << "needs SKELDA_TRACE_OSK (its own CTest entry)";
        DialogTest::SetUp();
    }
};

// Row offsets in the trace are hexadecimal, those in the pointer lines decimal: "params +30" is
// byte 48 with the field count and address, and "field +20" is byte 32 with the initial text, the
// length 0x11 = 17 and the output address.
TEST_F(OskTrace, TheTraceLines) {
    make_keyboard(17, 0);
    put_utf16(initial, u"Ab");
    memory().store32(field + 32, initial);
    testing::internal::CaptureStdout();
    call("sceUtilityOskInitStart", {record});
    call("sceUtilityOskUpdate", {1});
    osk_status();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("[osk-trace] InitStart 0x08A00000, status 0\n"
                               "[osk-trace]   params +0: 0x00000040 0x00000000 0x00000000 0x00000000\n"));
    EXPECT_THAT(out, HasSubstr("[osk-trace]   params +30: 0x00000001 0x08A01000 0x00000000 0x00000000\n"));
    EXPECT_THAT(out, HasSubstr("[osk-trace]   field +20: 0x08A02400 0x00000011 0x08A03000 0x00000000\n"));
    // The units are in hexadecimal and stop at the terminator, which is shown as 0.
    EXPECT_THAT(out, HasSubstr("[osk-trace]   field+32 -> @0x08A02400: 41 62 0\n"));
    EXPECT_THAT(out, HasSubstr("[osk-trace]   field+40 -> @0x08A03000: aaaa aaaa"));
    EXPECT_THAT(out, HasSubstr("[osk-trace] Update(1), status 1\n[osk-trace] GetStatus -> 1\n"));
}

}  // namespace
}  // namespace dialogs_test
