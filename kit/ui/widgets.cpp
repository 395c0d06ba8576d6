#include "kit/ui/widgets.h"

#include "kit/host/shell.h"
#include "kit/ui/layer.h"
#include "kit/ui/text_fit.h"

#include <SDL3/SDL.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace halvard::ui {
namespace {

bool focus_next = false;
ImGuiID dragged_slider = 0;
// What a panel's footer needed beyond its usual height at the last frame, kept in the panel
// window's storage: the description's lines past its usual room, and the key lines past one.
constexpr ImGuiID kDescriptionRoomKey = 0x64657363;
constexpr ImGuiID kKeysRoomKey = 0x6B657973;
// What this frame's content area left the footer's description beyond its usual room.
float description_room = 0.0f;
// The height of what a screen drew below its details at the last frame, kept in the content
// window's storage.
constexpr ImGuiID kActionsRoomKey = 0x61637473;
// Whether a details region is open, where this frame's one ended, and its stops so far.
bool in_details = false;
float details_end = FLT_MAX;
int details_stops = 0;
// A screen opens: the next content area and its details region start at their top. Until the
// height of the screen's actions is known, the details' height is not, nor the focus's place.
bool content_to_top = false;
bool details_to_top = false;
bool details_unsettled = false;
// The lines of text of the open details region, from the top of its content at no scroll:
// this frame's, and the last frame's, on which the region's height is chosen.
std::vector<std::pair<float, float>> details_lines;
std::vector<std::pair<float, float>> details_lines_seen;
bool recording = false;
std::vector<std::string> recorded;
std::vector<DrawnText> places;

// Records where a text was drawn, under the draw list's clip rectangle, on the current window.
void note_place(ImDrawList* list, std::string_view text, ImVec2 min, ImVec2 max, float size) {
    DrawnText place;
    place.text = std::string(text);
    place.size = size;
    place.min = min;
    place.max = max;
    place.clip_min = list->GetClipRectMin();
    place.clip_max = list->GetClipRectMax();
    place.frame_min = place.clip_min;
    place.frame_max = place.clip_max;
    if (ImGuiWindow* window = ImGui::GetCurrentWindowRead()) {
        const ImGuiWindow* panel = window->RootWindow;
        place.panel_min = panel->Pos;
        place.panel_max = ImVec2(panel->Pos.x + panel->Size.x, panel->Pos.y + panel->Size.y);
    }
    places.push_back(std::move(place));
}

// Text from `top` to `bottom` in lines `line` high, drawn in the open details region.
void note_details_lines(float top, float bottom, float line) {
    if (!in_details || line <= 0.0f) return;
    const ImGuiWindow* window = ImGui::GetCurrentWindowRead();
    const float origin = window->Pos.y - window->Scroll.y;
    for (float y = top; y < bottom - 0.5f && details_lines.size() < 4096; y += line)
        details_lines.emplace_back(y - origin, std::min(y + line, bottom) - origin);
}

// The element the last recorded text belongs in.
void frame_last_text(ImVec2 min, ImVec2 max) {
    if (!recording || places.empty()) return;
    places.back().frame_min = min;
    places.back().frame_max = max;
}

// A text meant to be cut at its clip rectangle: what is seen of it.
void cut_last_text_at_clip() {
    if (!recording || places.empty()) return;
    DrawnText& place = places.back();
    place.max.x = std::min(place.max.x, place.clip_max.x);
    place.min.x = std::max(place.min.x, place.clip_min.x);
}

// The focused item, as last seen, and whether it still has to be brought into view.
struct FocusSeen {
    ImGuiID id = 0;
    // Where it sits in its window's content, and the size of its view.
    ImRect place;
    ImVec2 view;
    bool pending = false;
};
FocusSeen focus_seen;

// Uses up a pending focus request; the row it goes to is brought into view at the panel's end.
bool focus_requested() {
    if (!focus_next) return false;
    focus_next = false;
    focus_seen.pending = true;
    return true;
}

// The focused item stays in view. Dear ImGui scrolls only for a move of the focus, so a focus
// given by a screen, a resize or a layout that changed above the item could leave it outside.
// When the focus, its place in the content or the size of its view changed, it is brought
// whole into view by the least scroll of its window and the windows around it, up to the
// panel; scrolling by wheel or touch changes none of these and is left alone. A window whose
// scroll is still to be applied (a screen that opened at its top) is waited for: the distance
// is measured on the layout it will be shown in.
void keep_focus_in_view() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiWindow* window = g.NavWindow;
    if (!window || g.NavId == 0 || !g.NavIdIsAlive || window->RootWindow != ImGui::GetCurrentWindow()->RootWindow)
        return;
    const ImRect place = window->NavRectRel[g.NavLayer];
    const ImVec2 view = window->InnerRect.GetSize();
    // A place within a pixel of the last: positions are rounded after scrolling.
    const auto moved = [](float a, float b) { return std::fabs(a - b) > 1.0f; };
    if (g.NavId != focus_seen.id || moved(place.Min.y, focus_seen.place.Min.y) ||
        moved(place.Max.y, focus_seen.place.Max.y) || view.x != focus_seen.view.x || view.y != focus_seen.view.y)
        focus_seen.pending = true;
    focus_seen.id = g.NavId;
    focus_seen.place = place;
    focus_seen.view = view;
    if (!focus_seen.pending || details_unsettled) return;
    for (ImGuiWindow* w = window; w && (w->Flags & ImGuiWindowFlags_ChildWindow); w = w->ParentWindow)
        if (w->ScrollTarget.y != FLT_MAX) return;
    focus_seen.pending = false;
    ImRect rect = ImGui::WindowRectRelToAbs(window, place);
    for (ImGuiWindow* w = window; w && (w->Flags & ImGuiWindowFlags_ChildWindow); w = w->ParentWindow) {
        const ImVec2 delta =
            ImGui::ScrollToRectEx(w, rect, ImGuiScrollFlags_KeepVisibleEdgeY | ImGuiScrollFlags_NoScrollParent);
        rect.Min.y -= delta.y;
        rect.Max.y -= delta.y;
    }
}

// A key press measures its move from where the focused item stood at the frame's start, but a
// scroll asked for at the last frame (the focus kept in view, a screen opened at its top) moves
// the items when their window begins: from the old place the press would pass the next row.
// Such a move is scored again at the next frame, on the layout it lands in; once, so a window
// that scrolls at every frame still moves.
void rescore_move_after_scroll() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiWindow* window = g.NavWindow;
    if (!window || g.NavId == 0 || !g.NavMoveScoringItems || g.NavMoveForwardToNextFrame) return;
    if (window->RootWindow != ImGui::GetCurrentWindow()->RootWindow) return;
    if (g.NavMoveDir != ImGuiDir_Up && g.NavMoveDir != ImGuiDir_Down) return;
    if (g.NavMoveFlags & (ImGuiNavMoveFlags_Forwarded | ImGuiNavMoveFlags_IsTabbing)) return;
    const ImRect now = ImGui::WindowRectRelToAbs(window, window->NavRectRel[g.NavLayer]);
    if (std::fabs(now.Min.y - g.NavScoringRect.Min.y) <= 0.5f) return;
    ImGui::NavMoveRequestForward(g.NavMoveDir, g.NavMoveClipDir, g.NavMoveFlags, g.NavMoveScrollFlags);
}

// In a details region, what was drawn from `top` to the last item is one stop of the focus,
// shown with the focus fill; it never takes a pending focus request, which is for the actions.
void details_stop(ImVec2 top) {
    if (!in_details) return;
    const ImVec2 bottom = ImGui::GetItemRectMax();
    ImGui::SetCursorScreenPos(top);
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    ImGui::PushID(++details_stops);
    ImGui::InvisibleButton("##stop", ImVec2(width, std::max(bottom.y - top.y, 1.0f)), ImGuiButtonFlags_EnableNav);
    ImGui::PopID();
    if (ImGui::IsItemFocused())
        ImGui::GetWindowDrawList()->AddRectFilled(top, ImGui::GetItemRectMax(), colour::focus_fill, r(6));
}

// The item just drawn takes the keyboard and gamepad focus at once, without being activated.
// A window that appeared this frame has a pending navigation init that would move the focus
// to its first item at the next frame (a browser's place buttons above its first row): it is
// dropped, so the asked-for row keeps the focus.
void focus_last_item() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGui::SetFocusID(ImGui::GetItemID(), ImGui::GetCurrentWindow());
    g.NavInitRequest = false;
    g.NavInitRequestFromMove = false;
    g.NavInitResult.ID = 0;
    g.NavCursorVisible = true;
}

struct RowLayout {
    ImVec2 min;
    ImVec2 max;
    // Where the row's label ends; the row's left on a row whose value went under its label.
    float label_right = 0.0f;
    // The vertical centre of the row's value: the row's own, or its second line's.
    float value_cy = 0.0f;
    bool pressed = false;
    bool focused = false;
    bool hovered = false;
};

// The text before "##".
std::string_view visible(const char* label) {
    std::string_view text(label);
    const size_t cut = text.find("##");
    return cut == std::string_view::npos ? text : text.substr(0, cut);
}

float text_width(std::string_view text, float size = 0.0f) {
    ImFont* font = ImGui::GetFont();
    const float px = size > 0.0f ? size : ImGui::GetFontSize();
    return font->CalcTextSizeA(px, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
}

SDL_Gamepad* shell_gamepad() {
    host::Shell* shell = Layer::get().shell;
    return shell ? shell->gamepad() : nullptr;
}

bool pad_in_use() { return Layer::get().pad_active == 1; }

void set_status(const RowOptions& options, bool focused, bool hovered) {
    std::string& status = Layer::get().status_text;
    if (!(focused || (hovered && status.empty()))) return;
    status = options.help;
    if (!options.note.empty()) {
        if (!options.help.empty()) status += '\n';
        status += options.note;
    }
}

// A row whose label and value (`value_width` from its right edge) cannot stand side by side
// puts the value on a second line under the label.
RowLayout begin_row(const char* label, std::string_view shown, const RowOptions& options, uint32_t label_colour,
                    float value_width) {
    RowLayout row;
    const float u = unit();
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const bool two_lines = r(16) + text_width(shown) + r(12) + value_width > width;
    const float height = std::round((two_lines ? 3.0f : 1.9f) * u);
    const bool take_focus = focus_requested();
    row.min = ImGui::GetCursorScreenPos();
    row.pressed = ImGui::InvisibleButton(label, ImVec2(width, height), ImGuiButtonFlags_EnableNav);
    if (take_focus) focus_last_item();
    row.max = ImVec2(row.min.x + width, row.min.y + height);
    row.focused = ImGui::IsItemFocused();
    row.hovered = ImGui::IsItemHovered();
    ImDrawList* list = ImGui::GetWindowDrawList();
    if (row.focused) {
        list->AddRectFilled(row.min, row.max, colour::focus_fill, r(6));
        list->AddRectFilled(row.min, ImVec2(row.min.x + r(4), row.max.y), colour::accent, r(6),
                            ImDrawFlags_RoundCornersLeft);
    } else if (row.hovered) {
        list->AddRectFilled(row.min, row.max, colour::hover_fill, r(6));
    }
    const float label_cy = two_lines ? row.min.y + 0.95f * u : (row.min.y + row.max.y) * 0.5f;
    row.value_cy = two_lines ? row.max.y - 0.95f * u : label_cy;
    draw_plain_text(list, ImVec2(row.min.x + r(16), label_cy - ImGui::GetFontSize() * 0.5f),
                    options.disabled ? colour::disabled : label_colour, shown);
    frame_last_text(row.min, row.max);
    row.label_right = two_lines ? row.min.x + r(4) : row.min.x + r(16) + text_width(shown);
    set_status(options, row.focused, row.hovered);
    return row;
}

RowLayout begin_row(const char* label, const RowOptions& options, uint32_t label_colour, float value_width) {
    return begin_row(label, visible(label), options, label_colour, value_width);
}

void draw_row_value(const RowLayout& row, std::string_view value, float inset, uint32_t value_colour,
                    const RowOptions& options) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float cy = row.value_cy;
    const float right = row.max.x - inset;
    const float width = text_width(value);
    const float top = cy - ImGui::GetFontSize() * 0.5f;
    draw_plain_text(list, ImVec2(right - width, top), options.disabled ? colour::disabled : value_colour, value);
    frame_last_text(row.min, row.max);
    if (options.disabled && !options.note.empty()) {
        const float size = small_text_size(0.78f);
        const float note_width = text_width(options.note, size);
        const float note_left = right - width - r(18) - note_width;
        // A note with no room beside the label is left to the footer, which shows it too.
        if (note_left >= row.label_right + r(12)) {
            draw_plain_text(list, ImVec2(note_left, top + 0.15f * unit()), colour::muted, options.note, size);
            frame_last_text(row.min, row.max);
        }
    }
}

// Left and right as the rows read them: arrows, d-pad, left stick, with repeat.
int step_keys() {
    const bool left = ImGui::IsKeyPressed(ImGuiKey_LeftArrow) || ImGui::IsKeyPressed(ImGuiKey_GamepadDpadLeft) ||
                      ImGui::IsKeyPressed(ImGuiKey_GamepadLStickLeft);
    const bool right = ImGui::IsKeyPressed(ImGuiKey_RightArrow) ||
                       ImGui::IsKeyPressed(ImGuiKey_GamepadDpadRight) ||
                       ImGui::IsKeyPressed(ImGuiKey_GamepadLStickRight);
    return right ? 1 : left ? -1 : 0;
}

void triangle(ImDrawList* list, ImVec2 centre, float half_height, bool pointing_right, uint32_t fill) {
    const float half_width = 0.8f * half_height;
    const float d = pointing_right ? half_width : -half_width;
    list->AddTriangleFilled(ImVec2(centre.x + d, centre.y), ImVec2(centre.x - d, centre.y - half_height),
                            ImVec2(centre.x - d, centre.y + half_height), fill);
}

float key_cap_width(std::string_view text) { return std::max(1.15f * unit(), text_width(text) + 0.7f * unit()); }

float draw_key_cap(std::string_view text, float x, float y) {
    const float u = unit();
    const float h = 1.15f * u;
    const float w = key_cap_width(text);
    const float top = y + (u - h) * 0.5f;
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRect(ImVec2(x, top), ImVec2(x + w, top + h), colour::muted, 0.3f * h, 0, r(1.5f));
    draw_plain_text(list, ImVec2(x + (w - text_width(text)) * 0.5f, y + (u - ImGui::GetFontSize()) * 0.5f),
                    colour::text, text);
    frame_last_text(ImVec2(x, top), ImVec2(x + w, top + h));
    return w;
}

float draw_face_button(SDL_GamepadButton button, float x, float y) {
    const float u = unit();
    const float q = 0.62f * u;
    const ImVec2 c(x + q, y + 0.5f * u);
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddCircleFilled(c, q, colour::accent);
    const float s = 0.45f * q;
    const float t = std::max(0.16f * q, 1.5f);
    SDL_Gamepad* pad = shell_gamepad();
    const SDL_GamepadButtonLabel label = pad ? SDL_GetGamepadButtonLabel(pad, button) : SDL_GAMEPAD_BUTTON_LABEL_UNKNOWN;
    const char* letter = nullptr;
    switch (label) {
    case SDL_GAMEPAD_BUTTON_LABEL_A: letter = "A"; break;
    case SDL_GAMEPAD_BUTTON_LABEL_B: letter = "B"; break;
    case SDL_GAMEPAD_BUTTON_LABEL_X: letter = "X"; break;
    case SDL_GAMEPAD_BUTTON_LABEL_Y: letter = "Y"; break;
    case SDL_GAMEPAD_BUTTON_LABEL_CROSS:
        list->AddLine(ImVec2(c.x - s, c.y - s), ImVec2(c.x + s, c.y + s), colour::ink, t);
        list->AddLine(ImVec2(c.x + s, c.y - s), ImVec2(c.x - s, c.y + s), colour::ink, t);
        break;
    case SDL_GAMEPAD_BUTTON_LABEL_CIRCLE: list->AddCircle(c, 1.1f * s, colour::ink, 0, t); break;
    case SDL_GAMEPAD_BUTTON_LABEL_SQUARE:
        list->AddRect(ImVec2(c.x - s, c.y - s), ImVec2(c.x + s, c.y + s), colour::ink, 0.0f, 0, t);
        break;
    case SDL_GAMEPAD_BUTTON_LABEL_TRIANGLE:
        list->AddTriangle(ImVec2(c.x, c.y - 1.1f * s), ImVec2(c.x + 1.1f * s, c.y + 0.8f * s),
                          ImVec2(c.x - 1.1f * s, c.y + 0.8f * s), colour::ink, t);
        break;
    default:
        letter = button == SDL_GAMEPAD_BUTTON_SOUTH  ? "A"
                 : button == SDL_GAMEPAD_BUTTON_EAST ? "B"
                 : button == SDL_GAMEPAD_BUTTON_WEST ? "X"
                                                     : "Y";
        break;
    }
    if (letter)
        draw_plain_text(list, ImVec2(c.x - text_width(letter) * 0.5f, c.y - ImGui::GetFontSize() * 0.5f),
                        colour::ink, letter);
    return 2.0f * q;
}

float draw_arrow_caps(float x, float y, float gap) {
    const float u = unit();
    const float side = 1.15f * u;
    const float top = y + (u - side) * 0.5f;
    ImDrawList* list = ImGui::GetWindowDrawList();
    for (int i = 0; i < 2; ++i) {
        list->AddRect(ImVec2(x, top), ImVec2(x + side, top + side), colour::muted, 0.3f * side, 0, r(1.5f));
        triangle(list, ImVec2(x + side * 0.5f, top + side * 0.5f), 0.2f * side, i == 1, colour::text);
        x += side + gap;
    }
    return 2.0f * (side + gap);
}

SDL_GamepadButton confirm_button() {
    return Layer::get().confirm_south() ? SDL_GAMEPAD_BUTTON_SOUTH : SDL_GAMEPAD_BUTTON_EAST;
}
SDL_GamepadButton back_button() {
    return Layer::get().confirm_south() ? SDL_GAMEPAD_BUTTON_EAST : SDL_GAMEPAD_BUTTON_SOUTH;
}

}  // namespace

float unit() { return Layer::get().size; }
float small_text_size(float factor) {
    const float base = ImGui::GetFontSize();
    return std::min(std::max(base * factor, kSmallestTextSize), base);
}
float r(float k) { return std::round(unit() / 20.0f * k); }

void draw_plain_text(ImDrawList* list, ImVec2 position, uint32_t colour, std::string_view text, float font_size) {
    const float size = font_size > 0.0f ? font_size : ImGui::GetFontSize();
    note_details_lines(position.y, position.y + size, size);
    if (recording) {
        recorded.emplace_back(text);
        const ImVec2 extent = ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
        note_place(list, text, position, ImVec2(position.x + extent.x, position.y + extent.y), size);
    }
    list->AddText(ImGui::GetFont(), size, position, colour, text.data(), text.data() + text.size());
}

void note_drawn_text(std::string_view text) {
    if (recording) recorded.emplace_back(text);
}

void record_drawn_texts(bool on) {
    recording = on;
    recorded.clear();
    places.clear();
}

std::vector<std::string> take_drawn_texts() { return std::exchange(recorded, {}); }

std::vector<DrawnText> take_drawn_places() { return std::exchange(places, {}); }

ImGuiStyle make_style(float scale, float font_size) {
    ImGuiStyle style;
    ImGui::StyleColorsDark(&style);
    style.WindowPadding = ImVec2(26, 20);
    style.WindowRounding = 12;
    style.WindowBorderSize = 1.5f;
    style.ChildRounding = 8;
    style.PopupRounding = 10;
    style.PopupBorderSize = 1.5f;
    style.FramePadding = ImVec2(12, 7);
    style.FrameRounding = 6;
    style.ItemSpacing = ImVec2(10, 4);
    style.ScrollbarSize = 10;
    style.ScrollbarRounding = 5;
    style.GrabRounding = 6;
    style.ScaleAllSizes(scale);
    style.FontSizeBase = font_size;
    const auto rgba = [](int r8, int g8, int b8, int a8) {
        return ImGui::ColorConvertU32ToFloat4(IM_COL32(r8, g8, b8, a8));
    };
    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = rgba(0xF6, 0xDC, 0xAE, 255);
    c[ImGuiCol_TextDisabled] = rgba(0x78, 0x67, 0x56, 255);
    c[ImGuiCol_WindowBg] = rgba(0x1E, 0x15, 0x0F, 246);
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = rgba(0x26, 0x1B, 0x13, 252);
    c[ImGuiCol_Border] = rgba(0x8F, 0x5D, 0x24, 255);
    c[ImGuiCol_FrameBg] = rgba(0xFF, 0xF0, 0xD2, 20);
    c[ImGuiCol_FrameBgHovered] = rgba(0xE9, 0xC7, 0x7A, 28);
    c[ImGuiCol_FrameBgActive] = rgba(0xD9, 0xA6, 0x4B, 64);
    c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_ScrollbarGrab] = rgba(0x8F, 0x5D, 0x24, 160);
    c[ImGuiCol_ScrollbarGrabHovered] = rgba(0xB0, 0x7A, 0x36, 200);
    c[ImGuiCol_ScrollbarGrabActive] = rgba(0xD9, 0xA6, 0x4B, 255);
    c[ImGuiCol_Separator] = rgba(0x8F, 0x5D, 0x24, 120);
    c[ImGuiCol_TextSelectedBg] = rgba(0xD9, 0xA6, 0x4B, 110);
    c[ImGuiCol_NavCursor] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_ModalWindowDimBg] = rgba(0x08, 0x05, 0x03, 150);
    return style;
}

void begin_panel(const char* id, std::string_view title, std::string_view subtitle, bool dim) {
    const ImGuiIO& io = ImGui::GetIO();
    const float u = unit();
    if (dim) ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), io.DisplaySize, colour::screen_dim);
    const float m = panel_margin(io.DisplaySize.x, io.DisplaySize.y);
    const float width = std::min(io.DisplaySize.x - 2 * m, 46 * u);
    // A panel narrower than its rows need side by side wraps them: it takes the height a
    // portrait window gives, up to one and a half times its width.
    const float tallest = width < kPanelWidthUnits * u ? std::max(31 * u, 1.5f * width) : 31 * u;
    const ImVec2 size(width, std::min(io.DisplaySize.y - 2 * m, tallest));
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(size, ImGuiCond_Always);
    ImGui::Begin(id, nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImDrawList* list = ImGui::GetWindowDrawList();
    const float title_size = ImGui::GetFontSize() * 1.45f;
    const ImVec2 top = ImGui::GetCursorScreenPos();
    draw_plain_text(list, top, colour::bright, title, title_size);
    float h = title_size;
    if (!subtitle.empty()) {
        const float right = ImGui::GetWindowPos().x + ImGui::GetWindowSize().x - ImGui::GetStyle().WindowPadding.x;
        const float left = right - text_width(subtitle);
        // A narrow panel puts the subtitle on a line of its own under a title that reaches it.
        if (top.x + text_width(title, title_size) + r(16) > left) h += 1.2f * u;
        draw_plain_text(list, ImVec2(left, top.y + h - 1.15f * u), colour::muted, subtitle);
    }
    ImGui::Dummy(ImVec2(0, h));
    const ImVec2 rule = ImGui::GetCursorScreenPos();
    const float rule_width = ImGui::GetContentRegionAvail().x;
    list->AddRectFilledMultiColor(rule, ImVec2(rule.x + rule_width, rule.y + r(2)), colour::accent,
                                  colour::border & 0x00FFFFFF, colour::border & 0x00FFFFFF, colour::accent);
    ImGui::Dummy(ImVec2(0, r(2)));
    ImGui::Dummy(ImVec2(0, r(10)));
}

bool begin_content() {
    const float u = unit();
    // The footer takes what its keys and description needed at the last frame, as long as the
    // list keeps three sizes; its keys come first.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const float usual = ImGui::GetContentRegionAvail().y - std::round(4.3f * u);
    const float keys = std::clamp(storage->GetFloat(kKeysRoomKey), 0.0f, std::max(usual - 3 * u, 0.0f));
    description_room = std::clamp(storage->GetFloat(kDescriptionRoomKey), 0.0f, std::max(usual - keys - 3 * u, 0.0f));
    const float height = std::max(usual - keys - description_room, 3 * u);
    // A longer description takes room from the list; end_panel keeps its focused row in view.
    const bool shown = ImGui::BeginChild("content", ImVec2(0, height), ImGuiChildFlags_NavFlattened);
    if (content_to_top) {
        ImGui::SetScrollY(0.0f);
        // What the last screen measured of its actions is not this one's.
        ImGui::GetStateStorage()->SetFloat(kActionsRoomKey, -1.0f);
        content_to_top = false;
        details_to_top = true;
    }
    return shown;
}

void scroll_content_to_top() { content_to_top = true; }

void touch_scroll() {
    const ImGuiIO& io = ImGui::GetIO();
    if (io.MouseSource != ImGuiMouseSource_TouchScreen) return;
    if (!ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows | ImGuiHoveredFlags_AllowWhenBlockedByActiveItem))
        return;
    if (!ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.4f * unit())) return;
    // One drag scrolls one list: the innermost under it, which ends first.
    static int scrolled_frame = -1;
    if (scrolled_frame == ImGui::GetFrameCount()) return;
    scrolled_frame = ImGui::GetFrameCount();
    ImGui::SetScrollY(ImGui::GetScrollY() - io.MouseDelta.y);
    ImGui::ClearActiveID();
}

namespace {
// The footer's description wrapped at `width`; a text still too tall for `room` at its smallest
// size shows the lines that fit, the last one ended with an ellipsis.
void draw_description(ImDrawList* list, ImFont* font, float size, ImVec2 start, float width, float room,
                      std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    if (font->CalcTextSizeA(size, FLT_MAX, width, p, end).y <= room) {
        list->AddText(font, size, start, colour::muted, p, end, width);
        if (recording) {
            const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, width, p, end);
            note_place(list, text, start, ImVec2(start.x + extent.x, start.y + extent.y), size);
        }
        return;
    }
    static constexpr std::string_view ellipsis = "\xE2\x80\xA6";
    const float ellipsis_width = font->CalcTextSizeA(size, FLT_MAX, 0.0f, ellipsis.data(), ellipsis.data() + ellipsis.size()).x;
    const int lines = std::max(1, static_cast<int>(std::floor(room / size)));
    float widest = 0.0f;
    float y = start.y;
    std::string seen;
    for (int line = 0; line < lines && p < end; ++line) {
        const bool last = line == lines - 1;
        const char* wrap = font->CalcWordWrapPosition(size, p, end, last ? std::max(width - ellipsis_width, 1.0f) : width);
        if (wrap == p) wrap = p + 1;
        const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(wrap - p)));
        if (newline) wrap = newline;
        std::string shown(p, wrap);
        const char* rest = wrap;
        while (rest < end && (*rest == ' ' || *rest == '\n')) ++rest;
        if (last && rest < end) shown += ellipsis;
        list->AddText(font, size, ImVec2(start.x, y), colour::muted, shown.data(), shown.data() + shown.size());
        seen += (seen.empty() ? "" : "\n") + shown;
        widest = std::max(widest, font->CalcTextSizeA(size, FLT_MAX, 0.0f, shown.data(), shown.data() + shown.size()).x);
        y += size;
        p = rest;
    }
    // Recorded as seen, so that a cut shows.
    if (recording) note_place(list, seen, start, ImVec2(start.x + widest, y), size);
}
}  // namespace

void begin_footer() {
    touch_scroll();
    if (details_end != FLT_MAX)
        ImGui::GetStateStorage()->SetFloat(kActionsRoomKey, ImGui::GetCursorScreenPos().y - details_end);
    details_end = FLT_MAX;
    details_to_top = false;
    ImGui::EndChild();
    const float u = unit();
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    list->AddLine(ImVec2(at.x, at.y + r(4)), ImVec2(at.x + width, at.y + r(4)), colour::footer_rule,
                  std::max(r(1), 1.0f));
    ImGui::Dummy(ImVec2(0, r(10)));
    const std::string& text = Layer::get().status_text;
    float size = small_text_size(0.88f);
    const float smallest = small_text_size(0.66f);
    ImFont* font = ImGui::GetFont();
    // The description keeps a gap above the keys below it; a text too long for its usual room
    // at its smallest size asks the next frames for more.
    const float gap = std::max(r(4), 1.0f);
    const float usual = 2.4f * u - gap;
    const float room = usual + description_room;
    const auto height_at = [&](float px) {
        return font->CalcTextSizeA(px, FLT_MAX, width, text.data(), text.data() + text.size()).y;
    };
    while (size > smallest && height_at(size) > room) size = std::max(size - 1.0f, smallest);
    ImGui::GetStateStorage()->SetFloat(kDescriptionRoomKey, std::max(height_at(size) - usual, 0.0f));
    const ImVec2 start = ImGui::GetCursorScreenPos();
    if (recording) recorded.push_back(text);
    draw_description(list, font, size, start, width, room, text);
    ImGui::Dummy(ImVec2(0, 2.4f * u + description_room));
}

void end_panel() {
    rescore_move_after_scroll();
    keep_focus_in_view();
    details_unsettled = false;
    ImGui::End();
}

std::pair<const char*, const char*> shoulder_labels(SDL_Gamepad* pad) {
    if (pad) {
        const SDL_GamepadType type = SDL_GetGamepadType(pad);
        const char* name = SDL_GetGamepadName(pad);
        if (type == SDL_GAMEPAD_TYPE_PS3 || type == SDL_GAMEPAD_TYPE_PS4 || type == SDL_GAMEPAD_TYPE_PS5 ||
            (name && std::strstr(name, "Steam Deck")))
            return {"L1", "R1"};
        if (type == SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO || type == SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_JOYCON_PAIR)
            return {"L", "R"};
    }
    return {"LB", "RB"};
}

const char* view_button_name(SDL_Gamepad* pad) {
    if (!pad) return "View";
    switch (SDL_GetGamepadType(pad)) {
    case SDL_GAMEPAD_TYPE_PS3: return "Select";
    case SDL_GAMEPAD_TYPE_PS4: return "Share";
    case SDL_GAMEPAD_TYPE_PS5: return "Create";
    case SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO:
    case SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_JOYCON_PAIR: return "\xE2\x88\x92";
    default: return "View";
    }
}

bool tab_bar(const char* const* titles, int count, int& current) {
    const int entry = current;
    if (count <= 0) return false;
    const ImGuiIO& io = ImGui::GetIO();
    if (ImGui::IsKeyPressed(ImGuiKey_GamepadL1, false) || (!io.WantTextInput && ImGui::IsKeyPressed(ImGuiKey_Q, false)))
        current = (count + current - 1) % count;
    if (ImGui::IsKeyPressed(ImGuiKey_GamepadR1, false) || (!io.WantTextInput && ImGui::IsKeyPressed(ImGuiKey_W, false)))
        current = (current + 1) % count;
    const float u = unit();
    const float h = 1.9f * u;
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    const bool pad = pad_in_use();
    const auto [left_label, right_label] = pad ? shoulder_labels(shell_gamepad()) : std::pair{"Q", "W"};
    const float glyph_y = top.y + (h - u) * 0.5f;
    const float left_width = draw_key_cap(left_label, top.x, glyph_y);
    const float right_width = key_cap_width(right_label);
    draw_key_cap(right_label, top.x + width - right_width, glyph_y);
    const float w = (width - left_width - right_width - r(28)) / count;
    ImDrawList* list = ImGui::GetWindowDrawList();
    for (int i = 0; i < count; ++i) {
        const float x = top.x + left_width + r(14) + i * w;
        ImGui::SetCursorScreenPos(ImVec2(x, top.y));
        ImGui::PushID(i);
        ImGui::PushItemFlag(ImGuiItemFlags_NoNav, true);
        if (ImGui::InvisibleButton("tab", ImVec2(std::max(w, 1.0f), h))) current = i;
        const bool hovered = ImGui::IsItemHovered();
        ImGui::PopItemFlag();
        ImGui::PopID();
        if (hovered && i != current) list->AddRectFilled(ImVec2(x, top.y), ImVec2(x + w, top.y + h), colour::hover_fill, r(6));
        const std::string_view title(titles[i]);
        draw_plain_text(list, ImVec2(x + (w - text_width(title)) * 0.5f, top.y + (h - ImGui::GetFontSize()) * 0.5f),
                        i == current ? colour::bright : colour::muted, title);
        frame_last_text(ImVec2(x, top.y), ImVec2(x + w, top.y + h));
        if (i == current)
            list->AddRectFilled(ImVec2(x + 0.18f * w, top.y + h - r(3)), ImVec2(x + 0.82f * w, top.y + h),
                                colour::accent, r(2));
    }
    ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + h + r(8)));
    ImGui::Dummy(ImVec2(0, 0));
    return current != entry;
}

void focus_next_row() { focus_next = true; }

bool take_focus_request() { return focus_requested(); }

int choice_row(const char* label, std::string_view value, const RowOptions& options) {
    const float u = unit();
    const float inset = r(16) + 1.1f * u;
    const RowLayout row = begin_row(label, options, colour::text, inset + text_width(value) + 0.95f * u);
    const bool hot = row.focused || row.hovered;
    draw_row_value(row, value, inset, hot ? colour::bright : colour::text, options);
    if (options.disabled) return 0;
    int step = row.focused ? step_keys() : 0;
    const float cy = row.value_cy;
    const float value_left = row.max.x - inset - text_width(value);
    const float left_centre = value_left - 0.65f * u;
    if (row.pressed) {
        step = 1;
        if (ImGui::IsMouseReleased(ImGuiMouseButton_Left)) {
            const float x = ImGui::GetIO().MousePos.x;
            if (x > left_centre - u && x < left_centre + 0.6f * u) step = -1;
        }
    }
    ImDrawList* list = ImGui::GetWindowDrawList();
    const uint32_t arrow = hot ? colour::accent : colour::muted;
    triangle(list, ImVec2(row.max.x - r(16) - 0.45f * u, cy), 0.275f * u, true, arrow);
    triangle(list, ImVec2(left_centre, cy), 0.275f * u, false, arrow);
    return step;
}

bool toggle_row(const char* label, bool value, const RowOptions& options) {
    const float t = 0.95f * unit();
    const float inset = 1.9f * t + r(16) + r(12);
    const RowLayout row = begin_row(label, options, colour::text, inset + std::max(text_width("On"), text_width("Off")));
    bool flip = false;
    if (!options.disabled) {
        const int step = row.focused ? step_keys() : 0;
        flip = row.pressed || (step > 0 && !value) || (step < 0 && value);
    }
    const bool shown = flip ? !value : value;
    const float cy = row.value_cy;
    const float right = row.max.x - r(16);
    const ImVec2 a(right - 1.9f * t, cy - 0.5f * t);
    const ImVec2 b(right, cy + 0.5f * t);
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(a, b, shown && !options.disabled ? colour::accent : colour::track, 0.5f * t);
    const float knob = 0.5f * t - r(3);
    list->AddCircleFilled(ImVec2(shown ? b.x - 0.5f * t : a.x + 0.5f * t, cy), std::max(knob, 1.0f),
                          options.disabled ? colour::disabled : colour::text);
    draw_row_value(row, shown ? "On" : "Off", inset, shown ? colour::bright : colour::muted, options);
    return flip;
}

int slider_value_at(float t, int min, int max, int step) {
    t = std::clamp(t, 0.0f, 1.0f);
    const double span = static_cast<double>(max - min);
    const double steps = std::round((t * span) / std::max(step, 1));
    return static_cast<int>(min + std::max(step, 1) * steps);
}

bool slider_row(const char* label, int& value, int min, int max, int step, const char* format,
                const RowOptions& options) {
    const int entry = value;
    const float u = unit();
    const float row_width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const float w = std::min(0.38f * row_width, 10 * u);
    // Measured at both ends of the range, so the row keeps its shape while the value moves.
    char widest[32];
    float value_width = 0.0f;
    for (const int end : {min, max}) {
        std::snprintf(widest, sizeof widest, format, end);
        value_width = std::max(value_width, text_width(widest));
    }
    const RowLayout row = begin_row(label, options, colour::text, w + r(16) + u + value_width);
    const float right = row.max.x - r(16);
    const float left = right - w;
    const float cy = row.value_cy;
    const ImGuiID id = ImGui::GetItemID();
    if (!options.disabled) {
        if (row.focused) value += step_keys() * step;
        const ImGuiIO& io = ImGui::GetIO();
        if (row.pressed || ImGui::IsItemActivated()) {
            if (io.MousePos.x >= left - u && io.MousePos.x <= right + u) dragged_slider = id;
        }
        if (dragged_slider == id) {
            if (io.MouseDown[0])
                value = slider_value_at((io.MousePos.x - left) / w, min, max, step);
            else
                dragged_slider = 0;
        }
        value = std::clamp(value, min, max);
    }
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(ImVec2(left, cy - r(3)), ImVec2(right, cy + r(3)), colour::track, r(3));
    const float fill = w * static_cast<float>(value - min) / static_cast<float>(std::max(max - min, 1));
    const bool hot = (row.focused || row.hovered) && !options.disabled;
    list->AddRectFilled(ImVec2(left, cy - r(3)), ImVec2(left + fill, cy + r(3)),
                        options.disabled ? colour::disabled : colour::accent, r(3));
    list->AddCircleFilled(ImVec2(left + fill, cy), hot ? 0.42f * u : 0.34f * u,
                          options.disabled ? colour::disabled : hot ? colour::bright : colour::text);
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    draw_row_value(row, text, w + r(16) + u, hot ? colour::bright : colour::text, options);
    return value != entry;
}

namespace {
void chevron(const RowLayout& row, uint32_t c) {
    const float u = unit();
    const float x = row.max.x - r(16) - 0.3f * u;
    const float cy = row.value_cy;
    const float a = 0.28f * u;
    const ImVec2 points[3] = {ImVec2(x - a, cy - 1.6f * a), ImVec2(x + 0.6f * a, cy), ImVec2(x - a, cy + 1.6f * a)};
    ImGui::GetWindowDrawList()->AddPolyline(points, 3, c, 0, std::max(r(2), 1.0f));
}
}  // namespace

bool button_row(const char* label, const RowOptions& options, uint32_t label_colour) {
    return named_button_row(label, visible(label), options, label_colour);
}

bool named_button_row(const char* id, std::string_view shown, const RowOptions& options, uint32_t label_colour) {
    const RowLayout row = begin_row(id, shown, options, label_colour, r(16) + 0.6f * unit());
    const bool hot = row.focused || row.hovered;
    chevron(row, options.disabled ? colour::disabled : hot ? colour::accent : colour::muted);
    if (options.disabled && !options.note.empty()) draw_row_value(row, "", r(16) + 1.2f * unit(), colour::muted, options);
    return row.pressed && !options.disabled;
}

bool value_row(const char* label, std::string_view value, const RowOptions& options) {
    const RowLayout row = begin_row(label, options, colour::text, r(16) + 1.1f * unit() + text_width(value));
    const bool hot = (row.focused || row.hovered) && !options.disabled;
    chevron(row, options.disabled ? colour::disabled : hot ? colour::accent : colour::muted);
    draw_row_value(row, value, r(16) + 1.1f * unit(), hot ? colour::bright : colour::text, options);
    return row.pressed && !options.disabled;
}

bool list_row(const char* id, std::string_view title, std::string_view detail, ListIcon icon, bool selected) {
    RowLayout row;
    {
        // The row frame without a label: the title is drawn below as plain text.
        const float u = unit();
        const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
        const float height = std::round(1.9f * u);
        const bool take_focus = focus_requested();
        row.min = ImGui::GetCursorScreenPos();
        row.pressed = ImGui::InvisibleButton(id, ImVec2(width, height), ImGuiButtonFlags_EnableNav);
        if (take_focus) focus_last_item();
        row.max = ImVec2(row.min.x + width, row.min.y + height);
        row.focused = ImGui::IsItemFocused();
        row.hovered = ImGui::IsItemHovered();
        ImDrawList* list = ImGui::GetWindowDrawList();
        if (row.focused) {
            list->AddRectFilled(row.min, row.max, colour::focus_fill, r(6));
            list->AddRectFilled(row.min, ImVec2(row.min.x + r(4), row.max.y), colour::accent, r(6),
                                ImDrawFlags_RoundCornersLeft);
        } else if (row.hovered) {
            list->AddRectFilled(row.min, row.max, colour::hover_fill, r(6));
        }
    }
    const float u = unit();
    const float cy = (row.min.y + row.max.y) * 0.5f;
    const float b = row.min.x + r(18);
    const float e = 0.5f * u;
    const uint32_t c = selected ? colour::accent : colour::muted;
    ImDrawList* list = ImGui::GetWindowDrawList();
    switch (icon) {
    case ListIcon::Folder:
    case ListIcon::ParentFolder:
        list->AddRectFilled(ImVec2(b, cy - 0.7f * e), ImVec2(b + 2 * e, cy + 0.8f * e), c, r(2));
        list->AddRectFilled(ImVec2(b, cy - e), ImVec2(b + 0.9f * e, cy - 0.5f * e), c, r(2));
        if (icon == ListIcon::ParentFolder)
            list->AddTriangleFilled(ImVec2(b + e, cy - 0.45f * e), ImVec2(b + 1.45f * e, cy + 0.2f * e),
                                    ImVec2(b + 0.55f * e, cy + 0.2f * e), colour::ink);
        break;
    case ListIcon::File:
        list->AddRect(ImVec2(b + 0.3f * e, cy - 0.8f * e), ImVec2(b + 1.7f * e, cy + 0.8f * e), c, r(2), 0, r(1.5f));
        break;
    case ListIcon::DiscImage:
        list->AddCircle(ImVec2(b + e, cy), 0.85f * e, c, 0, r(2));
        list->AddCircleFilled(ImVec2(b + e, cy), 0.25f * e, c);
        break;
    case ListIcon::Drive:
        list->AddRect(ImVec2(b, cy - 0.55f * e), ImVec2(b + 2 * e, cy + 0.55f * e), c, r(2), 0, r(2));
        list->AddCircleFilled(ImVec2(b + 1.55f * e, cy), 0.15f * e, c);
        break;
    case ListIcon::None: break;
    }
    const float title_x = icon == ListIcon::None ? row.min.x + r(16) : b + 2 * e + r(14);
    const float detail_width = text_width(detail);
    const float detail_x = row.max.x - r(16) - detail_width;
    const float top = cy - 0.5f * u;
    const float title_right = std::max(title_x, detail_x - r(12));
    // A title too long for its room shows its start and end; the footer shows it whole.
    const std::string shown = fit_text(title, title_right - title_x);
    list->PushClipRect(ImVec2(title_x, row.min.y), ImVec2(title_right, row.max.y), true);
    draw_plain_text(list, ImVec2(title_x, top), selected ? colour::bright : colour::text, shown);
    cut_last_text_at_clip();
    list->PopClipRect();
    if (!detail.empty()) {
        draw_plain_text(list, ImVec2(detail_x, top), colour::muted, detail);
        frame_last_text(row.min, row.max);
    }
    RowOptions whole;
    if (shown != title) whole.help = std::string(title);
    set_status(whole, row.focused, row.hovered);
    return row.pressed;
}

void info_row(const char* label, std::string_view text) { named_info_row(label, visible(label), text); }

void named_info_row(const char* id, std::string_view shown, std::string_view text) {
    info_entry(id, shown, text, true);
}

void info_entry(const char* id, std::string_view shown, std::string_view text, bool navigable) {
    const float u = unit();
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const float wrap = std::max(width - r(32), 1.0f);
    ImFont* font = ImGui::GetFont();
    const ImVec2 extent =
        font->CalcTextSizeA(ImGui::GetFontSize(), FLT_MAX, wrap, text.data(), text.data() + text.size());
    // The small label above its text, which a label raised to the smallest size pushes down.
    const float label_size = small_text_size(0.8f);
    const float text_top = std::max(0.95f * u, r(5) + label_size - 0.1f * u);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const bool take_focus = navigable && !in_details && focus_requested();
    ImGui::InvisibleButton(id, ImVec2(width, std::round(text_top + 0.55f * u + extent.y)),
                           navigable || in_details ? ImGuiButtonFlags_EnableNav : ImGuiButtonFlags_None);
    if (take_focus) focus_last_item();
    ImDrawList* list = ImGui::GetWindowDrawList();
    if (ImGui::IsItemFocused()) list->AddRectFilled(min, ImGui::GetItemRectMax(), colour::focus_fill, r(6));
    draw_plain_text(list, ImVec2(min.x + r(16), min.y + r(5)), colour::muted, shown, label_size);
    const ImVec2 at(min.x + r(16), min.y + text_top);
    if (recording) {
        recorded.emplace_back(text);
        note_place(list, text, at, ImVec2(at.x + extent.x, at.y + extent.y), ImGui::GetFontSize());
    }
    list->AddText(font, ImGui::GetFontSize(), at, colour::text, text.data(), text.data() + text.size(), wrap);
    note_details_lines(at.y, at.y + extent.y, ImGui::GetFontSize());
}

void begin_details(const char* id) {
    const float avail = ImGui::GetContentRegionAvail().y;
    const float actions = ImGui::GetStateStorage()->GetFloat(kActionsRoomKey, -1.0f);
    if (actions < 0.0f) details_unsettled = true;
    // Never less than its header's height: in a window too small for both, the content scrolls.
    const float most = std::max(std::max(avail - std::max(actions, 0.0f), std::min(avail, 2 * unit())), 1.0f);
    // A region that scrolls ends between two lines of its content as it stands at its top,
    // never across one; the lines are those of the last frame, once the screen has settled.
    float height = most;
    if (!details_unsettled) {
        for (bool moved = true; moved;) {
            moved = false;
            for (const auto& [top, bottom] : details_lines_seen) {
                if (top + 0.5f < height && height < bottom - 0.5f) {
                    height = top;
                    moved = true;
                }
            }
        }
        if (height < 1.0f) height = most;
    }
    details_lines.clear();
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(FLT_MAX, height));
    ImGui::BeginChild(id, ImVec2(0, 0), ImGuiChildFlags_AutoResizeY | ImGuiChildFlags_NavFlattened);
    if (details_to_top) ImGui::SetScrollY(0.0f);
    in_details = true;
    details_stops = 0;
}

void end_details() {
    touch_scroll();
    // Scrolled by hand to where its lower edge crosses a line, the region fades that line out
    // towards the edge: more follows below.
    const ImGuiWindow* window = ImGui::GetCurrentWindowRead();
    if (window->Scroll.y < window->ScrollMax.y - 0.5f) {
        const float origin = window->Pos.y - window->Scroll.y;
        const float edge = window->InnerClipRect.Max.y - origin;
        float cut = edge;
        for (const auto& [top, bottom] : details_lines)
            if (top + 0.5f < edge && edge < bottom - 0.5f) cut = std::min(cut, top);
        if (cut < edge) {
            const uint32_t panel = ImGui::GetColorU32(ImGuiCol_WindowBg);
            const ImVec2 min(window->InnerClipRect.Min.x, origin + cut);
            const ImVec2 max(window->InnerClipRect.Max.x, window->InnerClipRect.Max.y);
            ImGui::GetWindowDrawList()->AddRectFilledMultiColor(min, max, panel & 0x00FFFFFF, panel & 0x00FFFFFF, panel,
                                                                panel);
        }
    }
    ImGui::EndChild();
    in_details = false;
    details_lines_seen.swap(details_lines);
    details_end = ImGui::GetCursorScreenPos().y;
}

void section(const char* title) {
    const ImVec2 top = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(0, r(8)));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float size = small_text_size(0.8f);
    draw_plain_text(ImGui::GetWindowDrawList(), ImVec2(at.x + r(16), at.y), colour::accent, title, size);
    ImGui::Dummy(ImVec2(0, size));
    ImGui::Dummy(ImVec2(0, r(2)));
    details_stop(top);
}

bool big_button(const char* label, float width, bool primary, bool disabled) {
    const float u = unit();
    const float h = std::round(2.2f * u);
    const bool take_focus = focus_requested();
    ImVec2 min = ImGui::GetCursorScreenPos();
    const bool pressed = ImGui::InvisibleButton(label, ImVec2(std::max(width, 1.0f), h), ImGuiButtonFlags_EnableNav);
    if (take_focus) focus_last_item();
    // The button is drawn inside its place by the focus ring's reach, so the ring is drawn whole
    // in the place, never under a window's edge or a neighbour.
    const ImVec2 place_min = min;
    const ImVec2 place_max(min.x + std::max(width, 1.0f), min.y + h);
    const float ring = std::max(r(2), 1.0f);
    const float inset = std::min({2 * ring, std::max(width, 1.0f) * 0.25f, h * 0.25f});
    min = ImVec2(place_min.x + inset, place_min.y + inset);
    const ImVec2 max(place_max.x - inset, place_max.y - inset);
    const bool focused = ImGui::IsItemFocused();
    const bool hovered = ImGui::IsItemHovered();
    const float c = r(8);
    ImDrawList* list = ImGui::GetWindowDrawList();
    uint32_t label_colour = colour::text;
    if (disabled) {
        list->AddRect(min, max, colour::disabled, c, 0, r(1.5f));
        label_colour = colour::disabled;
    } else if (primary) {
        list->AddRectFilled(min, max, hovered || focused ? colour::bright : colour::accent, c);
        label_colour = colour::ink;
    } else {
        list->AddRectFilled(min, max, focused ? colour::focus_fill : hovered ? colour::hover_fill : colour::faint_fill, c);
        list->AddRect(min, max, focused ? colour::accent : colour::border, c, 0, r(1.5f));
    }
    if (focused && !disabled) {
        // Dear ImGui centres an outline half a pixel inside the rectangle given: this one covers
        // the place's outer `ring` pixels, a gap as wide left before the button.
        const float in = (ring - 1.0f) * 0.5f;
        list->AddRect(ImVec2(place_min.x + in, place_min.y + in), ImVec2(place_max.x - in, place_max.y - in),
                      colour::bright, c + inset, 0, ring);
    }
    const std::string_view text = visible(label);
    draw_plain_text(list, ImVec2((min.x + max.x - text_width(text)) * 0.5f, (min.y + max.y - ImGui::GetFontSize()) * 0.5f),
                    label_colour, text);
    frame_last_text(min, max);
    return pressed && !disabled;
}

float progress_fill_width(float fraction, float width, float height) {
    const float fill = std::clamp(fraction, 0.0f, 1.0f) * width;
    if (fill <= 1.0f) return 0.0f;
    return std::max(fill, height);
}

namespace {
// Where a horizontal line at `y` crosses a convex outline: its left and right, or an empty
// span (left above right) when it misses.
std::pair<float, float> span_at(const std::vector<ImVec2>& outline, float y) {
    float left = FLT_MAX, right = -FLT_MAX;
    for (size_t i = 0; i < outline.size(); ++i) {
        const ImVec2 a = outline[i];
        const ImVec2 b = outline[(i + 1) % outline.size()];
        if ((y < a.y && y < b.y) || (y > a.y && y > b.y)) continue;
        const float x = a.y == b.y ? a.x : a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y);
        left = std::min({left, x, a.y == b.y ? b.x : x});
        right = std::max({right, x, a.y == b.y ? b.x : x});
    }
    return {left, right};
}
}  // namespace

void progress_bar(float fraction, std::string_view text) {
    const float h = std::round(1.6f * unit());
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(width, h));
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(min, ImVec2(min.x + width, min.y + h), colour::track, 0.5f * h);
    const float fill = progress_fill_width(fraction, width, h);
    // The fill's own outline, round caps and all, is kept: the text's two inks split along it.
    std::vector<ImVec2> outline;
    if (fill > 0.0f) {
        list->PathRect(min, ImVec2(min.x + fill, min.y + h), 0.5f * h);
        outline.assign(list->_Path.begin(), list->_Path.end());
        list->PathFillConvex(colour::accent);
    }
    if (!text.empty()) {
        // Dark over the fill and light over the track: the text reads on both where the fill's
        // end passes under it.
        const ImVec2 at(min.x + (width - text_width(text)) * 0.5f, min.y + (h - ImGui::GetFontSize()) * 0.5f);
        ImFont* font = ImGui::GetFont();
        const float size = ImGui::GetFontSize();
        if (recording) {
            recorded.emplace_back(text);
            const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
            note_place(list, text, at, ImVec2(at.x + extent.x, at.y + extent.y), size);
        }
        const char* begin = text.data();
        const char* end = begin + text.size();
        const float right = min.x + width;
        // Row by pixel row over the text's height in the bar, each ink clipped on the CPU to its
        // side of the outline where the row's middle crosses it, the cut on a pixel's edge: a
        // glyph pixel whose middle lies over the fill is dark, any other light.
        const float top = std::floor(std::max(at.y, min.y));
        const float bottom = std::ceil(std::min(at.y + size, min.y + h));
        for (float y = top; y < bottom; y += 1.0f) {
            float dark_left = right, dark_right = right;
            if (!outline.empty()) {
                const auto [l, rr] = span_at(outline, y + 0.5f);
                if (l <= rr) {
                    dark_left = std::round(l);
                    dark_right = std::round(rr);
                }
            }
            const ImVec4 light_before(min.x, y, dark_left, y + 1.0f);
            const ImVec4 dark(dark_left, y, dark_right, y + 1.0f);
            const ImVec4 light_after(dark_right, y, right, y + 1.0f);
            for (const ImVec4* clip : {&light_before, &light_after})
                if (clip->z > clip->x) list->AddText(font, size, at, progress_colour::over_track, begin, end, 0.0f, clip);
            if (dark.z > dark.x) list->AddText(font, size, at, progress_colour::over_fill, begin, end, 0.0f, &dark);
        }
    }
    note_details_lines(min.y, min.y + h, h);
    frame_last_text(min, ImVec2(min.x + width, min.y + h));
    details_stop(min);
}

void paragraph(std::string_view text, uint32_t c) {
    const ImVec2 top = ImGui::GetCursorScreenPos();
    if (recording) recorded.emplace_back(text);
    ImGui::PushStyleColor(ImGuiCol_Text, c);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    note_details_lines(ImGui::GetItemRectMin().y, ImGui::GetItemRectMax().y, ImGui::GetFontSize());
    if (recording)
        note_place(ImGui::GetWindowDrawList(), text, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                   ImGui::GetFontSize());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    details_stop(top);
}

void heading(std::string_view text) {
    const float size = ImGui::GetFontSize() * 1.15f;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    draw_plain_text(ImGui::GetWindowDrawList(), at, colour::bright, text, size);
    ImGui::Dummy(ImVec2(0, size));
    ImGui::Dummy(ImVec2(0, r(4)));
    details_stop(at);
}

namespace {
// One hint's glyphs and label at (x, y), or only measured when `draw` is false: its width
// from x to where its label ends, or a negative width when the hint is not shown.
float hint_at(const Hint& hint, float x, float y, bool draw) {
    const float g = r(6);
    const float start = x;
    const bool pad = pad_in_use();
    SDL_Gamepad* gamepad = shell_gamepad();
    const auto cap = [&](std::string_view text) { x += (draw ? draw_key_cap(text, x, y) : key_cap_width(text)) + g; };
    const auto face = [&](SDL_GamepadButton button) {
        x += (draw ? draw_face_button(button, x, y) : 1.24f * unit()) + g;
    };
    const auto arrows = [&] { x += draw ? draw_arrow_caps(x, y, g) : 2.0f * (1.15f * unit() + g); };
    switch (hint.kind) {
    case Confirm: pad ? face(confirm_button()) : cap("Enter"); break;
    case Back: pad ? face(back_button()) : cap("Esc"); break;
    case Tabs:
    case Cursor:
        if (hint.kind == Cursor && !pad) {
            arrows();
        } else if (pad) {
            const auto [l, rr] = shoulder_labels(gamepad);
            cap(l);
            cap(rr);
        } else {
            cap("Q");
            cap("W");
        }
        break;
    case Change: arrows(); break;
    case Menu:
        if (pad) {
            cap("L3");
            cap("R3");
        } else {
            cap("Esc");
        }
        break;
    case Accept: cap(pad ? "Start" : "Enter"); break;
    case Erase: pad ? face(back_button()) : cap("Backspace"); break;
    case North:
    case Space:
        if (!pad) return -1.0f;
        face(SDL_GAMEPAD_BUTTON_NORTH);
        break;
    case West:
        if (!pad) return -1.0f;
        face(SDL_GAMEPAD_BUTTON_WEST);
        break;
    case View:
        if (!pad) return -1.0f;
        cap(view_button_name(gamepad));
        break;
    default: return -1.0f;
    }
    const std::string_view label(hint.label ? hint.label : "");
    if (draw)
        draw_plain_text(ImGui::GetWindowDrawList(), ImVec2(x + r(2), y + (unit() - ImGui::GetFontSize()) * 0.5f),
                        colour::muted, label);
    return x + r(2) + text_width(label) - start;
}
}  // namespace

void hints(const std::vector<Hint>& list) {
    const float u = unit();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float right = start.x + std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const float line = u + r(6);
    float x = start.x;
    float y = start.y;
    float widest = 0.0f;
    int lines = 1;
    // Keys that would pass the panel's edge go on a line of their own below.
    for (const Hint& hint : list) {
        const float width = hint_at(hint, x, y, false);
        if (width < 0.0f) continue;
        if (x > start.x && x + width > right) {
            x = start.x;
            y += line;
            ++lines;
        }
        hint_at(hint, x, y, true);
        widest = std::max(widest, x + width - start.x);
        x += width + r(24);
    }
    ImGui::GetStateStorage()->SetFloat(kKeysRoomKey, static_cast<float>(lines - 1) * line);
    ImGui::Dummy(ImVec2(widest, y - start.y + u));
}

}  // namespace halvard::ui
