// deps: halvard_ui
// Fuzzed sequences of SDL events of every type and interface frames through the layer on a
// window without a renderer: nothing may crash, and the layer's mode changes only through
// set_interactive.

#include "kit/ui/layer.h"
#include "kit/ui/widgets.h"

#include <SDL3/SDL.h>
#include <imgui.h>

#include "fuzz_ui_shell.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using fuzz::FuzzShell;

// Every SDL event type the library defines lies below 0x2100, then the user events.
const std::vector<uint32_t>& event_types() {
    static const std::vector<uint32_t> types = [] {
        std::vector<uint32_t> all;
        for (uint32_t t = 0; t < 0x2100; ++t) all.push_back(t);
        for (uint32_t t = SDL_EVENT_USER; t < SDL_EVENT_USER + 4; ++t) all.push_back(t);
        return all;
    }();
    return types;
}

FuzzShell& shell() { return fuzz::open_ui_shell("ui_events", 640, 400); }

// A field of enum type is given one of its values, count of them from `first`, from the bytes
// it holds: they are read as a number, never as the enum (an arbitrary value there is
// undefined behaviour of its own).
template <typename Enum>
void enum_value(Enum& field, int first, uint32_t count) {
    std::underlying_type_t<Enum> raw;
    std::memcpy(&raw, &field, sizeof raw);
    field = static_cast<Enum>(first + static_cast<int>(static_cast<uint32_t>(raw) % count));
}

// What SDL itself guarantees of a record: its flags are true or false, its enum fields hold
// values of their enum, and the types whose records carry pointers are given a kept text or
// nothing.
void make_valid(SDL_Event& event, const std::string& text) {
    const auto flag = [](bool& b) {
        uint8_t raw;
        std::memcpy(&raw, &b, 1);
        b = (raw & 1) != 0;
    };
    switch (event.type) {
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP:
        enum_value(event.key.scancode, 0, SDL_SCANCODE_COUNT);
        flag(event.key.down);
        flag(event.key.repeat);
        break;
    case SDL_EVENT_MOUSE_WHEEL: enum_value(event.wheel.direction, SDL_MOUSEWHEEL_NORMAL, 2); break;
    case SDL_EVENT_JOYSTICK_BATTERY_UPDATED:
        enum_value(event.jbattery.state, SDL_POWERSTATE_ERROR, SDL_POWERSTATE_CHARGED - SDL_POWERSTATE_ERROR + 1);
        break;
    case SDL_EVENT_PEN_AXIS: enum_value(event.paxis.axis, 0, SDL_PEN_AXIS_COUNT); break;
    case SDL_EVENT_TEXT_EDITING_CANDIDATES: flag(event.edit_candidates.horizontal); break;
    case SDL_EVENT_AUDIO_DEVICE_ADDED:
    case SDL_EVENT_AUDIO_DEVICE_REMOVED:
    case SDL_EVENT_AUDIO_DEVICE_FORMAT_CHANGED: flag(event.adevice.recording); break;
    case SDL_EVENT_CLIPBOARD_UPDATE: flag(event.clipboard.owner); break;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP: flag(event.button.down); break;
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
    case SDL_EVENT_GAMEPAD_BUTTON_UP: flag(event.gbutton.down); break;
    case SDL_EVENT_JOYSTICK_BUTTON_DOWN:
    case SDL_EVENT_JOYSTICK_BUTTON_UP: flag(event.jbutton.down); break;
    case SDL_EVENT_PEN_DOWN:
    case SDL_EVENT_PEN_UP: flag(event.ptouch.eraser); flag(event.ptouch.down); break;
    case SDL_EVENT_PEN_BUTTON_DOWN:
    case SDL_EVENT_PEN_BUTTON_UP: flag(event.pbutton.down); break;
    case SDL_EVENT_GAMEPAD_TOUCHPAD_DOWN:
    case SDL_EVENT_GAMEPAD_TOUCHPAD_MOTION:
    case SDL_EVENT_GAMEPAD_TOUCHPAD_UP: break;
    default: break;
    }
    switch (event.type) {
    case SDL_EVENT_DROP_FILE:
    case SDL_EVENT_DROP_TEXT:
    case SDL_EVENT_DROP_BEGIN:
    case SDL_EVENT_DROP_COMPLETE:
    case SDL_EVENT_DROP_POSITION:
        event.drop.data = (event.drop.x > 0.0f) ? text.c_str() : nullptr;
        event.drop.source = nullptr;
        break;
    case SDL_EVENT_TEXT_INPUT: event.text.text = text.c_str(); break;
    case SDL_EVENT_TEXT_EDITING: event.edit.text = text.c_str(); break;
    case SDL_EVENT_TEXT_EDITING_CANDIDATES:
        event.edit_candidates.candidates = nullptr;
        event.edit_candidates.num_candidates = 0;
        break;
    case SDL_EVENT_CLIPBOARD_UPDATE:
        event.clipboard.mime_types = nullptr;
        event.clipboard.num_mime_types = 0;
        break;
    default:
        if (event.type >= SDL_EVENT_USER) {
            event.user.data1 = nullptr;
            event.user.data2 = nullptr;
        }
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzShell& s = shell();
    halvard::ui::Layer& layer = halvard::ui::Layer::get();
    layer.set_interactive(false);
    static int64_t now = 0;
    halvard::ui::layer_clock().now_ns = [] { return now; };
    bool in_frame = false;
    size_t at = 0;
    std::vector<std::string> texts;
    texts.reserve(size);
    while (at < size) {
        const uint8_t op = data[at++];
        const bool before = layer.interactive;
        switch (op % 8) {
        case 0:
        case 1:
        case 2:
        case 3: {
            if (at + 2 > size) {
                at = size;
                break;
            }
            const auto& types = event_types();
            SDL_Event event;
            std::memset(&event, 0, sizeof event);
            const size_t take = std::min(sizeof event, size - at);
            std::memcpy(&event, data + at, take);
            event.type = types[(data[at] | (data[at + 1] << 8)) % types.size()];
            at += std::min<size_t>(take, 24);
            texts.emplace_back(reinterpret_cast<const char*>(data + at), std::min<size_t>(size - at, 300));
            make_valid(event, texts.back());
            layer.handle_event(event);
            if (layer.interactive != before) std::abort();
            break;
        }
        case 4:
            if (!in_frame) {
                layer.begin_frame();
                halvard::ui::begin_panel("##fuzz", "Fuzz", "", false);
                halvard::ui::begin_content();
                halvard::ui::button_row("Row", {}, halvard::ui::colour::text);
                in_frame = true;
            }
            break;
        case 5:
            if (in_frame) {
                halvard::ui::begin_footer();
                halvard::ui::end_panel();
                layer.end_frame();
                in_frame = false;
            }
            break;
        case 6:
            layer.set_interactive((op & 0x80) != 0);
            if (layer.interactive != ((op & 0x80) != 0)) std::abort();
            break;
        case 7:
            now += static_cast<int64_t>(op) * 1'000'000;
            layer.take_back();
            layer.take_menu_toggle();
            layer.take_dropped_file();
            if ((op & 0x40) != 0) layer.begin_binding_capture();
            layer.take_captured_binding();
            if (layer.interactive != before) std::abort();
            break;
        }
    }
    if (in_frame) {
        halvard::ui::begin_footer();
        halvard::ui::end_panel();
        layer.end_frame();
    }
    (void)s;
    return 0;
}
