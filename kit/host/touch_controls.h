#pragma once
// The on-screen touch pad: four face buttons, L and R, START, SELECT and a
// menu button, a floating analog stick or a fixed d-pad on the left and a
// camera drag area on the right. Positions are window coordinates (y grows
// downwards); the window's owner feeds finger events and lays it out.

#include <array>
#include <cstdint>
#include <optional>

namespace halvard::input::touch {

struct Point {
    float x = 0.0f;
    float y = 0.0f;
};

// Margins to keep free at the window's edges.
struct Insets {
    float left = 0.0f;
    float top = 0.0f;
    float right = 0.0f;
    float bottom = 0.0f;
};

struct Circle {
    float x = 0.0f;
    float y = 0.0f;
    float radius = 0.0f;
    // The distance from the centre to p is at most radius x scale.
    bool contains(Point p, float scale) const;
};

enum class Control : uint8_t { triangle, circle, cross, square, l, r, start, select, menu, none };
inline constexpr int control_count = 9;

struct Layout {
    std::array<Circle, control_count> circles{};  // in Control order
    bool dpad = false;       // the left side is a d-pad instead of a floating stick
    Point stick_centre;      // the d-pad's centre
    float dpad_radius = 0.0f;
    float stick_travel = 0.0f;  // how far the stick's knob moves from its origin
    float split_x = 0.0f;    // left of it: the stick; right of it: the camera
    float width = 0.0f;
    float height = 0.0f;
};

Layout make_layout(float width, float height, Insets insets, float scale, bool dpad);
// PSP bits of a control; 0 for the menu and anything above SELECT.
uint16_t psp_button(Control control);
// The d-pad bits for a point relative to the d-pad's centre.
uint16_t dpad_buttons(Point offset, float radius);
// Zero inside the dead part; else the direction scaled by the travel beyond it, at most 1.
Point stick_deflection(Point offset, float radius, float dead);

struct Controls {
    enum Kind : uint8_t { idle = 0, stick_finger = 1, control_finger = 2, camera_finger = 3, dpad_finger = 4 };

    struct Finger {
        uint64_t id = 0;
        bool active = false;
        uint8_t kind = idle;
        uint8_t control = 0;  // a Control; none on no control
        bool pressed = false;
        Point position;
    };

    Layout layout;
    std::array<Finger, 10> fingers{};
    bool stick_active = false;
    Point stick_origin;
    Point stick_position;
    Point camera_drag;  // accumulated since the last take
    bool menu_tap = false;

    // The control a point hits (within 1.2 x radius, the smallest distance /
    // radius, the lower number on ties): the face buttons only, or all nine.
    std::optional<Control> control_at(Point p, bool face_only) const;
    Finger* find(uint64_t id);
    void finger_down(uint64_t id, Point p);
    void finger_move(uint64_t id, Point p);
    void finger_up(uint64_t id);
    // Clears every finger, the stick, the camera drag and the menu tap; keeps the layout.
    void release_all();

    uint16_t buttons() const;
    uint16_t dpad_held_by(const Finger& finger) const;
    uint16_t dpad_held() const;
    bool held(Control control) const;
    bool any_finger() const;
    // The stick's deflection, each component -1..1, y positive downwards.
    Point stick() const;
    Point take_camera_drag();
    bool take_menu();
};

}  // namespace halvard::input::touch
