#pragma once
// The in-game menu on the interface's test shell: the current settings kept and put back,
// the menu's own state forgotten, frames of the menu with keys pressed between them, and
// the dump lines a frame prints.

#include "ui_test_shell.h"

#include "kit/settings/settings.h"
#include "kit/ui/menu.h"

#include <imgui.h>

#include <string>
#include <vector>

namespace ui_test {

class MenuTest : public LayerTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // One frame of the menu; what menu_frame returned.
    bool menu(halvard::ui::MenuState& state);
    // A key down for one frame and up for the next.
    void tap(halvard::ui::MenuState& state, ImGuiKey key);
    // The line of the tab at `position` that a dump frame prints (without "[menu] Tab:").
    std::string dump_line(halvard::ui::MenuState& state, int position);
    // The rows of a dump line, split at ", " (a value in brackets kept with its row).
    static std::vector<std::string> rows_of(const std::string& line);
    // Focuses the n-th focusable row of the shown tab (0 the first).
    void focus_row(halvard::ui::MenuState& state, int n);
    // Runs frames with stdout captured; what they printed.
    template <typename Body>
    std::string printed(Body body) {
        testing::internal::CaptureStdout();
        body();
        return testing::internal::GetCapturedStdout();
    }

    halvard::settings::Settings saved_;
};

}  // namespace ui_test
