/*
 * Shows a game's save list over the whole screen and lets the player load, save or delete an
 * entry. open_game_save_list takes the request and the game's input; each save_list_frame then
 * reads the keys, draws the current stage and acts on clicks last. Browsing leads to a question
 * when data would be lost, then to the result of the request's on_choose, and close_with gives the
 * input back and reports the answer once. One state object holds all of this, and while it is open
 * its entries are never empty and the cursor is a valid index. Positions are in units of a 480 x
 * 272 picture, scaled to the window by Painter.
 */
#include "kit/ui/save_list_screen.h"

#include "kit/host/shell.h"
#include "kit/savedata/save_names.h"
#include "kit/ui/layer.h"
#include "kit/ui/save_icon.h"
#include "kit/ui/widgets.h"
#include "kit/utility/save_list_hooks.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

namespace halvard::ui {
namespace {

constexpr float kAspect = 480.0f / 272.0f;
constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kGrey = 0xFFC0C0C0;
// Black with an alpha of 0x96, that is 150 of 255.
constexpr uint32_t kShadow = 0x96000000;
constexpr size_t kMaxIcons = 32;

// The numbers are fixed because save_list_stage hands them out as plain integers.
enum class Stage { browsing = 0, confirming = 1, result = 2 };

struct ListState {
    bool open = false;
    SaveListRequest request;
    SaveListClose on_close;
    Stage stage = Stage::browsing;
    size_t cursor = 0;
    // The answer marked in the question: true for Yes, false for No.
    bool choice = false;
    SaveListOutcome outcome;
    // Empty until on_choose has run, then the index of the chosen entry, which is what the caller
    // gets when the result is dismissed.
    std::optional<size_t> answer;
};

ListState& state() {
    static ListState s;
    return s;
}

// A null texture marks a picture that could not be decoded, so it is not tried again in every
// frame.
struct CachedIcon {
    ImTextureData* texture = nullptr;
    int32_t width = 0;
    int32_t height = 0;
};

std::map<uint64_t, CachedIcon>& icons() {
    static std::map<uint64_t, CachedIcon> cache;
    return cache;
}

// The rows drawn in the latest open frame, emptied at the start of each one, so it stays empty
// outside the browsing stage.
std::vector<size_t> drawn_rows;

const char* kind_name(SaveListKind kind) {
    switch (kind) {
    case SaveListKind::load: return "Load";
    case SaveListKind::save: return "Save";
    case SaveListKind::remove: return "Delete";
    }
    return "";
}

// The one way an open list ends, whether by answer, back or cancel. State and input are restored
// and the callback is moved out before it is called, so it may open a new list without this
// function wiping that one afterwards. A second call finds the list closed and does nothing.
void close_with(std::optional<size_t> answer) {
    ListState& s = state();
    if (!s.open) return;
    s.open = false;
    Layer& layer = Layer::get();
    layer.set_interactive(false);
    if (layer.shell) layer.shell->set_game_input(true);
    SaveListClose on_close = std::move(s.on_close);
    s.on_close = {};
    s.request = SaveListRequest{};
    if (on_close) on_close(answer);
}

// Drawing in layout units.
struct Painter {
    ImDrawList* list = nullptr;
    SaveListLayout layout;

    // Adds the picture's offset, so it is for positions; px only scales and is for lengths.
    ImVec2 at(float x, float y) const { return ImVec2(layout.x + x * layout.scale, layout.y + y * layout.scale); }
    float px(float units) const { return units * layout.scale; }
    // Takes the size in units but returns pixels: divide by the scale before adding the result to
    // a position in units.
    ImVec2 measure(std::string_view text, float size) const {
        return ImGui::GetFont()->CalcTextSizeA(px(size), FLT_MAX, 0.0f, text.data(), text.data() + text.size());
    }
    // Every text twice: a shadow, then the text. Never a format or a label.
    void text(ImVec2 pixel, std::string_view text, float size, uint32_t colour) const {
        // The shadow is moved by 0.6 units but at least one pixel, or it would vanish behind the
        // text in a small window.
        const float off = std::max(0.6f * layout.scale, 1.0f);
        ImFont* font = ImGui::GetFont();
        list->AddText(font, px(size), ImVec2(pixel.x + off, pixel.y + off), kShadow, text.data(),
                      text.data() + text.size());
        draw_plain_text(list, pixel, colour, text, px(size));
    }
    void text_at(float x, float y, std::string_view t, float size, uint32_t colour) const { text(at(x, y), t, size, colour); }
    void centred(float cx, float y, std::string_view t, float size, uint32_t colour) const {
        const ImVec2 m = measure(t, size);
        const ImVec2 p = at(cx, y);
        text(ImVec2(p.x - m.x * 0.5f, p.y), t, size, colour);
    }
};

// Stands in for an icon that is absent, failed to decode or found no room in the cache: an
// existing save shows its name, an empty slot "NEW DATA" in grey.
void draw_placeholder(const Painter& p, const SaveListEntry& entry, float x, float y, float bw, float bh,
                      bool highlighted) {
    p.list->AddRectFilled(p.at(x, y), p.at(x + bw, y + bh), 0x88666666);
    const std::string_view label = entry.exists ? std::string_view(entry.name) : std::string_view("NEW DATA");
    const float size = highlighted ? 12.0f : 9.0f;
    const ImVec2 m = p.measure(label, size);
    const ImVec2 c = p.at(x + bw * 0.5f, y + bh * 0.5f);
    p.text(ImVec2(c.x - m.x * 0.5f, c.y - m.y * 0.5f), label, size, entry.exists ? kWhite : kGrey);
}

// Finds the texture by a hash of the PNG's bytes, so entries with the same picture share one, and
// a save with a new icon gets a new one. Failures are stored too. Once 32 entries are held,
// further pictures get null and so the placeholder, while those already stored keep working. The
// returned pointer stays good when more are added, since a map does not move its elements.
const CachedIcon* icon_for(const std::vector<uint8_t>& png) {
    const uint64_t key =
        std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    auto& cache = icons();
    if (auto found = cache.find(key); found != cache.end()) return &found->second;
    if (cache.size() >= kMaxIcons) return nullptr;
    CachedIcon entry;
    if (std::optional<SaveIcon> icon = decode_save_icon(png)) {
        auto* texture = IM_NEW(ImTextureData)();
        texture->Create(ImTextureFormat_RGBA32, static_cast<int>(icon->width), static_cast<int>(icon->height));
        std::copy(icon->rgba.begin(), icon->rgba.end(), static_cast<uint8_t*>(texture->GetPixels()));
        texture->UseColors = true;
        // ImGui keeps this pointer in its texture list, so the texture must be unregistered before
        // it is deleted, as reset_save_list_for_tests does.
        ImGui::RegisterUserTexture(texture);
        entry = {texture, static_cast<int32_t>(icon->width), static_cast<int32_t>(icon->height)};
    }
    return &cache.emplace(key, entry).first->second;
}

void draw_icon(const Painter& p, const SaveListEntry& entry, float x, float y, float bw, float bh, bool highlighted) {
    float ox = 0.0f, dw = bw;
    const CachedIcon* icon = entry.icon_png.empty() ? nullptr : icon_for(entry.icon_png);
    if (icon == nullptr || icon->texture == nullptr) {
        draw_placeholder(p, entry, x, y, bw, bh, highlighted);
    } else {
        // The icon fills the box's height and keeps its own proportions. A 128 x 128 picture in
        // the 81 x 45 box is 45 wide and starts 18 units in; one wider than the box sticks out
        // evenly on both sides.
        dw = std::floor(static_cast<float>(icon->width) * bh / static_cast<float>(icon->height));
        ox = std::floor((bw - dw) * 0.5f);
        p.list->AddImage(icon->texture->GetTexRef(), p.at(x + ox, y), p.at(x + ox + dw, y + bh), ImVec2(0, 0),
                         ImVec2(1, 1), entry.exists ? kWhite : 0xFF777777);
    }
    if (highlighted) {
        // The frame follows the picture's actual width, not the box, and is pushed out by half its
        // thickness so that it does not cover the picture's edge.
        const float t = std::max(1.2f * p.layout.scale, 1.0f);
        const ImVec2 a = p.at(x + ox, y), b = p.at(x + ox + dw, y + bh);
        p.list->AddRect(ImVec2(a.x - t * 0.5f, a.y - t * 0.5f), ImVec2(b.x + t * 0.5f, b.y + t * 0.5f), 0xD0FFFFFF, 0.0f,
                        0, t);
    }
}

void bar(const Painter& p, float x0, float y0, float x1, float y1) {
    p.list->AddRectFilled(p.at(x0, y0), p.at(x1, y1), kWhite);
}

struct Keys {
    bool up = false, down = false, left = false, right = false, accept = false, back = false;
};

Keys read_keys() {
    Layer& layer = Layer::get();
    ListState& s = state();
    Keys k;
    // Keys for one frame, from the keyboard and the pad together. Directions repeat while held, to
    // scroll a long list; accept and back do not, so one long press cannot run through the
    // question and its answer.
    k.up = ImGui::IsKeyPressed(ImGuiKey_UpArrow, true);
    k.down = ImGui::IsKeyPressed(ImGuiKey_DownArrow, true);
    k.left = ImGui::IsKeyPressed(ImGuiKey_LeftArrow, true);
    k.right = ImGui::IsKeyPressed(ImGuiKey_RightArrow, true);
    k.accept = ImGui::IsKeyPressed(ImGuiKey_Enter, false) || ImGui::IsKeyPressed(ImGuiKey_KeypadEnter, false);
    k.back = layer.take_back();
    if (layer.pad_nav_ready) {
        k.up |= ImGui::IsKeyPressed(ImGuiKey_GamepadDpadUp, true) || ImGui::IsKeyPressed(ImGuiKey_GamepadLStickUp, true);
        k.down |=
            ImGui::IsKeyPressed(ImGuiKey_GamepadDpadDown, true) || ImGui::IsKeyPressed(ImGuiKey_GamepadLStickDown, true);
        k.left |=
            ImGui::IsKeyPressed(ImGuiKey_GamepadDpadLeft, true) || ImGui::IsKeyPressed(ImGuiKey_GamepadLStickLeft, true);
        k.right |= ImGui::IsKeyPressed(ImGuiKey_GamepadDpadRight, true) ||
                   ImGui::IsKeyPressed(ImGuiKey_GamepadLStickRight, true);
        // The pad mapping turns the south button into the PSP circle when south confirms.
        const bool right_accepts = layer.confirm_south() == s.request.cross_accepts;
        const ImGuiKey accept = right_accepts ? ImGuiKey_GamepadFaceRight : ImGuiKey_GamepadFaceDown;
        const ImGuiKey back = right_accepts ? ImGuiKey_GamepadFaceDown : ImGuiKey_GamepadFaceRight;
        k.accept |= ImGui::IsKeyPressed(accept, false);
        k.back |= ImGui::IsKeyPressed(back, false) || ImGui::IsKeyPressed(ImGuiKey_GamepadFaceUp, false);
    }
    return k;
}

// Runs the request's own work for the chosen entry; without a callback the outcome is empty. The
// stage changes only afterwards, so the result page has its message ready.
void commit() {
    ListState& s = state();
    s.outcome = s.request.on_choose ? s.request.on_choose(s.cursor) : SaveListOutcome{};
    // The row takes over the entry as it is after the work, so the result page shows the new state
    // and not the one from before.
    if (s.outcome.updated_entry && s.cursor < s.request.entries.size()) {
        s.request.entries[s.cursor] = std::move(*s.outcome.updated_entry);
        s.outcome.updated_entry.reset();
    }
    s.answer = s.cursor;
    s.stage = Stage::result;
}

// Asks first where data would be lost: for every delete, and for a save over an existing entry.
// Loading and saving into an empty slot go straight to commit.
void choose() {
    ListState& s = state();
    const SaveListEntry& entry = s.request.entries[s.cursor];
    if (s.request.kind == SaveListKind::remove || (s.request.kind == SaveListKind::save && entry.exists)) {
        // The question starts on No, so pressing accept again at once changes nothing.
        s.choice = false;
        s.stage = Stage::confirming;
    } else {
        commit();
    }
}

// False when the list closed.
bool handle_keys() {
    ListState& s = state();
    const Keys k = read_keys();
    const size_t rows = s.request.entries.size();
    switch (s.stage) {
    case Stage::browsing:
        if (k.back) {
            std::cout << "[ui] save list: backed out" << std::endl;
            close_with(std::nullopt);
            return false;
        }
        // The cursor stops at both ends and does not wrap. Comparing cursor + 1 with the row count
        // avoids an unsigned subtraction.
        if (k.up && s.cursor > 0) --s.cursor;
        if (k.down && s.cursor + 1 < rows) ++s.cursor;
        if (k.accept) choose();
        return true;
    case Stage::confirming:
        // Yes stands on the left and No on the right; if both directions arrive in one frame, No
        // wins.
        if (k.left || k.right) s.choice = !k.right;
        if (k.back)
            s.stage = Stage::browsing;
        else if (k.accept) {
            if (s.choice)
                commit();
            else
                s.stage = Stage::browsing;
        }
        return true;
    case Stage::result:
        // The work is already done here, so back and accept do the same: both report the chosen
        // entry.
        if (k.back || k.accept) {
            std::cout << "[ui] save list: " << savedata::log_text(s.outcome.message) << std::endl;
            close_with(s.answer);
            return false;
        }
        return true;
    }
    return true;
}

void draw_selected_texts(const Painter& p, const SaveListEntry& e) {
    if (!e.exists) {
        p.text_at(180, 129, "NEW DATA", 14, kWhite);
        return;
    }
    bar(p, 180, 136, 480, 137);
    const ImVec2 m = p.measure(e.title, 13);
    // The title is placed by its bottom edge, ending one unit above the bar whatever the height of
    // the font.
    p.text_at(180, 135 - m.y / p.layout.scale, e.title, 13, kGrey);
    // The size is converted from units of 1024 bytes to units of 1000, rounded down: 100 is shown
    // as 102 KB.
    p.text_at(180, 139, e.modified + "  " + std::to_string(e.size_kb * 1024 / 1000) + " KB", 11.5f, kWhite);
    p.text_at(175, 159, e.savedata_title, 12.5f, kWhite);
    // The detail may hold several lines: wrapped and clipped to its box, still plain text.
    const ImVec2 at = p.at(175, 181);
    const ImVec4 clip(at.x, at.y, p.at(480, 250).x, p.at(480, 250).y);
    const float off = std::max(0.6f * p.layout.scale, 1.0f);
    const char* b = e.detail.data();
    const char* end = b + e.detail.size();
    // The clip box moves along with the shadow, so the shadow is cut at the same place in the text
    // as the text itself.
    const ImVec4 shadow_clip(clip.x + off, clip.y + off, clip.z + off, clip.w + off);
    p.list->AddText(ImGui::GetFont(), p.px(11.5f), ImVec2(at.x + off, at.y + off), kShadow, b, end, p.px(299),
                    &shadow_clip);
    note_drawn_text(e.detail);
    p.list->AddText(ImGui::GetFont(), p.px(11.5f), at, kWhite, b, end, p.px(299), &clip);
}

// Gives at least one line, even for an empty text, and a closing line break adds an empty line.
// The views point into the given text, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (;;) {
        const size_t cut = text.find('\n', start);
        if (cut == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, cut - start));
        start = cut + 1;
    }
}

// Shared by the question and the result: the entry's picture and data on the left, the message
// centred at x = 334 between two bars on the right.
void draw_message(const Painter& p, std::string_view message, bool answers) {
    ListState& s = state();
    const SaveListEntry& e = s.request.entries[s.cursor];
    draw_icon(p, e, 27, 97, 144, 80, false);
    if (e.exists)
        p.text_at(8, 200, e.savedata_title + "\n" + e.modified + "\n" + std::to_string(e.size_kb * 1024 / 1000) + " KB", 11, kWhite);
    const std::vector<std::string_view> lines = split_lines(message);
    const float line = p.measure("Ag", 13).y / p.layout.scale;
    // The message is centred on y = 136. With two lines of 16 units, top is 120 and bottom 152; a
    // question widens this to 110 and 162, which puts the answers at 153, below the text that ends
    // at 142.
    const float half = line * static_cast<float>(lines.size()) * 0.5f;
    float top = 136 - half, bottom = 136 + half;
    if (answers) {
        top -= 10;
        bottom += 10;
    }
    for (size_t j = 0; j < lines.size(); ++j) p.centred(334, top + line * static_cast<float>(j), lines[j], 13, kWhite);
    if (answers) {
        const float r = bottom - 9;
        const float x = s.choice ? 302.0f : 366.0f;
        p.list->AddRectFilled(p.at(x - 18, r - 2), p.at(x + 18, r + 14), 0x40C0C0C0);
        for (const auto& [label, cx] : {std::pair{"Yes", 302.0f}, std::pair{"No", 366.0f}}) {
            p.centred(cx, r, label, 13, kWhite);
            ImGui::SetCursorScreenPos(p.at(cx - 18, r - 2));
            ImGui::PushID(label);
            // A click only moves the mark to that answer; the accept key is what confirms it. The
            // size is kept to at least one pixel because ImGui does not accept a button of size
            // zero.
            if (ImGui::InvisibleButton("##answer", ImVec2(std::max(p.px(36), 1.0f), std::max(p.px(16), 1.0f))))
                s.choice = cx < 330.0f;
            ImGui::PopID();
        }
    }
    bar(p, 202, top - 14, 466, top - 13);
    bar(p, 202, bottom + 14, 466, bottom + 15);
}

// Names a key when no pad is active, otherwise draws the pad's symbol. The text beside it starts
// after whichever of the two was drawn.
void draw_hint(const Painter& p, float x, bool accept) {
    Layer& layer = Layer::get();
    const float s = p.layout.scale;
    float label_x = 0;
    if (layer.pad_active == 0) {
        const char* cap = accept ? "Enter" : "Esc";
        const ImVec2 m = p.measure(cap, 10);
        const ImVec2 a = p.at(x, 250);
        const ImVec2 b(a.x + m.x + 5 * s, a.y + 11.5f * s);
        p.list->AddRect(a, b, kGrey, 2 * s, 0, 1.0f);
        p.text(ImVec2(a.x + 2.5f * s, a.y + (b.y - a.y - m.y) * 0.5f), cap, 10, kWhite);
        // The cap's width is in pixels and is turned back into units here, since text_at expects
        // units.
        label_x = x + (m.x + 5 * s) / s + 4;
    } else {
        // Accept and back always get different symbols: if the cross accepts, back shows the
        // circle, and the other way round.
        const bool cross = accept == state().request.cross_accepts;
        const float thick = std::max(1.4f * s, 1.0f);
        const float off = std::max(0.6f * s, 1.0f);
        const ImVec2 c = p.at(x + 5.75f, 255.75f);
        // The first pass draws the symbol's shadow, the second the symbol over it.
        for (int pass = 0; pass < 2; ++pass) {
            const ImVec2 o = pass == 0 ? ImVec2(c.x + off, c.y + off) : c;
            const uint32_t colour = pass == 0 ? kShadow : kWhite;
            if (cross) {
                const float h = p.px(5.75f * 0.75f);
                p.list->AddLine(ImVec2(o.x - h, o.y - h), ImVec2(o.x + h, o.y + h), colour, thick);
                p.list->AddLine(ImVec2(o.x - h, o.y + h), ImVec2(o.x + h, o.y - h), colour, thick);
            } else {
                p.list->AddCircle(o, p.px(5.75f * 0.8f), colour, 0, thick);
            }
        }
        label_x = x + 14.5f;
    }
    p.text_at(label_x, 249.5f, accept ? "Enter" : "Back", 12, kWhite);
}

}  // namespace

// The largest 480:272 picture that fits the window, centred. A 1920 x 1080 window is wider than
// that, so the height decides: the scale is 1080 / 272, about 3.97, and x is 7. A height of zero
// takes the other branch and is not divided by.
SaveListLayout save_list_layout(float w, float h) {
    SaveListLayout l;
    float lw = w, lh = h;
    if (h > 0 && w / h > kAspect)
        lw = h * kAspect;
    else
        lh = w / kAspect;
    l.x = std::round((w - lw) * 0.5f);
    l.y = std::round((h - lh) * 0.5f);
    l.scale = lh / 272.0f;
    return l;
}

// Places row i around the cursor row c, which has the large box. Neighbours step by 45 units: the
// row before is at y = 39, the one after at 190. Three rows away gives -51 or 280, wholly outside
// the picture, so at most two rows show on either side.
SaveListBox save_list_box(size_t i, size_t c) {
    SaveListBox b;
    if (i == c) {
        b = {27, 97, 144, 80, true};
    } else {
        // Subtracts the smaller from the larger, as the indices are unsigned and would wrap.
        const float k = static_cast<float>(i > c ? i - c : c - i);
        b = {58.5f, i < c ? 84 - 45 * k : 145 + 45 * k, 81, 45, true};
    }
    b.visible = !(b.y > 272 || b.y + b.h < 0);
    return b;
}

bool open_game_save_list(SaveListRequest request, SaveListClose on_close) {
    Layer& layer = Layer::get();
    // When refused, on_close is dropped without a call. An empty list is refused because the
    // drawing code takes the entry at the cursor without checking.
    if (!layer.shell || request.entries.empty()) return false;
    ListState& s = state();
    // A list that is still open is cancelled first, so its owner gets an answer. This must come
    // before the input is taken below, because closing hands the input back to the game.
    if (s.open) close_with(std::nullopt);
    s = ListState{};
    s.open = true;
    // Limits a start index past the end to the last entry; it reads the request, so it has to
    // precede the move.
    s.cursor = std::min<uint64_t>(request.initial_index, request.entries.size() - 1);
    s.request = std::move(request);
    s.on_close = std::move(on_close);
    layer.shell->set_game_input(false);
    layer.set_interactive(true);
    std::cout << "[ui] save list open: " << kind_name(s.request.kind) << ", " << s.request.entries.size()
              << (s.request.entries.size() == 1 ? " entry" : " entries") << ", on " << savedata::log_text(s.request.entries[s.cursor].name) << std::endl;
    return true;
}

void cancel_save_list() { close_with(std::nullopt); }

bool save_list_open() { return state().open; }

void save_list_frame() {
    ListState& s = state();
    if (!s.open) return;
    // The result is dropped: the list does not react to the menu toggle.
    Layer::get().take_menu_toggle();
    drawn_rows.clear();
    // Keys come before drawing, so the frame shows the stage they led to. If they closed the list,
    // its entries are gone and nothing may be drawn.
    if (!handle_keys()) return;

    const ImGuiIO& io = ImGui::GetIO();
    Painter p;
    p.layout = save_list_layout(io.DisplaySize.x, io.DisplaySize.y);
    // The window covers the display without padding or background, and its own navigation is off
    // because read_keys handles the directions.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin("##savelist", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav);
    p.list = ImGui::GetWindowDrawList();

    bool chose_selected = false;
    if (s.stage == Stage::browsing) {
        for (size_t i = 0; i < s.request.entries.size(); ++i) {
            const SaveListBox b = save_list_box(i, s.cursor);
            if (!b.visible) continue;
            drawn_rows.push_back(i);
            const bool selected = i == s.cursor;
            draw_icon(p, s.request.entries[i], b.x, b.y, b.w, b.h, selected);
            ImGui::SetCursorScreenPos(p.at(b.x, b.y));
            ImGui::PushID(static_cast<int>(i));
            const bool clicked =
                ImGui::InvisibleButton("##entry", ImVec2(std::max(p.px(b.w), 1.0f), std::max(p.px(b.h), 1.0f)));
            ImGui::PopID();
            // The first click on a row selects it, and a click on the selected row chooses it.
            // That is only noted here, since choose can change the stage and the entries while
            // they are still being drawn.
            if (clicked) {
                if (selected)
                    chose_selected = true;
                else
                    s.cursor = i;  // the rows after it are placed around the new cursor
            }
        }
        draw_selected_texts(p, s.request.entries[s.cursor]);
    } else if (s.stage == Stage::confirming) {
        draw_message(p,
                     s.request.kind == SaveListKind::remove
                         ? "This save data will be deleted.\nAre you sure you want to continue?"
                         : "Do you want to overwrite the data?",
                     true);
    } else {
        draw_message(p, s.outcome.message, false);
    }

    // Drawn after the rows, so that the upper ones, which can start above the picture's edge, pass
    // underneath the heading.
    p.list->AddRectFilled(p.at(0, 0), p.at(480, 23), 0x65636358);
    p.list->AddNgonFilled(p.at(16, 12), p.px(6), 0xDCFFFFFF, 6);
    p.text_at(30, 5.5f, kind_name(s.request.kind), 13, kWhite);
    if (s.stage == Stage::result) {
        draw_hint(p, 183.5f, false);
    } else {
        draw_hint(p, 183.5f, true);
        draw_hint(p, 261.5f, false);
    }
    ImGui::End();
    ImGui::PopStyleVar(2);

    // Clicks act once the window is finished. The else matters: the click that chose an entry
    // cannot also dismiss the result it has just brought up.
    if (s.stage == Stage::browsing && chose_selected)
        choose();
    else if (s.stage == Stage::result && ImGui::IsMouseClicked(ImGuiMouseButton_Left))
        close_with(s.answer);
}

void install_save_list_screen() { set_save_list_screen({open_game_save_list, cancel_save_list}); }

const std::vector<size_t>& save_list_drawn_rows() { return drawn_rows; }
int save_list_stage() { return static_cast<int>(state().stage); }
size_t save_list_cursor() { return state().cursor; }
bool save_list_choice() { return state().choice; }
size_t save_list_cached_icons() { return icons().size(); }

// Drops the state without calling on_close or handing back the input. Textures are unregistered
// only while an ImGui context exists, and before they are deleted; the map is cleared last, as its
// pointers are dead by then.
void reset_save_list_for_tests() {
    for (auto& [key, icon] : icons()) {
        if (icon.texture == nullptr) continue;
        if (ImGui::GetCurrentContext()) ImGui::UnregisterUserTexture(icon.texture);
        icon.texture->DestroyPixels();
        IM_DELETE(icon.texture);
    }
    icons().clear();
    state() = ListState{};
    drawn_rows.clear();
}

}  // namespace halvard::ui
