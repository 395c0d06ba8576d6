#pragma once
// The widget kit every screen of the interface is drawn with: one centred panel with a
// title, a scrolling content area of full-width rows and a footer with a description
// line, buttons and button hints. Every measure derives from the layer's interface size
// u; r(k) is (u / 20) x k to the nearest integer. Labels are Dear ImGui identifiers:
// the text before "##" is drawn, the whole string is the id. Names from outside (file
// names, paths) never go in a label: they are passed as the plain texts (title, detail,
// value, paragraph) that are drawn as they stand.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

struct SDL_Gamepad;

namespace halvard::ui {

namespace colour {
inline constexpr uint32_t text = 0xFFAEDCF6;
inline constexpr uint32_t bright = 0xFFA6E6FB;
inline constexpr uint32_t muted = 0xFF7C9AB3;
inline constexpr uint32_t disabled = 0xFF566778;
inline constexpr uint32_t accent = 0xFF4BA6D9;
inline constexpr uint32_t border = 0xFF245D8F;
inline constexpr uint32_t ink = 0xF60F151E;
inline constexpr uint32_t focus_fill = 0x404BA6D9;
inline constexpr uint32_t hover_fill = 0x1C7AC7E9;
inline constexpr uint32_t track = 0x24D2F0FF;
inline constexpr uint32_t faint_fill = 0x0AD2F0FF;
inline constexpr uint32_t footer_rule = 0x5A245D8F;
inline constexpr uint32_t screen_dim = 0xAA05080C;
inline constexpr uint32_t warning = 0xFF4C66D6;
inline constexpr uint32_t success = 0xFF78C496;
}  // namespace colour

// A progress bar's text: the ink over its fill, the text colour over its track.
namespace progress_colour {
inline constexpr uint32_t over_fill = colour::ink | 0xFF000000;
inline constexpr uint32_t over_track = colour::text;
}  // namespace progress_colour

struct RowOptions {
    // Greyed, ignores input and reports no change.
    bool disabled = false;
    // Drawn beside the value of a disabled row and added to the footer description.
    std::string note;
    std::string help;
};

enum HintKind : uint32_t {
    Confirm = 0,
    Back = 1,
    Tabs = 2,
    Change = 3,
    Menu = 4,
    Accept = 5,
    North = 6,
    Erase = 7,
    West = 8,
    Space = 9,
    View = 10,
    Cursor = 11,
};

struct Hint {
    uint32_t kind = Confirm;
    const char* label = "";
};

enum class ListIcon : uint32_t { None = 0, Folder = 1, ParentFolder = 2, File = 3, DiscImage = 4, Drive = 5 };

// The layer's interface size, and a design measure k in pixels.
float unit();
float r(float k);
// A secondary text's size: `factor` x the base font size, never under the smallest size a
// player reads nor over the base size.
float small_text_size(float factor);

ImGuiStyle make_style(float scale, float font_size);
void begin_panel(const char* id, std::string_view title, std::string_view subtitle, bool dim);
bool begin_content();
// The next content area opens at its top, and so does its details region: for a screen that
// opens, asked for at any point of a frame or between frames.
void scroll_content_to_top();
void touch_scroll();
void begin_footer();
void end_panel();
bool tab_bar(const char* const* titles, int count, int& current);
void focus_next_row();
// Uses up a pending focus_next_row request (for rows drawn outside the kit); true when one was there.
bool take_focus_request();
int choice_row(const char* label, std::string_view value, const RowOptions& options);
bool toggle_row(const char* label, bool value, const RowOptions& options);
bool slider_row(const char* label, int& value, int min, int max, int step, const char* format,
                const RowOptions& options);
bool button_row(const char* label, const RowOptions& options, uint32_t label_colour);
bool value_row(const char* label, std::string_view value, const RowOptions& options);
bool list_row(const char* id, std::string_view title, std::string_view detail, ListIcon icon, bool selected);
void info_row(const char* label, std::string_view text);
// The same rows with a shown text apart from the identity `id`: for names from outside,
// which are drawn whole and never read as a label.
bool named_button_row(const char* id, std::string_view shown, const RowOptions& options, uint32_t label_colour);
void named_info_row(const char* id, std::string_view shown, std::string_view text);
// An information entry, focusable (as the rows above) or not.
void info_entry(const char* id, std::string_view shown, std::string_view text, bool navigable);
// A screen's details above its actions, in a region of their own: it takes the content's room
// left by the actions drawn after end_details (as measured at the last frame) and scrolls
// when the details need more, so the screen opens with its header and its actions in view.
// Every part of the details is a stop of the keys' and the gamepad's focus on the way up from
// the actions, and scrolls into view with it; a drag scrolls the region by touch. In a window
// too small for both, the region keeps the height of its header and the content scrolls.
void begin_details(const char* id);
void end_details();
void section(const char* title);
bool big_button(const char* label, float width, bool primary, bool disabled);
void progress_bar(float fraction, std::string_view text);
void paragraph(std::string_view text, uint32_t colour);
void heading(std::string_view text);
void hints(const std::vector<Hint>& list);

// The shoulder button labels for a gamepad (null: none): "L1"/"R1", "L"/"R" or "LB"/"RB".
std::pair<const char*, const char*> shoulder_labels(SDL_Gamepad* pad);
// The view button's name for a gamepad (null: none).
const char* view_button_name(SDL_Gamepad* pad);

// The fill width of a progress bar of the given width and height: none below 1 pixel, at
// least the height.
float progress_fill_width(float fraction, float width, float height);
// A slider's value for a pointer at fraction t of its track.
int slider_value_at(float t, int min, int max, int step);

// Text drawn as it stands, never read as a format or a label.
void draw_plain_text(ImDrawList* list, ImVec2 position, uint32_t colour, std::string_view text,
                     float font_size = 0.0f);
// Notes a text drawn by other means for the record below.
void note_drawn_text(std::string_view text);
// Tests only: every text drawn through the kit since the last take, in order.
void record_drawn_texts(bool on);
std::vector<std::string> take_drawn_texts();

// Where a recorded text was drawn: its rectangle, the clip rectangle it was drawn under, the
// element it belongs in (a row, a button, a tab; the clip rectangle when none) and the
// panel (the top window) it was drawn on.
struct DrawnText {
    std::string text;
    // The font size it was drawn at.
    float size = 0.0f;
    ImVec2 min;
    ImVec2 max;
    ImVec2 clip_min;
    ImVec2 clip_max;
    ImVec2 frame_min;
    ImVec2 frame_max;
    ImVec2 panel_min;
    ImVec2 panel_max;
};
// Tests only: the places of the texts recorded since the last take, in order.
std::vector<DrawnText> take_drawn_places();

}  // namespace halvard::ui
