// The game's save list and on-screen keyboard answered in a real window: the window dialogs
// guest saves P0000 with an icon, asks for a slot over P0000 to P0002 and for a name, and the
// input script answers both through the interface. The program built with the Metal shell
// draws no interface pixels; the Vulkan shell's run also checks a shot of the open list.

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "tests/app/window_shot.h"
#include "tests/kit/install/dialog_driver.h"
#include "tests/support/child_process.h"
#include "tests/support/guest_lines.h"
#include "tests/support/temp_folder.h"

#if defined(WINDOW_DIALOGS_ELF)

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

bool have_display() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

// The list opens on the first free slot, P0001: down to P0002, save, dismiss the result; then
// type the name.
const std::string kScript = "30: key Down; 40: key Return; 50: key Return; 90: text Ada; 100: key Return";

struct DialogsRun {
    fs::path game;
    test_support::ChildRun run;
};

// The guest's game folder under `root`, run by `program` with `environment` added.
DialogsRun run_dialogs(const fs::path& root, const std::string& program, std::map<std::string, std::string> environment) {
    const fs::path game = root / "game", data = root / "data";
    fs::create_directories(game / "ms0");
    fs::create_directories(data);
    fs::copy_file(WINDOW_DIALOGS_ELF, game / "EBOOT.ELF");
    fs::copy_file(WINDOW_DIALOGS_ISO, game / "disc.iso");
    environment.insert({{"SKELDA_DATA_DIR", data.string()},
                        {"SDL_AUDIO_DRIVER", "dummy"},
                        {"CORVANE_MAX_DISPATCHES", "500000000"}});
    return {game, test_support::run_child(program, {game.string()}, environment, std::chrono::seconds(120))};
}

void expect_both_answered(const DialogsRun& dialogs) {
    const test_support::ChildRun& run = dialogs.run;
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
    const fs::path saves = dialogs.game / "ms0" / "PSP" / "SAVEDATA";
    EXPECT_TRUE(fs::exists(saves / "ZKXQ40271P0000" / "ICON0.PNG"));
    EXPECT_TRUE(fs::exists(saves / "ZKXQ40271P0002" / "DATA.BIN"));
}

#if defined(SKELDA_NATIVE_METAL)
TEST(WindowDialogs, TheScriptAnswersTheSaveListAndTheKeyboard) {
    if (!have_display()) GTEST_SKIP() << "needs an X server (xvfb-run)";
    test_support::TempFolder folder;
    expect_both_answered(run_dialogs(folder.path(), SKELDA_NATIVE_METAL,
                                     {{"SKELDA_SHELL", "metal"},
                                      {"SKELDA_GE_BACKEND", "metal"},
                                      {"SKELDA_INPUT_SCRIPT", kScript}}));
}
#endif

#if defined(SKELDA_NATIVE)
// The guest's ICON0.PNG is one green (0x20, 0xC0, 0x40). With the list on P0001, P0000's icon
// sits in the row above, 81 x 45 at (58.5, 39) of the 480 x 272 screen, drawn 45 x 45 in its
// middle: x 76.5 to 121.5, twice that in the 960 x 544 window.
TEST(WindowDialogs, TheVulkanShellDrawsTheSavedIconInTheList) {
    if (!have_display()) GTEST_SKIP() << "needs an X server (xvfb-run)";
    test_support::TempFolder folder;
    const fs::path shots = folder.path() / "shots";
    fs::create_directories(shots);
    const dialog_test::DisplayLock lock;  // its window takes the focus
    const DialogsRun dialogs = run_dialogs(folder.path(), SKELDA_NATIVE,
                                           {{"SKELDA_SHELL", "vulkan"},
                                            {"SKELDA_GE_BACKEND", "<unset>"},
                                            {"SKELDA_NO_RENDER", "<unset>"},
                                            {"SKELDA_SCREENSHOT_DIR", shots.string()},
                                            {"SKELDA_INPUT_SCRIPT", "25: shot list; " + kScript}});
    const test_support::ChildRun& run = dialogs.run;
    EXPECT_THAT(run.out, HasSubstr("Renderer: Vulkan on ")) << run.out << run.err;
    EXPECT_THAT(run.out, testing::Not(HasSubstr("[ui] cannot draw the interface")));
    expect_both_answered(dialogs);

    const app_test::Shot shot = app_test::read_shot(shots / "list.bmp");
    ASSERT_EQ(shot.width, 960u) << run.out << run.err;
    ASSERT_EQ(shot.height, 544u);
    const app_test::Rgb green{0x20, 0xC0, 0x40};
    for (const auto& [x, y] : {std::pair{198u, 123u}, {162u, 86u}, {234u, 160u}, {162u, 160u}, {234u, 86u}})
        EXPECT_TRUE(app_test::near(shot.at(x, y), green, 8))
            << "at " << x << ", " << y << ": " << shot.at(x, y)[0] << ", " << shot.at(x, y)[1] << ", " << shot.at(x, y)[2];
    // Beside the icon, in its row's box, the list's dark background shows.
    EXPECT_FALSE(app_test::near(shot.at(140u, 123u), green, 64));
    EXPECT_FALSE(app_test::near(shot.at(256u, 123u), green, 64));
}
#endif

}  // namespace

#endif
