/*
 * Draws the button pair and folder section that the setup screens share, and fits a screen's blank
 * space to its view. ContentSpacing works one frame behind: begin takes the view's height, space
 * adds up what was wanted and what was drawn, and end works out the squeeze for the next frame.
 */
#include "kit/ui/setup_panels.h"

#include "kit/settings/user_data.h"
#include "kit/ui/layer.h"
#include "kit/ui/widgets.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace halvard::ui {

int button_pair(const char* primary, bool first_frame) {
    const float u = unit();
    ImGui::Dummy(ImVec2(0, 0.4f * u));
    if (first_frame) focus_next_row();
    const float width = std::min((ImGui::GetContentRegionAvail().x - 0.6f * u) / 2.0f, 13 * u);
    const bool chosen = big_button(primary, width, true, false);
    ImGui::SameLine(0.0f, 0.6f * u);
    const bool quit = big_button("Quit", width, false, false);
    return quit ? 2 : chosen ? 1 : 0;
}

void folder_section(const std::filesystem::path& folder) {
    section("Data folder");
    ImGui::Indent(r(16));
    paragraph(install::path_to_utf8(folder), colour::muted);
    ImGui::Unindent(r(16));
}

void ContentSpacing::begin() {
    // Has to run before the content is drawn, while the available height is still that of the
    // whole view.
    view_ = ImGui::GetContentRegionAvail().y;
    full_ = 0.0f;
    drawn_ = 0.0f;
}

void ContentSpacing::space(float units) {
    const float full = units * unit();
    // Rounding down keeps the squeezed spaces within the room that end() found.
    const float drawn = squeeze_ >= 1.0f ? full : std::floor(full * squeeze_);
    full_ += full;
    drawn_ += drawn;
    ImGui::Dummy(ImVec2(0, drawn));
}

// With a view of 400, 430 used and spaces of 60 drawn in full, the rest takes 370; 30 of the 60
// remain, so the squeeze becomes 0.5.
void ContentSpacing::end() {
    const ImGuiWindow* window = ImGui::GetCurrentWindowRead();
    const float used = window->DC.CursorMaxPos.y - window->DC.CursorStartPos.y;
    if (full_ <= 0.0f) return;
    // The rest of the content does not depend on the spaces: the next frame's squeeze fits it.
    squeeze_ = std::clamp((view_ - (used - drawn_)) / full_, 0.0f, 1.0f);
}

bool back_face_pressed() {
    // Dear ImGui's face-button keys are by position, whatever the navigation swap does.
    const ImGuiKey key = Layer::get().confirm_south() ? ImGuiKey_GamepadFaceRight : ImGuiKey_GamepadFaceDown;
    // Key repeat is off, so holding the button goes back once.
    return ImGui::IsKeyPressed(key, false);
}

}  // namespace halvard::ui
