#pragma once
// The in-game menu on the interface's test shell: the current settings kept and put back,
// the menu's own state forgotten, frames of the menu with keys pressed between them, the
// dump lines a frame prints, the footer's texts, and the steps that open its sub-screens.

#include "ui_test_shell.h"

#include "kit/settings/settings.h"
#include "kit/ui/menu.h"
#include "kit/ui/saves_screen_state.h"
#include "kit/ui/texture_pack_import.h"

#include <imgui.h>

#include <filesystem>
#include <string>
#include <vector>

struct ImGuiWindow;

namespace ui_test {

// The scrolling content of the menu's panel, if a frame drew it.
ImGuiWindow* content_window();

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
    // Frames enough for a resize, a scroll and its check to settle.
    void settle(halvard::ui::MenuState& state);
    // The footer's key caps and labels of one frame: every text drawn after its description.
    std::vector<std::string> footer_texts(halvard::ui::MenuState& state);

    // Each opens a sub-screen of the menu over the tab it belongs to; whether it opened.
    // The font list, from the Video tab's font row.
    bool open_font_list(halvard::ui::MenuState& state);
    // The texture pack's review of `pack`, found by the stand-in check, once its check ends.
    bool open_texture_pack_review(halvard::ui::MenuState& state, const std::filesystem::path& pack);
    // The texture pack's done screen, telling `result`.
    static bool open_texture_pack_done(halvard::ui::MenuState& state, const halvard::ui::TexturePackImportResult& result);
    // A saves stage as its screen opens after its work.
    static bool open_saves_stage(halvard::ui::MenuState& state, halvard::ui::saves::Stage stage);
    // The review of the saves found in `outside`.
    static bool open_saves_import_review(halvard::ui::MenuState& state, const std::filesystem::path& outside);
    // The import's outcome: one save imported below `folder`, one refused, the backup in `folder`.
    static bool open_saves_import_done(halvard::ui::MenuState& state, const std::filesystem::path& folder);
    // The export's outcome: two saves exported to `folder`, one of them encrypted again for a PSP.
    static bool open_saves_export_done(halvard::ui::MenuState& state, const std::filesystem::path& folder);

    // Two saves to import in `outside`, the first replacing one on the stick at `stick`.
    static void make_saves_to_import(const std::filesystem::path& outside, const std::filesystem::path& stick);
    // A pack of many textures installed below `folder`, the one it replaced kept in a backup there.
    static halvard::ui::TexturePackImportResult replacing_pack(const std::filesystem::path& folder);

    // Fault lines as a failure message shows them, one a line.
    static std::string joined(const std::vector<std::string>& lines);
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
