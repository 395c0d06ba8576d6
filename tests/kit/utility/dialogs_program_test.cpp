// The dialogs guest program run by SkeldaNative, headless, on a game folder of
// its own: the keyboard answers with the name from the environment, the
// message and the game-data install are answered and logged.

#include <gmock/gmock.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

#if defined(DIALOGS_ELF) && defined(SKELDA_NATIVE)

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// Collects the text from a tag to the end of its line, so a prefix before the tag is dropped and a
// second tag on the same line adds nothing. A last line without a newline is taken to the end of
// the text, and no hit gives an empty string.
std::string tagged_lines(const std::string& text, const std::string& tag) {
    std::string lines;
    size_t at = 0;
    while ((at = text.find(tag, at)) != std::string::npos) {
        const size_t end = text.find('\n', at);
        const size_t stop = end == std::string::npos ? text.size() : end + 1;
        lines += text.substr(at, stop - at);
        at = stop;
    }
    return lines;
}

// The tagged lines are compared whole, so an extra or missing one fails, while untagged output is
// ignored.
TEST(DialogsProgram, TheGuestGetsTheNameAndItsAnswers) {
    test_support::TempFolder folder;
    const fs::path game = folder.path() / "game";
    fs::create_directories(game / "ms0");
    fs::copy_file(DIALOGS_ELF, game / "EBOOT.ELF");
    fs::copy_file(DIALOGS_ISO, game / "disc.iso");
    // Nobody is there to type, so SKELDA_OSK_TEXT supplies the "Ada" that comes back in the
    // guest's own line.
    const test_support::ChildRun child =
        test_support::run_child(SKELDA_NATIVE, {game.string()},
                                {{"SKELDA_DATA_DIR", (folder.path() / "data").string()},
                                 {"SKELDA_NO_RENDER", "1"},
                                 {"SKELDA_GE_BACKEND", "null"},
                                 {"SKELDA_OSK_TEXT", "Ada"},
                                 {"SDL_AUDIO_DRIVER", "dummy"},
                                 {"CORVANE_MAX_DISPATCHES", "50000000"}},
                                std::chrono::seconds(120));
    // The guest's own exit has to be seen, since a run may also stop for another reason, such as
    // the dispatch limit.
    EXPECT_THAT(child.out, HasSubstr("Runtime stopped: guest called sceKernelExitGame\n")) << child.out << child.err;
    EXPECT_EQ(tagged_lines(child.err, "[guest] "),
              "[guest] osk: start 0 statuses 1 2 3 4 0 result 0 field 2 text Ada\n"
              "[guest] msgdialog: start 0 statuses 1 2 3 4 0 result 0 button 1\n"
              "[guest] gamedata: start 0 statuses 1 2 3 4 0 result 0 abort 0\n"
              "[guest] dialogs: done\n")
        << child.err;
    // The keyboard logs to stdout, the two other dialogs to stderr. The bracket closing the tag
    // keeps [osk-trace] lines out.
    EXPECT_EQ(tagged_lines(child.out, "[osk] "), "[osk] entered \"Ada\"\n");
    EXPECT_EQ(tagged_lines(child.err, "[msgdialog] "),
              "[msgdialog] \"Overwrite the save?\" [yes/no] [default no] -> yes\n");
    EXPECT_EQ(tagged_lines(child.err, "[gamedata] "),
              "[gamedata] the game asked the shell to install its data; the dialog reports success but nothing has "
              "been copied, so anything the game expects to find installed is not there\n");
}

}  // namespace

#endif
