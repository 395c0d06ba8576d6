/*
 * Draws the touch controls into a Dear ImGui draw list from the layout and the held state in
 * Controls, without reading input or changing that state. The short overload picks the background
 * list and calls the full one, which draws the round buttons and then either the d-pad or the
 * stick. Sizes follow each control's own radius, with outlines kept at 1.5 or thicker so small
 * layouts stay readable. Colours go through shade(), where the overall opacity is multiplied into
 * the alpha.
 */
#include "kit/ui/touch_overlay.h"

#include "kit/host/touch_controls.h"

#include <imgui.h>

#include <algorithm>

namespace halvard::ui {
namespace {

// Puts the alpha into the top byte and drops whatever rgb had there. The cast truncates: 0.3 gives
// 76, so black at 0.3 is 0x4C000000. The clamp keeps the product within one byte.
uint32_t shade(uint32_t rgb, float alpha) {
    const auto a = static_cast<uint32_t>(std::clamp(alpha, 0.0f, 1.0f) * 255.0f);
    return (a << 24) | (rgb & 0x00FFFFFF);
}

// Packed as Dear ImGui stores them (red in the low byte).
constexpr uint32_t black = 0x000000;
constexpr uint32_t white = 0xFFFFFF;
// Takes the channels in reading order and stores red lowest: rgb(0x40, 0xE0, 0xB0) is 0xB0E040.
constexpr uint32_t rgb(uint32_t r8, uint32_t g8, uint32_t b8) { return r8 | (g8 << 8) | (b8 << 16); }

void draw_dpad(ImDrawList* list, const input::touch::Controls& controls, float o) {
    const input::touch::Point c = controls.layout.stick_centre;
    const float m = controls.layout.dpad_radius;
    // Half an arm's width; k is the outline's thickness and q the corner radius. A dpad_radius of
    // 100 gives w = 31, k = 3.5 and q = 7.75.
    const float w = 0.31f * m;
    const float k = std::max(0.035f * m, 1.5f);
    const float q = 0.25f * w;
    // The centre square is filled once and the arms begin at its edge, so the translucent fills do
    // not overlap and darken the middle.
    list->AddRectFilled(ImVec2(c.x - w, c.y - w), ImVec2(c.x + w, c.y + w), shade(black, 0.3f * o));
    const uint16_t held = controls.dpad_held();
    struct Arm {
        uint16_t bit;
        float dx;
        float dy;
    };
    // Each arm pairs its bit in held with a direction. Screen y grows downwards, so dy = -1 is the
    // upper arm.
    for (const Arm arm : {Arm{0x0010, 0, -1}, Arm{0x0020, 1, 0}, Arm{0x0040, 0, 1}, Arm{0x0080, -1, 0}}) {
        const bool on = (held & arm.bit) != 0;
        // Across: +-w; along: w..m.
        const float ax = arm.dx != 0 ? 0.0f : 1.0f;
        const float ay = arm.dy != 0 ? 0.0f : 1.0f;
        // Opposite corners of the arm. For the upper one around (0, 0) with m = 100, p1 is (-31,
        // -31) and p2 is (31, -100). The upper and left arms come out reversed on one axis, so the
        // corners are sorted below into the minimum and maximum that the rectangle calls take.
        const ImVec2 p1(c.x + arm.dx * w - ax * w, c.y + arm.dy * w - ay * w);
        const ImVec2 p2(c.x + arm.dx * m + ax * w, c.y + arm.dy * m + ay * w);
        const ImVec2 a(std::min(p1.x, p2.x), std::min(p1.y, p2.y));
        const ImVec2 b(std::max(p1.x, p2.x), std::max(p1.y, p2.y));
        list->AddRectFilled(a, b, shade(black, (on ? 0.55f : 0.3f) * o), q);
        if (on) list->AddRectFilled(a, b, shade(white, 0.8f * o), q);
        // Drawn k further out than the white line that follows, leaving a dark rim that keeps the
        // line visible on a bright picture.
        list->AddRect(ImVec2(a.x - k, a.y - k), ImVec2(b.x + k, b.y + k), shade(black, 0.6f * o), q, 0, k);
        const uint32_t line = shade(white, (on ? 1.0f : 0.8f) * o);
        list->AddRect(a, b, line, q, 0, k);
        const float e = 0.55f * w;
        const float f = 0.66f * m;
        // The arrow points outwards, e long and 2e wide at its base. With m = 100 the tip lies
        // 76.23 from the centre and the base 59.18; ax and ay spread the base across the arm.
        const ImVec2 tip(c.x + arm.dx * (f + 0.6f * e), c.y + arm.dy * (f + 0.6f * e));
        const ImVec2 base(c.x + arm.dx * (f - 0.4f * e), c.y + arm.dy * (f - 0.4f * e));
        list->AddTriangleFilled(tip, ImVec2(base.x + ax * e, base.y + ay * e), ImVec2(base.x - ax * e, base.y - ay * e),
                                line);
    }
}

}  // namespace

void draw_touch_controls(const input::touch::Controls& controls, float opacity) {
    draw_touch_controls(ImGui::GetBackgroundDrawList(), controls, opacity);
}

void draw_touch_controls(ImDrawList* list, const input::touch::Controls& controls, float opacity) {
    // The floor of 0.1 keeps the controls faintly visible even at an opacity of 0.
    const float o = std::clamp(opacity, 0.1f, 1.0f);
    static const uint32_t symbols[4] = {rgb(0x40, 0xE0, 0xB0), rgb(0xF0, 0x60, 0x70), rgb(0x80, 0xA0, 0xFF),
                                        rgb(0xE8, 0x90, 0xD0)};
    static const char* const labels[4] = {"L", "R", "START", "SELECT"};
    // The index selects the circle, the Control value and the symbol or label alike, so their
    // orders must agree.
    for (int i = 0; i < input::touch::control_count; ++i) {
        const input::touch::Circle& circle = controls.layout.circles[static_cast<size_t>(i)];
        const ImVec2 c(circle.x, circle.y);
        const float r = circle.radius;
        const float t = std::max(0.08f * r, 1.5f);
        const bool held = controls.held(static_cast<input::touch::Control>(i));
        list->AddCircleFilled(c, r, shade(black, (held ? 0.55f : 0.3f) * o));
        list->AddCircle(c, r + t, shade(black, 0.6f * o), 0, t);
        list->AddCircle(c, r, shade(white, (held ? 1.0f : 0.8f) * o), 0, t);
        if (held) list->AddCircleFilled(c, 0.92f * r, shade(white, 0.35f * o));
        const float a = 0.42f * r;
        const float lt = 1.3f * t;
        const uint32_t mark = i < 4 ? shade(symbols[i], o) : shade(white, o);
        switch (i) {
        case 0:
            list->AddTriangle(ImVec2(c.x, c.y - a), ImVec2(c.x + 0.95f * a, c.y + 0.65f * a),
                              ImVec2(c.x - 0.95f * a, c.y + 0.65f * a), mark, lt);
            break;
        case 1: list->AddCircle(c, 0.9f * a, mark, 0, lt); break;
        case 2:
            list->AddLine(ImVec2(c.x - 0.8f * a, c.y - 0.8f * a), ImVec2(c.x + 0.8f * a, c.y + 0.8f * a), mark, lt);
            list->AddLine(ImVec2(c.x + 0.8f * a, c.y - 0.8f * a), ImVec2(c.x - 0.8f * a, c.y + 0.8f * a), mark, lt);
            break;
        case 3:
            list->AddRect(ImVec2(c.x - 0.75f * a, c.y - 0.75f * a), ImVec2(c.x + 0.75f * a, c.y + 0.75f * a), mark,
                          0.0f, 0, lt);
            break;
        case 8:
            for (float dy : {-0.6f * a, 0.0f, 0.6f * a})
                list->AddLine(ImVec2(c.x - 0.9f * a, c.y + dy), ImVec2(c.x + 0.9f * a, c.y + dy), mark, lt);
            break;
        default: {
            // Only indices 4 to 7 have a label here. Any other index needs a case of its own
            // above, as 8 has.
            const char* label = labels[i - 4];
            // A single letter gets the larger size and a word the smaller one: at a radius of 50,
            // "L" is 45 high and "START" 21. The measured extent then centres either.
            const float size = (label[1] == 0 ? 0.9f : 0.42f) * r;
            ImFont* font = ImGui::GetFont();
            const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, label);
            list->AddText(font, size, ImVec2(c.x - extent.x * 0.5f, c.y - extent.y * 0.5f), mark, label);
            break;
        }
        }
    }
    // The d-pad takes the stick's place when the layout has one. With neither a d-pad nor a
    // positive stick travel, nothing more is drawn.
    if (controls.layout.dpad) {
        draw_dpad(list, controls, o);
    } else if (controls.layout.stick_travel > 0.0f) {
        // While the stick is in use, its ring is drawn around stick_origin and not at its resting
        // place in the layout.
        const input::touch::Point centre = controls.stick_active ? controls.stick_origin : controls.layout.stick_centre;
        const ImVec2 c(centre.x, centre.y);
        const float radius = controls.layout.stick_travel;
        list->AddCircleFilled(c, radius, shade(black, 0.3f * o));
        list->AddCircle(c, radius, shade(white, 0.7f * o), 0, std::max(0.04f * radius, 1.5f));
        const input::touch::Point s = controls.stick();
        // The stick's value is scaled by the ring's radius: 0.5 to the right at a radius of 80
        // moves the knob 40, and the knob's own radius is 36.
        list->AddCircleFilled(ImVec2(c.x + s.x * radius, c.y + s.y * radius), 0.45f * radius, shade(white, 0.6f * o));
    }
}

}  // namespace halvard::ui
