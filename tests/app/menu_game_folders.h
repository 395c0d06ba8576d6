#pragma once
// The game of the window tests that open the menu (DEMO_ELF and DEMO_ISO are app_tests' own).

#include <fstream>

#include "program_run.h"

namespace app_test {

// The game folders of a window test that opens the menu with Escape: the demo, drawing frames
// until the test ends it. Its frames wait for their vblanks, so they are paced to real time and
// Escape's 100 ms have passed a few frames after it, whatever the window's size or the
// machine's load; a guest that flips without waiting runs hundreds of frames in those 100 ms,
// and keys meant for the menu would reach the game.
inline GameFolders make_menu_game_folders(const fs::path& root) {
    GameFolders folders = make_game_folders(root, DEMO_ELF, DEMO_ISO);
    std::ofstream(folders.game / "ms0" / "demo_frames.txt") << "1000000";
    return folders;
}

}  // namespace app_test
