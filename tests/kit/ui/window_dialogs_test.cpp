// The game's save list and on-screen keyboard answered in a real window: the window dialogs
// guest saves P0000 with an icon, asks for a slot over P0000 to P0002 and for a name, and the
// input script answers both through the interface.

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/child_process.h"
#include "tests/support/guest_lines.h"
#include "tests/support/temp_folder.h"

#if defined(SKELDA_NATIVE_METAL) && defined(WINDOW_DIALOGS_ELF)

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

TEST(WindowDialogs, TheScriptAnswersTheSaveListAndTheKeyboard) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X server (xvfb-run)";
    test_support::TempFolder folder;
    const fs::path game = folder.path() / "game", data = folder.path() / "data";
    fs::create_directories(game / "ms0");
    fs::create_directories(data);
    fs::copy_file(WINDOW_DIALOGS_ELF, game / "EBOOT.ELF");
    fs::copy_file(WINDOW_DIALOGS_ISO, game / "disc.iso");
    // The list opens on the first free slot, P0001: down to P0002, save, dismiss the result.
    const auto run = test_support::run_child(
        SKELDA_NATIVE_METAL, {game.string()},
        {{"SKELDA_DATA_DIR", data.string()},
         {"SKELDA_SHELL", "metal"},
         {"SKELDA_GE_BACKEND", "metal"},
         {"SKELDA_INPUT_SCRIPT", "30: key Down; 40: key Return; 50: key Return; 90: text Ada; 100: key Return"},
         {"SDL_AUDIO_DRIVER", "dummy"},
         {"CORVANE_MAX_DISPATCHES", "500000000"}},
        std::chrono::seconds(120));
    EXPECT_THAT(run.out, HasSubstr("Runtime stopped: guest called sceKernelExitGame\n")) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("[ui] save list open: Save, 3 entries, on P0001\n"));
    EXPECT_THAT(run.err, HasSubstr("[savedata] LISTSAVE: the save list is open (3 entries)\n"));
    EXPECT_THAT(run.err, HasSubstr("[savedata] the save list closed: result 0x00000000\n"));
    EXPECT_THAT(run.out, HasSubstr("[osk] on-screen keyboard open, up to 16 characters\n"));
    EXPECT_THAT(run.out, HasSubstr("[osk] entered \"Ada\"\n"));
    EXPECT_EQ(test_support::guest_lines(run.err),
              "[guest] window: save P0000 result 0x00000000\n"
              "[guest] window: listsave result 0x00000000 chose P0002\n"
              "[guest] window: osk result 0x00000000 text Ada\n"
              "[guest] window: done\n")
        << run.err;
    const fs::path saves = game / "ms0" / "PSP" / "SAVEDATA";
    EXPECT_TRUE(fs::exists(saves / "ZKXQ40271P0000" / "ICON0.PNG"));
    EXPECT_TRUE(fs::exists(saves / "ZKXQ40271P0002" / "DATA.BIN"));
}

}  // namespace

#endif
