/*
 * Wraps the widget kit's buttons and toggles so that, while recording is on, a row is noted before
 * it is drawn, and reports a press that came either from the player or from a test. The record and
 * the one pending press are file-wide state used without a lock. The remaining helpers only draw.
 */
#include "kit/ui/screen_rows.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>

namespace halvard::ui {
namespace {

bool recording = false;
std::vector<ShownRow> shown;
std::optional<std::string> to_press;

// The first row whose label matches uses the request up, so two rows with the same drawn label get
// one press between them.
bool take_press(std::string_view label) {
    if (!to_press || *to_press != label) return false;
    to_press.reset();
    return true;
}

void note(const char* label, const RowOptions& options) {
    if (recording) shown.push_back({std::string(shown_label(label)), options.disabled, options.help});
}

}  // namespace

std::string_view shown_label(const char* label) {
    const std::string_view text(label);
    const size_t cut = text.find("##");
    // "Copy##a" gives "Copy", and a label that starts with "##" gives an empty text.
    return cut == std::string_view::npos ? text : text.substr(0, cut);
}

bool action_row(const char* label, const RowOptions& options, uint32_t label_colour) {
    note(label, options);
    const bool pressed = button_row(label, options, label_colour);
    // A press on the widget itself skips take_press and leaves the request pending; a disabled row
    // uses the request up but still returns false.
    return pressed || (take_press(shown_label(label)) && !options.disabled);
}

bool switch_row(const char* label, bool value, const RowOptions& options) {
    note(label, options);
    const bool flip = toggle_row(label, value, options);
    return flip || (take_press(shown_label(label)) && !options.disabled);
}

void plain_info_row(std::string_view label, std::string_view text) {
    ImGui::PushID(static_cast<int>(std::hash<std::string_view>{}(label)));
    info_entry("##info", label, text, false);
    ImGui::PopID();
}

void indented(std::string_view text, uint32_t colour) {
    ImGui::Indent(r(16));
    paragraph(text, colour);
    ImGui::Unindent(r(16));
}

void gap(float k) { ImGui::Dummy(ImVec2(0, r(k))); }

void record_rows(bool on) {
    recording = on;
    shown.clear();
}

std::vector<ShownRow> take_rows() { return std::exchange(shown, {}); }

void press_row_for_tests(std::string label) { to_press = std::move(label); }

}  // namespace halvard::ui
