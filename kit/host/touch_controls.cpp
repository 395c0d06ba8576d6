/*
 * Turns finger events into PSP button bits, a stick deflection and camera movement. A layout has
 * to be in place first, since hit tests, the split line and the stick's travel all come from it. A
 * finger gets its role when it lands and keeps it until it lifts; moves are interpreted by that
 * role. Buttons and stick are computed from the current finger state on request, while camera drag
 * and menu taps are stored until they are taken, so a short touch between two polls still counts.
 */
#include "kit/host/touch_controls.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace halvard::input::touch {
namespace {

float distance(Point a, Point b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

float length(Point p) {
    return std::hypot(p.x, p.y);
}

Point centre(const Circle& c) {
    return {c.x, c.y};
}

bool is_face(uint8_t control) {
    // Relies on the four face buttons being the first values of Control.
    return control <= static_cast<uint8_t>(Control::square);
}

}  // namespace

bool Circle::contains(Point p, float scale) const {
    return distance(centre(*this), p) <= radius * scale;
}

Layout make_layout(float W, float H, Insets insets, float scale, bool dpad) {
    const float xr = W - insets.right;
    const float yb = H - insets.bottom;
    // The unit for all sizes. At 1600 x 900 and scale 1 both candidates are 900; at 900 x 1600 the
    // width decides and S is about 506.
    const float S = std::min(W * 9.0f / 16.0f, H) * std::clamp(scale, 0.5f, 2.0f);
    const float r = 0.075f * S;
    // Neighbouring face buttons end up 1.45 x 1.414 = 2.05 r apart, so circles of radius r just
    // clear each other.
    const float d = 1.45f * r;

    Layout layout;
    auto set = [&](Control control, float x, float y, float radius) {
        layout.circles[static_cast<int>(control)] = {x, y, radius};
    };
    // The rightmost button's edge falls at xr - 0.6 r, inside the inset; the lowest one keeps 0.5
    // r from yb.
    const float fx = xr - d - 1.6f * r;
    const float fy = yb - d - 1.5f * r;
    set(Control::triangle, fx, fy - d, r);
    set(Control::circle, fx + d, fy, r);
    set(Control::cross, fx, fy + d, r);
    set(Control::square, fx - d, fy, r);

    const float rs = 1.05f * r;
    set(Control::l, insets.left + 1.6f * rs, insets.top + 1.4f * rs, rs);
    set(Control::r, xr - 1.6f * rs, insets.top + 1.4f * rs, rs);

    const float rm = 0.55f * r;
    const float small_y = insets.top + 1.6f * rm;
    const float cx = (insets.left + xr) / 2.0f;
    set(Control::start, cx + 3.0f * rm, small_y, rm);
    set(Control::select, cx - 3.0f * rm, small_y, rm);
    set(Control::menu, cx, small_y, rm);

    // The second value keeps this area clear of L: L ends 2.4 rs below the top inset, and the
    // d-pad's touch radius of 1.15 x 2.3 r = 2.645 r fits within the further 2.7 r.
    layout.stick_centre = {insets.left + 2.8f * r,
                           std::max(insets.top + 0.47f * (yb - insets.top), insets.top + 2.4f * rs + 2.7f * r)};
    layout.dpad_radius = 2.3f * r;
    layout.stick_travel = 0.13f * S;
    layout.split_x = insets.left + 0.45f * (xr - insets.left);
    layout.width = W;
    layout.height = H;
    layout.dpad = dpad;
    return layout;
}

uint16_t psp_button(Control control) {
    switch (control) {
    case Control::triangle: return 0x1000;
    case Control::circle: return 0x2000;
    case Control::cross: return 0x4000;
    case Control::square: return 0x8000;
    case Control::l: return 0x100;
    case Control::r: return 0x200;
    case Control::start: return 0x8;
    case Control::select: return 0x1;
    default: return 0;
    }
}

uint16_t dpad_buttons(Point offset, float radius) {
    // The middle fifth of the radius presses nothing, as the direction there is too uncertain.
    if (radius <= 0.0f || length(offset) < 0.2f * radius) return 0;
    constexpr float pi = std::numbers::pi_v<float>;
    float a = std::atan2(-offset.y, offset.x);  // up is positive
    if (a < 0.0f) a += 2.0f * pi;
    // Adding 0.5 centres each 45-degree sector on its direction. Straight up is 90 degrees: 2 +
    // 0.5 floors to 2, bit 0x10. 350 degrees gives 8, which the remainder wraps to 0, right.
    const int sector = static_cast<int>(std::floor(a / (pi / 4.0f) + 0.5f)) % 8;
    // Counter-clockwise from right; each odd entry joins its two neighbours, such as 0x30 = 0x20 |
    // 0x10.
    constexpr uint16_t bits[8] = {0x20, 0x30, 0x10, 0x90, 0x80, 0xC0, 0x40, 0x60};
    return bits[sector];
}

Point stick_deflection(Point offset, float radius, float dead) {
    const float magnitude = length(offset);
    if (radius <= 0.0f || magnitude <= radius * dead) return {};
    // Rescaled so that output starts at 0 on the edge of the dead part instead of jumping: radius
    // 100, dead 0.12 and magnitude 56 give 0.44 / 0.88 = 0.5.
    const float amount = std::min((magnitude / radius - dead) / (1.0f - dead), 1.0f);
    return {offset.x / magnitude * amount, offset.y / magnitude * amount};
}

std::optional<Control> Controls::control_at(Point p, bool face_only) const {
    const int last = face_only ? static_cast<int>(Control::square) : static_cast<int>(Control::menu);
    std::optional<Control> best;
    float best_ratio = 0.0f;
    for (int i = 0; i <= last; ++i) {
        const Circle& c = layout.circles[i];
        if (!c.contains(p, 1.2f)) continue;
        // Hit areas overlap at 1.2 x radius; dividing by the radius compares small and large
        // buttons fairly.
        const float ratio = distance(centre(c), p) / c.radius;
        if (!best || ratio < best_ratio) {  // strictly smaller: the lower number wins ties
            best = static_cast<Control>(i);
            best_ratio = ratio;
        }
    }
    return best;
}

Controls::Finger* Controls::find(uint64_t id) {
    for (Finger& finger : fingers) {
        if (finger.active && finger.id == id) return &finger;
    }
    return nullptr;
}

void Controls::finger_down(uint64_t id, Point p) {
    // A repeated down for a live id first ends the old touch, so an id never holds two slots.
    if (find(id)) finger_up(id);
    Finger* finger = nullptr;
    for (Finger& candidate : fingers) {
        if (!candidate.active) {
            finger = &candidate;
            break;
        }
    }
    if (!finger) return;  // all ten in use
    *finger = {id, true, idle, static_cast<uint8_t>(Control::none), false, p};

    // The menu wins only when it is strictly nearer than the best other
    // control, which is what the lower-number rule gives over all nine.
    if (std::optional<Control> hit = control_at(p, false)) {
        finger->kind = control_finger;
        finger->control = static_cast<uint8_t>(*hit);
        finger->pressed = true;
        // Latched on touch, not on release, and kept after the finger lifts until take_menu reads
        // it.
        if (*hit == Control::menu) menu_tap = true;
        return;
    }
    if (layout.dpad && distance(p, layout.stick_centre) <= 1.15f * layout.dpad_radius) {
        finger->kind = dpad_finger;
        return;
    }
    if (p.x < layout.split_x) {
        // A further finger here while the stick is taken stays idle; it uses a slot but has no
        // effect.
        if (!stick_active) {
            finger->kind = stick_finger;
            stick_active = true;
            stick_origin = stick_position = p;
        }
    } else {
        finger->kind = camera_finger;
    }
}

void Controls::finger_move(uint64_t id, Point p) {
    Finger* finger = find(id);
    if (!finger) return;
    switch (finger->kind) {
    case camera_finger:
        // Adds only the step since the last event, which is why position is updated after the
        // switch.
        camera_drag.x += p.x - finger->position.x;
        camera_drag.y += p.y - finger->position.y;
        break;
    case control_finger:
        if (is_face(finger->control)) {
            // Sliding between face buttons switches the button.
            if (std::optional<Control> hit = control_at(p, true)) {
                finger->control = static_cast<uint8_t>(*hit);
                finger->pressed = true;
            } else {
                // The finger keeps its role, so sliding back onto a face button presses again.
                finger->pressed = false;
            }
        } else if (finger->control < control_count) {
            // Wider than the 1.2 needed to press, so a thumb that drifts a little does not let go.
            finger->pressed = layout.circles[finger->control].contains(p, 1.6f);
        }
        break;
    case stick_finger: {
        stick_position = p;
        const float reach = distance(stick_origin, p);
        if (reach > layout.stick_travel) {
            // Drag the origin along so that reversing responds at once.
            const float keep = layout.stick_travel / reach;
            // With a travel of 100 and a reach of 150, keep is 2/3 and the origin lands 100 from
            // the finger on the same line.
            stick_origin = {p.x - (p.x - stick_origin.x) * keep, p.y - (p.y - stick_origin.y) * keep};
        }
        break;
    }
    default:
        break;
    }
    finger->position = p;
}

void Controls::finger_up(uint64_t id) {
    Finger* finger = find(id);
    if (!finger) return;
    // Only the finger that owns the stick may reset it; others can lift while it is held.
    if (finger->kind == stick_finger) {
        stick_active = false;
        stick_origin = {};
        stick_position = {};
    }
    *finger = Finger{};
}

void Controls::release_all() {
    fingers = {};
    stick_active = false;
    stick_origin = {};
    stick_position = {};
    camera_drag = {};
    menu_tap = false;
}

uint16_t Controls::buttons() const {
    uint16_t bits = 0;
    for (const Finger& finger : fingers) {
        if (!finger.active) continue;
        // A held menu button adds no bits, since psp_button returns 0 for it.
        if (finger.kind == control_finger && finger.pressed) bits |= psp_button(static_cast<Control>(finger.control));
        if (finger.kind == dpad_finger) bits |= dpad_held_by(finger);
    }
    return bits;
}

uint16_t Controls::dpad_held_by(const Finger& finger) const {
    // The radius only sets the dead middle, so a finger that slides outside the d-pad keeps
    // steering.
    return dpad_buttons({finger.position.x - layout.stick_centre.x, finger.position.y - layout.stick_centre.y},
                        layout.dpad_radius);
}

uint16_t Controls::dpad_held() const {
    uint16_t bits = 0;
    for (const Finger& finger : fingers) {
        if (finger.active && finger.kind == dpad_finger) bits |= dpad_held_by(finger);
    }
    return bits;
}

bool Controls::held(Control control) const {
    for (const Finger& finger : fingers) {
        if (finger.active && finger.kind == control_finger && finger.pressed &&
            finger.control == static_cast<uint8_t>(control))
            return true;
    }
    return false;
}

bool Controls::any_finger() const {
    for (const Finger& finger : fingers) {
        if (finger.active) return true;
    }
    return false;
}

Point Controls::stick() const {
    if (!stick_active) return {};
    // The travel serves as the radius, so deflection reaches 1 just where finger_move starts
    // dragging the origin.
    return stick_deflection({stick_position.x - stick_origin.x, stick_position.y - stick_origin.y},
                            layout.stick_travel, 0.12f);
}

Point Controls::take_camera_drag() {
    Point drag = camera_drag;
    camera_drag = {};
    return drag;
}

bool Controls::take_menu() {
    bool tap = menu_tap;
    menu_tap = false;
    return tap;
}

}  // namespace halvard::input::touch
