/*
 * Drives the savedata utility the way a guest program would: a request record goes into guest
 * memory, init_start or run starts the dialog, and status is polled while it moves to its end. The
 * checks then look at the result word at offset 28 and other fields of the record, at the folders
 * under ms0/PSP/SAVEDATA, and at log lines captured from stderr. Some tests put a scripted answer
 * or a fake list screen in the player's place. A request is first built by make_request or
 * make_save and its single words are changed afterwards, so that order has to stay.
 */
#include <gmock/gmock.h>

#include <fstream>
#include <set>

#include "kit/savedata/param_sfo.h"
#include "kit/savedata/save_store.h"
#include "runtime/error.h"
#include "savedata_fixture.h"

namespace savedata_module_test {
namespace {

using testing::HasSubstr;
using testing::Not;

// Names each file, folder and link below root by its relative path, so that two calls can be
// compared to see whether something appeared or vanished; contents are not compared. The iterator
// does not follow directory links, so a link counts as one name and its target is not walked
// through it.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        names.insert(entry.path().lexically_relative(root).string());
    return names;
}

TEST_F(SavedataTest, TheStatusRunsThroughADialog) {
    // With no dialog begun, shutdown is refused with an error code and the status stays at 0.
    EXPECT_EQ(shutdown(), 0x80110001u);
    EXPECT_EQ(status(), 0u);
    make_request(16, "P0000");
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 0x80110308u);
    // Polling is what moves the state: 1, 2, then 3 for as long as nobody shuts down, and after
    // shutdown 4 once and then 0. A mode that fails goes through the same steps as one that works.
    EXPECT_EQ(status(), 1u);
    EXPECT_EQ(status(), 2u);
    EXPECT_EQ(status(), 3u);
    EXPECT_EQ(status(), 3u);
    EXPECT_EQ(shutdown(), 0u);
    EXPECT_EQ(status(), 4u);
    EXPECT_EQ(status(), 0u);
    // Out of order: answered, with a line.
    init_start();
    // The second call meets status 1, and the shutdown after it comes before 3 was reached. The
    // shutdown still returns 0 and the next poll gives 4.
    init_start();
    EXPECT_EQ(shutdown(), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[savedata] mode 16 (READDATA) is not implemented\n"));
    EXPECT_THAT(err, HasSubstr("[savedata] result 0x80110308\n"));
    EXPECT_THAT(err, HasSubstr("[savedata] InitStart while a dialog is active (status 1)\n"));
    EXPECT_THAT(err, HasSubstr("[savedata] ShutdownStart before the dialog finished\n"));
    EXPECT_EQ(status(), 4u);
}

TEST_F(SavedataTest, SaveAndLoadThroughTheRequest) {
    make_save("P0000", 40);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[savedata] SAVE (3) game=\"ZKXQ40271\" save=\"P0000\" file=\"DATA.BIN\"\n"));
    EXPECT_THAT(err, HasSubstr("[savedata] saved 40 bytes to "));
    EXPECT_EQ(fs::file_size(save_dir("P0000") / "DATA.BIN"), 40u);

    make_request(2, "P0000");
    // The buffer is cut to 32 bytes while the file holds 40: 32 bytes arrive, word 124 reports 32,
    // and the run still counts as a success.
    set_word(120, 32);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 0u);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(word(124), 32u);
    EXPECT_EQ(bytes_at(data, 2), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(text_at(request + 128, 128), "Glidewake Skelda");
    EXPECT_THAT(err, HasSubstr("[savedata] DATA.BIN holds 40 bytes; the buffer takes 32\n"));

    // Bad requests touch no store.
    make_request(2, "P0000");
    // Word 116 is the buffer address. A zero there gives 0x80110308 in mode 2 and 0x80110388 in
    // mode 3, while a missing save gives 0x80110307 in mode 2 and 0x80110347 in mode 9, so the
    // expected code depends on the mode as well as on the cause.
    set_word(116, 0);
    EXPECT_EQ(run(), 0x80110308u);
    make_request(3, "P0000");
    set_word(116, 0);
    EXPECT_EQ(run(), 0x80110388u);
    make_request(2, "P0009");
    EXPECT_EQ(run(), 0x80110307u);
    make_request(9, "P0009");
    EXPECT_EQ(run(), 0x80110347u);
    // "<>" addresses the folder of the game name alone.
    make_save("<>", 5);
    EXPECT_EQ(run(), 0u);
    EXPECT_TRUE(fs::is_directory(ms0 / "PSP" / "SAVEDATA" / "ZKXQ40271"));
}

TEST_F(SavedataTest, AModeOneSaveWithThePlayersKeys) {
    halvard::savedata::PlayerKeys keys;
    // Each key gets 16 random bytes. The checks look at sizes, log lines and the round trip, so no
    // expectation depends on the key values.
    for (const std::string& name : halvard::savedata::key_names()) {
        halvard::savedata::Block block{};
        for (size_t i = 0; i < 16; ++i)
            block[i] = static_cast<uint8_t>(std::rand());
        keys[name] = block;
    }
    // Has to come before the run, because without keys the save would be written plain and
    // DATA.BIN would keep its 100 bytes.
    halvard::savedata::set_player_keys_for_tests(keys);
    make_save("P0000", 100);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 0u);
    // Loads the save back with the same keys. On disk the file has 116 bytes, 16 more than the
    // data, but word 124 reports the 100 bytes handed to the guest.
    make_request(2, "P0000");
    EXPECT_EQ(run(), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[savedata] saved 100 bytes to "));
    EXPECT_THAT(err, Not(HasSubstr("(encrypted)")));
    EXPECT_THAT(err, HasSubstr("[savedata] DATA.BIN: mode 1 (no game key), 116 bytes, its hash in "
                               "SAVEDATA_FILE_LIST, PARAM.SFO signed\n"));
    EXPECT_THAT(err, HasSubstr("[savedata] DATA.BIN: mode 1 (no game key), PARAM.SFO's hash verified, the file's "
                               "hash in SAVEDATA_FILE_LIST verified, decrypted\n"));
    EXPECT_EQ(fs::file_size(save_dir("P0000") / "DATA.BIN"), 116u);
    EXPECT_EQ(word(124), 100u);

    // A non-zero game key in a long record: mode 5, and the key is never logged.
    make_save("P0001", 20);
    // Fills the 16 key bytes at 1500 to 1515 with A0 to AF, a run that is easy to search for in
    // the log in upper and lower case.
    for (uint32_t i = 0; i < 16; ++i)
        memory().store8(request + 1500 + i, static_cast<uint8_t>(0xA0 + i));
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 0u);
    const std::string keyed = testing::internal::GetCapturedStderr();
    EXPECT_THAT(keyed, HasSubstr(" (encrypted)\n"));
    EXPECT_THAT(keyed, Not(HasSubstr("A0A1A2")));
    EXPECT_THAT(keyed, Not(HasSubstr("a0a1a2")));
    const auto sfo = halvard::savedata::ParamSfo::parse([&] {
        std::ifstream in(save_dir("P0001") / "PARAM.SFO", std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }());
    // The first byte of SAVEDATA_PARAMS tells the modes apart: 0x41 here with a game key, 0x01 in
    // the program test's save without one.
    EXPECT_EQ((*sfo->binary("SAVEDATA_PARAMS"))[0], 0x41);
}

TEST_F(SavedataTest, RecordSizesAndGuestRanges) {
    // The key word is read only past 1516 bytes; without the keys every save is plain.
    for (const uint32_t size : {0u, 1516u, 1517u, 0xFFFFFFFFu}) {
        make_save("P0000", 8);
        // Word 0 is the record's own size. 1516 is the last value that leaves the key word out and
        // 1517 the first that lets it in; 0 and 0xFFFFFFFF are the extremes, and neither may fail
        // the run.
        set_word(0, size);
        for (uint32_t i = 0; i < 16; ++i)
            memory().store8(request + 1500 + i, 0x11);
        EXPECT_EQ(run(), 0u) << size;
    }
    // A data size reaching outside guest memory ends the run, with no host buffer made for it.
    make_save("P0000", 8);
    // init_start is called directly because the range check throws out of it, which leaves no
    // result to read.
    set_word(124, 0xFFFFFFFF);
    EXPECT_THROW(init_start(), corvane::Error);
    make_save("P0000", 8);
    // The buffer starts 16 bytes below 0x0A000000 and 0x100 bytes would carry it to 0x0A0000F0, so
    // a check of the start address alone would not be enough.
    set_word(116, 0x09FFFFF0);
    set_word(124, 0x100);
    EXPECT_THROW(init_start(), corvane::Error);
    // An icon record's sizes likewise.
    make_save("P0000", 8);
    // The address is the same data area that other requests use, so it is the two size words that
    // cause the throw.
    set_word(1412, data);
    set_word(1416, 0xFFFFFFFF);
    set_word(1420, 0xFFFFFFFF);
    EXPECT_THROW(init_start(), corvane::Error);
    // Texts without a NUL are cut at their field's width.
    make_save("P0000", 8);
    // The game name has 13 bytes at 60 and the next field begins at 76, so these 16 bytes fill the
    // name and its padding with no NUL. The reader has to stop at 13, which leaves ZKXQ40271ABCD
    // and drops EFG.
    set_text(request + 60, "ZKXQ40271ABCDEFGH", 16);
    set_text(request + 76, std::string(20, 'S'), 20);
    set_text(request + 96, "XXXX", 4);
    set_word(96, 0);
    set_text(request + 100, std::string(13, 'F'), 13);
    set_word(116, data);
    EXPECT_EQ(run(), 0u);
    EXPECT_TRUE(fs::exists(ms0 / "PSP" / "SAVEDATA" / ("ZKXQ40271ABCD" + std::string(20, 'S')) /
                           std::string(13, 'F')));
}

TEST_F(SavedataTest, HostileNamesAreRefused) {
    // The target lies inside the test's own temporary folder, so a write or delete that got
    // through would show up in tree().
    const fs::path outside = folder.path() / "outside";
    fs::create_directories(outside / "inner");
    std::ofstream(outside / "inner" / "keep.txt") << "keep";
    fs::create_directories(ms0 / "PSP" / "SAVEDATA");
    // The link is named after the game plus OUT, so the save name OUT leads outside although its
    // text holds no dots or separators.
    fs::create_directory_symlink(outside, ms0 / "PSP" / "SAVEDATA" / "ZKXQ40271OUT");
    const std::set<std::string> before = tree(folder.path());
    struct Case {
        uint32_t mode;
        const char* game;
        const char* save;
        const char* file;
        uint32_t result;
    };
    // The game, save and file fields each get a turn at leading out of the folder. The last case
    // puts "." in two fields: the folder name is game and save joined, which makes "..", so a
    // check of each field by itself would miss it. The code follows the mode: 0x80110388 for 3,
    // 0x80110308 for 2, 0x80110347 for 9 and 10.
    const Case cases[] = {
        {3, "../../../..", "P0000", "DATA.BIN", 0x80110388}, {2, "../../../..", "P0000", "DATA.BIN", 0x80110308},
        {9, "../../..", "", "DATA.BIN", 0x80110347},         {10, "..", "", "DATA.BIN", 0x80110347},
        {3, "ZKXQ40271", "/../../x", "DATA.BIN", 0x80110388}, {3, "ZKXQ40271", "P0000", "../../D", 0x80110388},
        {3, "ZKXQ40271", "P0000", "..", 0x80110388},          {3, "ZKXQ40271", "P\\0", "DATA.BIN", 0x80110388},
        {3, "ZKXQ40271", "OUT", "DATA.BIN", 0x80110388},      {9, "ZKXQ40271", "OUT", "DATA.BIN", 0x80110347},
        {2, "ZKXQ40271", "OUT", "DATA.BIN", 0x80110308},      {3, ".", ".", "DATA.BIN", 0x80110388},
    };
    for (const Case& c : cases) {
        make_save("P0000", 8);
        // make_save has built a mode 3 request; the mode and the three names are now replaced,
        // each name within the width of its field.
        set_word(48, c.mode);
        set_text(request + 60, c.game, 13);
        set_text(request + 76, c.save, 20);
        set_text(request + 100, c.file, 13);
        testing::internal::CaptureStderr();
        EXPECT_EQ(run(), c.result) << c.mode << " " << c.game << " " << c.save << " " << c.file;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_THAT(err, HasSubstr("[savedata] refused ")) << c.game << " " << c.save;
    }
    // A refusal has to come before any folder or temporary file is created, otherwise the names
    // would differ from those taken before the loop.
    EXPECT_EQ(tree(folder.path()), before);

    // Guest names in log lines have their control bytes written out.
    make_save("P0000", 8);
    set_text(request + 76, std::string("P\x01\x7F", 3), 20);
    testing::internal::CaptureStderr();
    run();
    // The expected text holds a literal backslash, an x and two hex digits for each control byte.
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("save=\"P\\x01\\x7F\""));
}

TEST_F(SavedataTest, ScriptedAnswersForASaveList) {
    save("P0000", 10, 1);
    // P0000 is saved, P0001 is cleared before each round and P0002 is not saved here. So "free"
    // means P0001, "0" is the first name in the list, "newest" can only be P0000, and "cancel"
    // gives result 1 with an empty save name.
    const struct {
        const char* answer;
        uint32_t result;
        const char* chosen;
    } cases[] = {{"free", 0, "P0001"}, {"0", 0, "P0000"}, {"newest", 0, "P0000"}, {"cancel", 1, ""}};
    for (const auto& c : cases) {
        // The answer "free" saves into this slot, so it has to be emptied again or the next round
        // would start from a different list.
        fs::remove_all(save_dir("P0001"));
        make_save("", 10, 50);
        set_word(48, 5);
        set_name_list({"P0000", "P0001", "P0002"});
        answers.push_back(c.answer);
        testing::internal::CaptureStderr();
        EXPECT_EQ(run(), c.result) << c.answer;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_THAT(err, HasSubstr("[savedata] LISTSAVE: the script's answer \"" + std::string(c.answer) + "\": " +
                                   (c.result == 1 ? "cancel" : c.chosen)));
        EXPECT_EQ(text_at(request + 76, 20), c.chosen) << c.answer;
    }
    // An answer naming no entry (an index past the list, over twenty digits) is ignored:
    // without a list to show, the first free slot is taken.
    for (const char* answer : {"9", "123456789012345678901234567890", "", "P0009"}) {
        // Each round falls back to the first free slot and fills it; P0001 must be free again for
        // the next one.
        fs::remove_all(save_dir("P0001"));
        make_save("", 10, 50);
        set_word(48, 5);
        set_name_list({"P0000", "P0001", "P0002"});
        answers.push_back(answer);
        testing::internal::CaptureStderr();
        EXPECT_EQ(run(), 0u) << answer;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_THAT(err, HasSubstr("names no entry this list can take; answering as without one")) << answer;
        EXPECT_THAT(err, HasSubstr("[savedata] LISTSAVE: P0001, the first free slot\n"));
    }
    // "free" in a load list names nothing; a load list with one save loads it.
    fs::remove_all(save_dir("P0001"));
    make_request(4, "");
    set_name_list({"P0000", "P0001"});
    answers.push_back("free");
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(text_at(request + 76, 20), "P0000");
}

// A slot whose folder is a link out of PSP/SAVEDATA is no candidate: the first free slot is
// the next one, and the save goes there rather than failing.
TEST_F(SavedataTest, ASlotThatLeadsOutOfTheSaveFolderIsNotACandidate) {
    const fs::path outside = folder.path() / "outside";
    fs::create_directories(outside);
    fs::create_directories(ms0 / "PSP" / "SAVEDATA");
    // The link has exactly the folder name that slot P0000 would use but ends in a folder that is
    // not below PSP/SAVEDATA.
    fs::create_directory_symlink(outside, ms0 / "PSP" / "SAVEDATA" / "ZKXQ40271P0000");
    make_save("", 10, 50);
    set_word(48, 5);
    set_name_list({"P0000", "P0001"});
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("save=\"P0000\": the save folder leads out of PSP/SAVEDATA; not a candidate of the list"));
    EXPECT_EQ(text_at(request + 76, 20), "P0001");
    EXPECT_TRUE(fs::exists(save_dir("P0001") / "PARAM.SFO"));
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(SavedataTest, ListsWithoutAScreenPickByThemselves) {
    // No save to load, none to delete.
    make_request(4, "");
    set_name_list({"P0000", "P0001"});
    EXPECT_EQ(run(), 0x80110307u);
    make_request(6, "");
    set_name_list({"P0000", "P0001"});
    EXPECT_EQ(run(), 0x80110347u);
    // Every slot taken and no screen: nothing overwritten.
    save("P0000");
    save("P0001");
    make_save("", 10, 80);
    set_word(48, 5);
    set_name_list({"P0000", "P0001"});
    testing::internal::CaptureStderr();
    // 1 is the result of a cancel, the same as for the scripted answer "cancel", and not one of
    // the 0x8011 error codes.
    EXPECT_EQ(run(), 1u);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("[savedata] LISTSAVE: no free slot in the list; cancelled, nothing overwritten\n"));
    // DELETE with "<>": the game's folders, sorted, are the candidates; the script picks the first.
    save("C");
    save("A");
    save("<>");
    // C was saved before A, so index 0 giving A shows the sorting. The folder ZKXQ40271 has an
    // empty save part and would come first if it were offered; it is not, and it must outlive the
    // delete.
    make_request(7, "<>");
    answers.push_back("0");
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(), 0u);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("the script's answer \"0\": A\n"));
    EXPECT_FALSE(fs::exists(save_dir("A")));
    EXPECT_TRUE(fs::exists(save_dir("C")));
    EXPECT_TRUE(fs::exists(ms0 / "PSP" / "SAVEDATA" / "ZKXQ40271"));
}

TEST_F(SavedataTest, AnOpenListWaitsForThePlayer) {
    save("P0000", 10, 1);
    save("P0001", 10, 2);
    // The fake screen moves the request and the close callback into these locals, so the test can
    // act as the player after init_start has returned. Its lambdas hold references to them, so the
    // screen may be called only while this test runs.
    halvard::ui::SaveListRequest shown;
    halvard::ui::SaveListClose close;
    bool cancelled = false;
    halvard::set_save_list_screen({[&](halvard::ui::SaveListRequest list, halvard::ui::SaveListClose on_close) {
                                       shown = std::move(list);
                                       close = std::move(on_close);
                                       return true;
                                   },
                                   [&] { cancelled = true; }});
    make_request(4, "");
    set_name_list({"P0000", "P0001", "P0002"});
    // A marker that matches none of the result codes: while it stands, no result has been written.
    set_word(28, 0x12345678);
    EXPECT_EQ(init_start(), 0u);
    EXPECT_EQ(word(28), 0x12345678u);  // no result while the list is open
    // P0002 has no save and a load list leaves it out, so two of the three names are shown and
    // index 1 means P0001.
    ASSERT_EQ(shown.entries.size(), 2u);
    EXPECT_EQ(shown.kind, halvard::ui::SaveListKind::load);
    EXPECT_EQ(shown.entries[0].title, "Glidewake Skelda");
    EXPECT_EQ(shown.entries[0].modified.size(), 18u);
    EXPECT_EQ(status(), 1u);
    EXPECT_EQ(status(), 2u);
    // After a finished run the third poll would give 3; an open list holds the state at 2.
    EXPECT_EQ(status(), 2u);
    // on_choose does the load at once: the save name and the data are in guest memory before the
    // list closes. After close, one more poll still answers 2, with the result in place by then,
    // and the poll after it gives 3.
    const halvard::ui::SaveListOutcome outcome = shown.on_choose(1);
    EXPECT_EQ(outcome.message, "Load completed.");
    EXPECT_EQ(text_at(request + 76, 20), "P0001");
    EXPECT_EQ(bytes_at(data, 1), std::vector<uint8_t>{2});
    close(1);
    EXPECT_EQ(status(), 2u);
    EXPECT_EQ(word(28), 0u);
    EXPECT_EQ(status(), 3u);
    EXPECT_FALSE(cancelled);

    // A new InitStart while a list is open cancels it and leaves its result word alone.
    make_request(4, "");
    set_name_list({"P0000", "P0001"});
    init_start();
    set_word(28, 0x55555555);
    make_request(16, "P0000");
    init_start();
    EXPECT_TRUE(cancelled);
    // The callback belongs to the first list. Had it counted, the new request's result would have
    // become 1 for a cancel instead of 0x80110308.
    close(std::nullopt);  // a late close of a cancelled list does nothing
    EXPECT_EQ(word(28), 0x80110308u);
}

TEST_F(SavedataTest, ChoicesInTheListReportTheirOutcome) {
    save("P0000", 10, 1);
    halvard::ui::SaveListRequest shown;
    halvard::ui::SaveListClose close;
    halvard::set_save_list_screen({[&](halvard::ui::SaveListRequest list, halvard::ui::SaveListClose on_close) {
                                       shown = std::move(list);
                                       close = std::move(on_close);
                                       return true;
                                   },
                                   [] {}});
    make_save("", 12, 40);
    set_word(48, 5);
    // Word 8 set to 1 reaches the screen as cross_accepts.
    set_word(8, 1);
    set_name_list({"P0000", "P0001"});
    init_start();
    // Unlike a load list, a save list also shows the empty slot, with exists false.
    ASSERT_EQ(shown.entries.size(), 2u);
    EXPECT_TRUE(shown.cross_accepts);
    EXPECT_EQ(shown.initial_index, 1u);  // the first free slot
    EXPECT_FALSE(shown.entries[1].exists);
    const halvard::ui::SaveListOutcome saved = shown.on_choose(1);
    EXPECT_EQ(saved.message, "Save completed.");
    // The save is already written at this point, so the outcome carries the slot's new state for a
    // list that is still open.
    ASSERT_TRUE(saved.updated_entry.has_value());
    EXPECT_TRUE(saved.updated_entry->exists);
    EXPECT_EQ(saved.updated_entry->name, "P0001");
    // Two entries give the indices 0 and 1, so 2 is the first one out of range.
    EXPECT_THROW(shown.on_choose(2), std::out_of_range);
    status();
    close(std::nullopt);  // backed out after all: cancelled
    status();
    // The cancel changes the result word but does not undo the save: the load list below finds
    // P0001.
    EXPECT_EQ(word(28), 1u);

    // A save whose PARAM.SFO does not parse still shows, with empty texts, and is corrupted.
    std::ofstream(save_dir("P0001") / "PARAM.SFO", std::ios::trunc) << "not a PARAM.SFO";
    make_request(4, "");
    set_name_list({"P0000", "P0001"});
    init_start();
    ASSERT_EQ(shown.entries.size(), 2u);
    EXPECT_EQ(shown.entries[1].title, "");
    EXPECT_EQ(shown.on_choose(1).message, "The save data is corrupted.");
    close(1);
    status();
    status();
    // The damage is reported twice, as the message from on_choose and, once the list is closed and
    // polled, as this code.
    EXPECT_EQ(word(28), 0x80110306u);
}

TEST_F(SavedataTest, SizesAndTheirTexts) {
    // The texts use whole units rounded down: 1048575 KiB is one short of 1024 * 1024 and still
    // reads 1023 MB, and the next value is 1 GB.
    const struct {
        uint64_t kib;
        const char* text;
    } texts[] = {{0, "0 KB"}, {1023, "1023 KB"}, {1024, "1 MB"}, {1048575, "1023 MB"}, {1048576, "1 GB"}};
    for (const auto& t : texts) {
        halvard::savedata_module::write_size_text(memory(), records, t.kib);
        EXPECT_EQ(text_at(records, 8), t.text);
    }
    // A save of 40000 bytes in all.
    fs::create_directories(save_dir("P0000"));
    // 30000 + 10000 bytes are 39.06 KiB. The 40 expected below shows that the size of a save is
    // rounded up, while the texts above round down.
    std::ofstream(save_dir("P0000") / "PARAM.SFO") << std::string(30000, 'p');
    std::ofstream(save_dir("P0000") / "DATA.BIN") << std::string(10000, 'd');
    make_request(8, "P0000");
    set_word(124, 100);
    // Words 1488, 1492 and 1496 hold the addresses of three separate records, placed 0x100 apart
    // so that none overwrites another.
    set_word(1488, records);
    set_word(1492, records + 0x100);
    set_word(1496, records + 0x200);
    // This record is input as well as output: the game name is at 0 and the save name at 16, and
    // the figures written back start at 36, right behind the name's 20 bytes.
    set_text(records + 0x100, "ZKXQ40271", 13);
    set_text(records + 0x110, "P0000", 20);
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(memory().load32(records + 8), 1048576u);
    EXPECT_EQ(text_at(records + 12, 8), "1 GB");
    EXPECT_EQ(memory().load32(records + 0x100 + 36), 2u);
    EXPECT_EQ(memory().load32(records + 0x100 + 40), 40u);
    EXPECT_EQ(text_at(records + 0x100 + 44, 8), "40 KB");
    EXPECT_EQ(text_at(records + 0x100 + 56, 8), "40 KB");
    EXPECT_EQ(memory().load32(records + 0x200), 1u);
    EXPECT_EQ(memory().load32(records + 0x204), 32u);
    EXPECT_EQ(text_at(records + 0x208, 8), "32 KB");
    // The same request is run again with just the save name changed. The missing folder turns the
    // result into 0x801103C7, and the record at 0x200 still reads 1.
    set_text(records + 0x110, "P0009", 20);
    EXPECT_EQ(run(), 0x801103C7u);
    EXPECT_EQ(memory().load32(records + 0x200), 1u);
}

TEST_F(SavedataTest, ListingMatchesThePattern) {
    // Created out of order, since the listing is expected sorted. For "P000?", P0010 differs in
    // its fourth character and P00001 is one character too long, because each ? stands for exactly
    // one.
    for (const char* name : {"P0010", "P0002", "P00001", "P0001"})
        fs::create_directories(save_dir(name));
    fs::create_directories(ms0 / "PSP" / "SAVEDATA" / ".ZKXQ40271P0003.staging");
    const auto list = [&](const std::string& pattern, uint32_t capacity) {
        make_request(11, pattern);
        set_word(1524, records);
        memory().store32(records, capacity);
        // A wrong count on purpose: the listing has to write this word even when the capacity is
        // 0, or the loop below would walk 0xEEEE entries.
        memory().store32(records + 4, 0xEEEE);
        memory().store32(records + 8, records + 0x100);
        EXPECT_EQ(run(), 0u);
        std::vector<std::string> found;
        // Entries are 72 bytes apart and the 20-byte save name sits at 52, so it ends exactly
        // where the next entry begins.
        for (uint32_t i = 0; i < memory().load32(records + 4); ++i) {
            found.push_back(text_at(records + 0x100 + 72 * i + 52, 20));
            EXPECT_EQ(memory().load32(records + 0x100 + 72 * i), 0x11FFu);
            EXPECT_GE(memory().load16(records + 0x100 + 72 * i + 4), 2000u);
        }
        return found;
    };
    EXPECT_EQ(list("P000?", 8), (std::vector<std::string>{"P0001", "P0002"}));
    // P0001, P0002 and P0010 all match; a capacity of 1 keeps the first in sorted order.
    EXPECT_EQ(list("P00??", 1), (std::vector<std::string>{"P0001"}));
    EXPECT_EQ(list("P000?", 0), std::vector<std::string>{});
    EXPECT_EQ(list("?????", 8), (std::vector<std::string>{"P0001", "P0002", "P0010"}));
    fs::create_directories(ms0 / "PSP" / "SAVEDATA" / "ZKXQ40271");
    EXPECT_EQ(list("<>", 8), std::vector<std::string>{""});
    // No list record address is set this time, and that is an error rather than an empty list.
    make_request(11, "P000?");
    EXPECT_EQ(run(), 0x80110308u);
}

TEST_F(SavedataTest, SaveNameListsReadAtMostSixtyFourFullNames) {
    // Each name fills its 20 bytes and leaves no room for a NUL, so the reader has to go by the
    // width. 70 names are written to go past the limit of 64.
    for (uint32_t i = 0; i < 70; ++i)
        set_text(names + 20 * i, "N" + std::string(19, static_cast<char>('A' + i % 26)), 20);
    const std::vector<std::string> read = halvard::savedata_module::read_save_name_list(memory(), names);
    ASSERT_EQ(read.size(), 64u);
    EXPECT_EQ(read[0], "N" + std::string(19, 'A'));
    EXPECT_EQ(read[63].size(), 20u);
}

// Runs only when the environment asks for it. GTEST_SKIP returns from SetUp, so the base SetUp is
// not reached in that case, although gtest still calls TearDown.
class SavedataTrace : public SavedataTest {
protected:
    void SetUp() override {
        if (std::getenv("SKELDA_TRACE_SAVEDATA") == nullptr)
            GTEST_SKIP() << "needs SKELDA_TRACE_SAVEDATA (its own CTest entry)";
        SavedataTest::SetUp();
    }
};

TEST_F(SavedataTrace, TheRequestLineAndTheListingCount) {
    make_save("P0000", 10);
    set_name_list({"P0000"});
    testing::internal::CaptureStderr();
    run();
    EXPECT_EQ(status(), 1u);
    make_request(11, "P000?");
    set_word(1524, records);
    memory().store32(records, 8);
    memory().store32(records + 8, records + 0x100);
    run();
    const std::string err = testing::internal::GetCapturedStderr();
    // The 10 data bytes appear as dataSize 0x0A beside a buffer of 0x100. The record size 0x600 is
    // 1536 bytes, enough to reach the list address at 1524 that the second request uses.
    EXPECT_THAT(err, HasSubstr("[savedata] SAVE (3) game=\"ZKXQ40271\" save=\"P0000\" file=\"DATA.BIN\" "
                               "size=0x00000600 buf=0x08A10000 bufSize=0x00000100 dataSize=0x0000000A buttonSwap=0 "
                               "overwrite=0 focus=0 icon0=0 icon1=0 pic1=0 snd0=0 secureVersion=0 list=[\"P0000\"]\n"));
    EXPECT_THAT(err, HasSubstr("[savedata] result 0x00000000\n"));
    EXPECT_THAT(err, HasSubstr("[savedata] status 1\n"));
    EXPECT_THAT(err, HasSubstr("[savedata] LIST ZKXQ40271P000?: 1 of 1 matching saves\n"));
}

}  // namespace
}  // namespace savedata_module_test
