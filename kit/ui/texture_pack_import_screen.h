#pragma once
// The texture-pack import screen of the Video tab: the tab's three pack rows, and the screen
// that takes the tab's place while an import is under way: the folder browser (or a folder
// dropped on the window), the check's review with the two ways of taking a pack, the copy's
// progress and the outcome. The logic is texture_pack_import.h's. Main thread only.
//
// The menu calls: texture_pack_rows() among the Video tab's rows while a renderer draws;
// texture_pack_screen(back) first in the Video tab, drawing nothing else there while it
// returns true; texture_pack_import_tick() every menu frame with the keyboard closed, before
// drawing; and it stays open while texture_pack_import_busy() is true.

#include <cstdint>
#include <string>

#include "kit/ui/texture_pack_import.h"

namespace halvard::ui {

void texture_pack_rows();
// back is the menu's back request of this frame. True while the screen takes the tab.
bool texture_pack_screen(bool back);
void open_texture_pack_browser();
// The browser while the screen shows it, else null.
FileBrowser* texture_pack_browser();

// n and the word, singular only for exactly one.
std::string count_text(uint64_t n, const char* word, const char* words);
// The missing images' value: the count and the listed names, ", …" when fewer are listed.
std::string missing_text(uint64_t count, const std::vector<std::string>& names);
// "About N s left." once more than 2 s passed and more than 2 % are copied, else "".
std::string copy_estimate(double fraction, double elapsed_seconds);

}  // namespace halvard::ui
