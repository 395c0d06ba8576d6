#pragma once
// The rows the saves and texture-pack screens are built from: the widget kit's buttons and
// toggles with a record of what was shown (label, disabled, help) that tests read and a way
// for tests to press a row by its label, and an information row whose label may be a name
// from outside (drawn as plain text, never an identifier). Main thread only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/ui/widgets.h"

namespace halvard::ui {

bool action_row(const char* label, const RowOptions& options, uint32_t label_colour = colour::text);
bool switch_row(const char* label, bool value, const RowOptions& options);
// An information row under a fixed identity, its label drawn as it stands.
void plain_info_row(std::string_view label, std::string_view text);
// The indented paragraph of the screens.
void indented(std::string_view text, uint32_t colour);
// A blank of the given design height.
void gap(float k);
// The texts after "##" are not drawn; "###" keeps only what follows as the identity.
std::string_view shown_label(const char* label);

struct ShownRow {
    std::string label;  // as drawn
    bool disabled = false;
    std::string help;
};
// Tests only: the rows shown since the last take, and a row to press in the next frame.
void record_rows(bool on);
std::vector<ShownRow> take_rows();
void press_row_for_tests(std::string label);

}  // namespace halvard::ui
