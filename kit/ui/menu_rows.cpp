/*
 * Builds menu rows on top of ImGui and writes what the user changes back to the settings or to the
 * caller's string. Rows look up whether the environment forces their key and show themselves
 * locked if so. While a dump list exists, rows also append their labels to it, between
 * begin_dump_list and end_dump_list. Text rows keep state between frames under their id, because
 * the on-screen keyboard delivers its result through a callback that a later frame picks up. The
 * rest turns a folder into a file URL and opens it.
 */
#include "kit/ui/menu_rows.h"

#include "kit/audio/audio_sink.h"
#include "kit/settings/env.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/settings.h"
#include "kit/settings/user_data.h"
#include "kit/ui/layer.h"
#include "kit/ui/onscreen_keyboard.h"

#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>

namespace halvard::ui {
namespace {

// No value means that no dump is running, which differs from a running dump that has no rows yet.
std::optional<std::vector<std::string>> dump_list;

// What one text row must remember from frame to frame, as text_row itself is called afresh each
// time.
struct TextRowState {
    char buffer[132] = {};
    bool focused = false;
    // Text accepted in the on-screen keyboard, held until the next text_row call with this id can
    // write it to the caller's string.
    std::optional<std::string> pending;
    bool refocus = false;
};

// A std::map keeps references to its entries valid when others are inserted, so text_row can hold
// one throughout its call.
std::map<std::string, TextRowState>& text_rows() {
    static std::map<std::string, TextRowState> rows;
    return rows;
}

// The field edits at most `capacity - 1` bytes and must never be handed a longer text (the stored
// value may be longer, from settings.ini): the copy is cut there, on a character boundary.
void copy_into(char (&buffer)[132], const std::string& value, size_t capacity) {
    // With capacity 5, "abcé" (5 bytes) is first cut to 4; byte 4 is the second half of "é", so n
    // steps back to 3 and "abc" remains.
    size_t n = std::min({value.size(), sizeof buffer - 1, capacity - 1});
    if (n < value.size())
        while (n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80) --n;
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
}

// The field starts from the stored value, which settings.ini may have filled with characters the
// row does not take: what the row writes back keeps only those it takes.
std::string kept_characters(const char* text, const CharacterFilter& filter) {
    if (!filter) return text;
    std::string kept;
    const char* end = text + std::strlen(text);
    while (text < end) {
        unsigned int code_point = 0;
        // The minimum of 1 makes the loop advance whatever the decoder returns.
        const int length = std::max(ImTextCharFromUtf8(&code_point, text, end), 1);
        if (filter(code_point)) kept.append(text, static_cast<size_t>(length));
        text += length;
    }
    return kept;
}

// Returning 1 makes ImGui drop the typed character. A missing or empty filter takes everything.
int filter_callback(ImGuiInputTextCallbackData* data) {
    const auto* filter = static_cast<const CharacterFilter*>(data->UserData);
    return filter && *filter && !(*filter)(data->EventChar) ? 1 : 0;
}

}  // namespace

RowOptions row_options(const char* key, std::string help) {
    RowOptions options;
    options.help = std::move(help);
    const std::string by = settings::overridden_by(key);
    if (!by.empty()) {
        options.disabled = true;
        options.note = "Set by " + by;
    }
    return options;
}

RowOptions audio_row_options(const char* key, std::string help) {
    RowOptions options = row_options(key, std::move(help));
    // Checked after the environment lock, so the note about the device replaces "Set by ...".
    if (!audio::AudioSink::instance().has_device()) {
        options.disabled = true;
        options.note = env_set("NO_AUDIO") ? "Off: <prefix>_NO_AUDIO" : "No audio device";
    }
    return options;
}

void begin_dump_list() { dump_list.emplace(); }

// Gives an empty vector when no dump was begun.
std::vector<std::string> end_dump_list() {
    std::vector<std::string> labels = dump_list ? std::move(*dump_list) : std::vector<std::string>{};
    dump_list.reset();
    return labels;
}

bool dump_list_active() { return dump_list.has_value(); }

void dump_row(std::string_view label) {
    if (!dump_list) return;
    const size_t cut = label.find("##");
    dump_list->emplace_back(cut == std::string_view::npos ? label : label.substr(0, cut));
}

void dump_text(std::string_view text) {
    if (dump_list) dump_list->emplace_back(text);
}

void dump_value(std::string_view value) {
    // The value joins the newest entry, so it must follow its own row's dump_row: "Volume" and
    // then "80" give "Volume (80)".
    if (!dump_list || dump_list->empty()) return;
    dump_list->back() += " (" + std::string(value) + ")";
}

void game_option_rows(int32_t group) {
    const auto& options = game().game_options;
    settings::Settings& s = settings::current();
    bool headed = false;
    for (size_t i = 0; i < options.size(); ++i) {
        const GameOption& option = options[i];
        // An option without choices is skipped, since count - 1 would wrap around and the modulo
        // below would divide by zero.
        if (option.group != group || option.choice_count == 0) continue;
        if (!headed) {
            section("Game");
            headed = true;
        }
        const uint64_t count = option.choice_count;
        // A stored value past the last choice shows the last one: with 3 choices, 7 becomes 2.
        // This keeps the index into choices in range.
        const uint64_t value = std::min<uint64_t>(settings::game_option(option.name), count - 1);
        const std::string key = std::string("game.") + option.name;
        const RowOptions row = row_options(key.c_str(), option.description ? option.description : "");
        dump_row(option.label);
        // The index as ID keeps two options with the same label apart.
        ImGui::PushID(static_cast<int>(i));
        const int step = choice_row(option.label, option.choices[value], row);
        ImGui::PopID();
        // Stored values match the profile's options by index; a step on an option with no stored
        // slot is ignored.
        if (step != 0 && i < s.game_options.size()) {
            const int64_t n = static_cast<int64_t>(count);
            // Wraps both ways, in signed arithmetic because step may be negative: with 3 choices,
            // 0 - 1 gives 2 and 2 + 1 gives 0.
            s.game_options[i] = static_cast<uint32_t>(((static_cast<int64_t>(value) + step) % n + n) % n);
            settings::save();
        }
    }
}

void restore_game_options(int32_t group) {
    const auto& options = game().game_options;
    settings::Settings& s = settings::current();
    for (size_t i = 0; i < options.size() && i < s.game_options.size(); ++i) {
        if (options[i].group != group) continue;
        if (!settings::overridden_by((std::string("game.") + options[i].name).c_str()).empty()) continue;
        s.game_options[i] = options[i].default_value;
    }
}

// Text from the on-screen keyboard is taken first, then the edit buffer is refreshed from the
// value, the field is drawn, and a finished edit is written back. Both ways in pass through the
// filter, and an empty result is dropped unless allow_empty is set.
bool text_row(const char* id, const char* label, std::string& value, uint64_t max_length, bool allow_empty,
              const CharacterFilter& filter, const RowOptions& options) {
    dump_row(label);
    TextRowState& state = text_rows()[id];
    bool changed = false;
    if (state.pending) {
        std::string text = kept_characters(state.pending->c_str(), filter);
        if (allow_empty || !text.empty()) {
            value = std::move(text);
            changed = true;
        }
        state.pending.reset();
    }
    // Room for the terminator is included: a max_length of 15 gives 16, and 200 is held to the
    // buffer's 132.
    const size_t capacity = static_cast<size_t>(std::min<uint64_t>(max_length + 1, sizeof state.buffer));
    // The value is copied in again on each frame except while this row had the focus and an item
    // is active; otherwise typing would be overwritten.
    if (!ImGui::IsAnyItemActive() || !state.focused) copy_into(state.buffer, value, capacity);

    Layer& layer = Layer::get();
    const float s = layer.size;
    const float step = s / 20.0f;
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const float height = std::round(1.9f * s);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 max(min.x + width, min.y + height);
    ImDrawList* list = ImGui::GetWindowDrawList();
    if (state.focused) list->AddRectFilled(min, max, colour::focus_fill, std::round(step * 6));
    const float cy = min.y + height * 0.5f;
    draw_plain_text(list, ImVec2(min.x + std::round(step * 16), cy - s * 0.5f),
                    options.disabled ? colour::disabled : colour::text, label);

    const float field = std::min(12.0f * s, 0.45f * width);
    const float frame_height = ImGui::GetFrameHeight();
    ImGui::SetCursorScreenPos(ImVec2(max.x - std::round(step * 16) - field, cy - frame_height * 0.5f));
    ImGui::SetNextItemWidth(field);
    if (take_focus_request()) ImGui::SetKeyboardFocusHere();
    // Waits until the on-screen keyboard has closed. The focus call applies to the next widget, so
    // it must come before InputText.
    if (state.refocus && !text_input_open()) {
        state.refocus = false;
        ImGui::SetKeyboardFocusHere();
    }
    const std::string field_id = std::string("##") + id;
    // A locked field stays focusable, so that its note shows, but takes no text.
    if (options.disabled) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(colour::disabled));
    // The callback gets a pointer to the caller's filter, which is needed only during this call.
    ImGui::InputText(field_id.c_str(), state.buffer, capacity,
                     ImGuiInputTextFlags_CallbackCharFilter | (options.disabled ? ImGuiInputTextFlags_ReadOnly : 0),
                     filter_callback, const_cast<CharacterFilter*>(&filter));
    if (options.disabled) ImGui::PopStyleColor();
    // While pad_active is 1, activating the field ends the editing in place at once and opens the
    // on-screen keyboard instead.
    if (ImGui::IsItemActivated() && layer.pad_active == 1 && !options.disabled) {
        ImGui::ClearActiveID();
        TextInputRequest request;
        request.title = label;
        request.prompt = options.help;
        request.initial_text = value;
        request.max_length = static_cast<size_t>(max_length);
        request.accept = filter;
        const std::string key = id;
        // The callback may run after this call has returned, so it captures a copy of the id and
        // looks the row up again, rather than holding references to the state or value. No text
        // leaves the value alone but still returns the focus.
        open_text_input(std::move(request), [key](std::optional<std::string> text) {
            TextRowState& row = text_rows()[key];
            row.refocus = true;
            if (text) row.pending = std::move(text);
        });
    }
    // Kept for the next frame, where it decides the highlight and whether the buffer is reloaded.
    state.focused = ImGui::IsItemFocused();
    if (state.focused || ImGui::IsItemHovered()) {
        layer.status_text = options.help;
        if (!options.note.empty()) layer.status_text += "\n" + options.note;
    }
    // The value changes when the edit ends, not at each keystroke.
    if (ImGui::IsItemDeactivatedAfterEdit() && !options.disabled) {
        std::string text = kept_characters(state.buffer, filter);
        if (allow_empty || !text.empty()) {
            value = std::move(text);
            changed = true;
        }
    }
    // Placing the field moved the cursor, so it is set to the row's lower edge; the empty item
    // makes ImGui count that height.
    ImGui::SetCursorScreenPos(ImVec2(min.x, max.y));
    ImGui::Dummy(ImVec2(0, 0));
    return changed;
}

bool server_filter(uint32_t c) { return c >= 33 && c <= 126; }

bool address_filter(uint32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
           c == ':' || c == '[' || c == ']';
}

std::string folder_url(std::string_view folder) {
    std::string url = "file://";
    if (folder.empty() || (folder[0] != '/' && folder[0] != '\\')) url += '/';
    for (const char ch : folder) {
        // Unsigned, so that a byte above 127 prints as two hex digits: "é" gives "%C3%A9".
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            url += '/';
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '.' || c == '/' || c == ':' || c == '_' || c == '~') {
            url += ch;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            url += hex;
        }
    }
    return url;
}

namespace {
bool (*url_opener)(const char* url) = nullptr;
}  // namespace

void set_url_opener_for_tests(bool (*opener)(const char* url)) { url_opener = opener; }

void open_folder(const std::string& folder) {
    // A file URL has no relative form: a relative data folder is named from the working folder.
    std::error_code ignored;
    // With an error code, a failure yields an empty path instead of an exception, and the folder
    // is then used as given.
    const std::filesystem::path absolute = std::filesystem::absolute(install::path_from_utf8(folder), ignored);
    const std::string url = folder_url(absolute.empty() ? folder : install::path_to_utf8(absolute));
    if (!(url_opener ? url_opener(url.c_str()) : SDL_OpenURL(url.c_str())))
        std::cout << "[menu] cannot open " << folder << ": " << SDL_GetError() << std::endl;
}

}  // namespace halvard::ui
