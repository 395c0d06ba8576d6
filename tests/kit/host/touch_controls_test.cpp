/*
 * Checks where the touch controls lie in a window and how fingers on them become button bits,
 * stick values, camera drag and a menu tap. The layout tests compare the result of make_layout
 * with worked positions. The others drive a Controls object through finger_down, finger_move and
 * finger_up under chosen ids and read its state back. A Controls keeps its fingers, stick and
 * untaken drag from one step to the next, so the order of calls within a test matters. Fixed touch
 * points such as {200, 400} and {900, 300} count on the split at x 576.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kit/host/touch_controls.h"

namespace {

using namespace halvard::input::touch;

// The reference points into the layout passed in, so with a temporary layout it must be read
// within the same expression.
const Circle& circle_of(const Layout& layout, Control control) {
    return layout.circles[static_cast<int>(control)];
}

// Without insets and at scale 1, so the positions worked out in At1280By720 hold for these
// controls too.
Controls laid_out(bool dpad) {
    Controls controls;
    controls.layout = make_layout(1280, 720, {}, 1.0f, dpad);
    return controls;
}

Point centre_of(const Controls& controls, Control control) {
    const Circle& c = circle_of(controls.layout, control);
    return {c.x, c.y};
}

TEST(TouchLayout, At1280By720) {
    // Sizes follow the height of 720 here: the face radius is 0.075 * 720 = 54. Circle and square
    // lie 78.3 to either side of x 1115.3, triangle and cross 78.3 above and below y 560.7.
    const Layout layout = make_layout(1280, 720, {}, 1.0f, false);
    struct Case {
        Control control;
        float x;
        float y;
        float radius;
    } cases[] = {
        {Control::triangle, 1115.3f, 482.4f, 54}, {Control::circle, 1193.6f, 560.7f, 54},
        {Control::cross, 1115.3f, 639.0f, 54},    {Control::square, 1037.0f, 560.7f, 54},
        {Control::l, 90.72f, 79.38f, 56.7f},      {Control::r, 1189.28f, 79.38f, 56.7f},
        {Control::select, 550.9f, 47.52f, 29.7f}, {Control::menu, 640.0f, 47.52f, 29.7f},
        {Control::start, 729.1f, 47.52f, 29.7f},
    };
    for (const auto& c : cases) {
        const Circle& got = circle_of(layout, c.control);
        EXPECT_NEAR(got.x, c.x, 1e-3) << static_cast<int>(c.control);
        EXPECT_NEAR(got.y, c.y, 1e-3) << static_cast<int>(c.control);
        EXPECT_NEAR(got.radius, c.radius, 1e-3) << static_cast<int>(c.control);
    }
    EXPECT_NEAR(layout.stick_centre.x, 151.2f, 1e-3);
    EXPECT_NEAR(layout.stick_centre.y, 338.4f, 1e-3);
    EXPECT_NEAR(layout.dpad_radius, 124.2f, 1e-3);
    EXPECT_NEAR(layout.stick_travel, 93.6f, 1e-3);
    // The split lies at 45% of the width: 0.45 * 1280 = 576.
    EXPECT_NEAR(layout.split_x, 576.0f, 1e-3);
    EXPECT_EQ(layout.width, 1280.0f);
    EXPECT_EQ(layout.height, 720.0f);

    // Insets move the clusters inwards.
    const Layout inset = make_layout(1280, 720, {100, 20, 50, 10}, 1.0f, true);
    EXPECT_TRUE(inset.dpad);
    // The insets are given as left, top, right, bottom. The face buttons shift by the right 50 and
    // the bottom 10, L by the left 100 and the top 20. The distances to the edges do not shrink,
    // so sizes still come from the whole window.
    EXPECT_NEAR(circle_of(inset, Control::circle).x, 1193.6f - 50, 1e-3);
    EXPECT_NEAR(circle_of(inset, Control::circle).y, 560.7f - 10, 1e-3);
    EXPECT_NEAR(circle_of(inset, Control::l).x, 190.72f, 1e-3);
    EXPECT_NEAR(circle_of(inset, Control::l).y, 99.38f, 1e-3);
    // The share is taken of the width between the insets, 1280 - 100 - 50 = 1130, and counted from
    // the left one: 100 + 508.5 = 608.5.
    EXPECT_NEAR(inset.split_x, 100 + 0.45f * 1130, 1e-3);
}

TEST(TouchLayout, ScaleIsClampedToHalfAndDouble) {
    // Returns the radius by value, since the layout it is read from is gone after the statement.
    auto radius = [](float scale) { return circle_of(make_layout(1280, 720, {}, scale, false), Control::cross).radius; };
    EXPECT_FLOAT_EQ(radius(3.0f), radius(2.0f));
    EXPECT_FLOAT_EQ(radius(0.1f), radius(0.5f));
    EXPECT_FLOAT_EQ(radius(2.0f), 108.0f);
    // A tall window takes its size from the width.
    EXPECT_FLOAT_EQ(circle_of(make_layout(720, 1280, {}, 1.0f, false), Control::cross).radius, 0.075f * 405.0f);
}

TEST(TouchControls, HitTestPrefersTheNearestAndTheLowerNumberOnTies) {
    Controls controls;
    controls.layout.circles[static_cast<int>(Control::circle)] = {10, 0, 10};
    controls.layout.circles[static_cast<int>(Control::cross)] = {0, 10, 10};
    controls.layout.split_x = -1000;
    // The point is the same distance from both centres, the root of 50 or about 7.07, so only the
    // order of the controls can decide.
    EXPECT_EQ(controls.control_at({5, 5}, false), Control::circle);
    controls.finger_down(1, {5, 5});
    EXPECT_TRUE(controls.held(Control::circle));
    EXPECT_EQ(controls.buttons(), 0x2000);

    const Controls real = laid_out(false);
    const Point cross = centre_of(real, Control::cross);
    EXPECT_EQ(real.control_at({cross.x + 1, cross.y}, false), Control::cross);
    // A control is hit up to 1.2 times its radius, here 64.8. At 1.19 radii the finger is 64.26
    // from cross and about 79.5 from circle, out of circle's reach; 1.21 radii, or 65.34, misses.
    EXPECT_EQ(real.control_at({cross.x + 54 * 1.19f, cross.y + 0.0f}, false), Control::cross);
    EXPECT_FALSE(real.control_at({cross.x, cross.y + 54 * 1.21f}, false));
    const Point menu = centre_of(real, Control::menu);
    EXPECT_EQ(real.control_at(menu, false), Control::menu);
    // With the second argument true the menu control is left out of the search, and no other
    // control reaches its centre.
    EXPECT_FALSE(real.control_at(menu, true));
}

TEST(TouchControls, MenuTapIsTakenOnce) {
    Controls controls = laid_out(false);
    controls.finger_down(7, centre_of(controls, Control::menu));
    // The menu has no bit among the buttons; its tap is reported through take_menu alone, which
    // clears it. Lifting the finger adds no second tap.
    EXPECT_EQ(controls.buttons(), 0);
    EXPECT_TRUE(controls.take_menu());
    EXPECT_FALSE(controls.take_menu());
    controls.finger_up(7);
    EXPECT_FALSE(controls.take_menu());
}

TEST(TouchControls, FingersSlideBetweenFaceButtonsAndOffShoulders) {
    Controls controls = laid_out(false);
    controls.finger_down(1, centre_of(controls, Control::triangle));
    EXPECT_EQ(controls.buttons(), 0x1000);
    controls.finger_move(1, centre_of(controls, Control::circle));
    EXPECT_EQ(controls.buttons(), 0x2000);
    EXPECT_FALSE(controls.held(Control::triangle));
    // The finger leaves the buttons but stays bound to them: it does not turn into a camera
    // finger, so sliding onto square presses again.
    controls.finger_move(1, {700, 300});  // off every face button
    EXPECT_EQ(controls.buttons(), 0);
    controls.finger_move(1, centre_of(controls, Control::square));
    EXPECT_EQ(controls.buttons(), 0x8000);

    const Point l = centre_of(controls, Control::l);
    controls.finger_down(2, l);
    EXPECT_EQ(controls.buttons(), 0x8000 | 0x100);
    controls.finger_move(2, {l.x + 56.7f * 1.5f, l.y});  // outside 1.2 but inside 1.6 radii: still held
    EXPECT_TRUE(controls.held(Control::l));
    // L is first hit within 1.2 radii but held up to 1.6, so a thumb near its edge does not
    // flicker. At 1.7 it lets go, and the same finger can press it again by coming back.
    controls.finger_move(2, {l.x + 56.7f * 1.7f, l.y});
    EXPECT_FALSE(controls.held(Control::l));
    controls.finger_move(2, l);
    EXPECT_TRUE(controls.held(Control::l));
    controls.finger_move(2, centre_of(controls, Control::r));  // L does not switch to R
    // Only square's bit from finger 1 is left, so L was released and R was not pressed.
    EXPECT_EQ(controls.buttons(), 0x8000);
}

TEST(TouchControls, FloatingStickWithDeadZoneAndDraggedOrigin) {
    Controls controls = laid_out(false);
    const float travel = controls.layout.stick_travel;
    // Left of the split and off every control, so the touch starts the stick with its origin under
    // the finger.
    const Point origin{200, 400};
    controls.finger_down(3, origin);
    ASSERT_TRUE(controls.stick_active);
    // Offsets are in units of the travel. The first 0.12 gives nothing and the rest is stretched
    // to reach 1, so 0.56 gives (0.56 - 0.12) / 0.88 = 0.5.
    struct Case {
        float dx;
        float x;
    } cases[] = {{0.0f, 0.0f}, {0.11f, 0.0f}, {0.12f, 0.0f}, {0.56f, 0.5f}, {1.0f, 1.0f}};
    for (const auto& c : cases) {
        controls.finger_move(3, {origin.x + c.dx * travel, origin.y});
        EXPECT_NEAR(controls.stick().x, c.x, 1e-4) << c.dx;
        EXPECT_EQ(controls.stick().y, 0.0f);
    }
    // Beyond the travel the value stays at length 1. Positive y points down the screen.
    controls.finger_move(3, {origin.x, origin.y + 5 * travel});
    EXPECT_NEAR(controls.stick().x, 0.0f, 1e-5);
    EXPECT_NEAR(controls.stick().y, 1.0f, 1e-5);

    // Twice the travel away drags the origin along: reversing responds at once.
    controls.finger_down(3, origin);
    controls.finger_move(3, {origin.x + 2 * travel, origin.y});
    EXPECT_NEAR(controls.stick_origin.x, origin.x + travel, 1e-3);
    // The origin now lies at 1 travel, so a finger back at 1.5 is only 0.5 away from it and the
    // value falls from 1 to about 0.43.
    controls.finger_move(3, {origin.x + 1.5f * travel, origin.y});
    EXPECT_NEAR(controls.stick().x, (0.5f - 0.12f) / 0.88f, 1e-4);

    // A second left-side finger is ignored while the stick lasts, and stays idle.
    controls.finger_down(4, {100, 600});
    ASSERT_TRUE(controls.find(4));
    EXPECT_EQ(controls.find(4)->kind, Controls::idle);
    controls.finger_move(4, {150, 650});
    EXPECT_NEAR(controls.stick().x, (0.5f - 0.12f) / 0.88f, 1e-4);
    controls.finger_up(3);
    EXPECT_FALSE(controls.stick_active);
    EXPECT_EQ(controls.stick().x, 0.0f);
    EXPECT_EQ(controls.stick_origin.x, 0.0f);
    // A finger that went down idle stays idle even after the stick is free; only a new touch, such
    // as finger 5, starts it again.
    controls.finger_move(4, {300, 650});
    EXPECT_FALSE(controls.stick_active);
    controls.finger_down(5, {100, 600});
    EXPECT_TRUE(controls.stick_active);
}

TEST(TouchControls, DpadSectors) {
    const float radius = 124.2f;
    struct Case {
        float degrees;
        float distance;
        uint16_t bits;
    } cases[] = {
        {0, 0.1f, 0},      {0, 0.19f, 0},     {0, 0.5f, 0x20},    {30, 0.5f, 0x30},  {90, 0.5f, 0x10},
        {135, 0.5f, 0x90}, {180, 0.5f, 0x80}, {225, 0.5f, 0xC0},  {270, 0.5f, 0x40}, {315, 0.5f, 0x60},
        {350, 2.0f, 0x20}, {20, 0.5f, 0x20},  {25, 0.5f, 0x30},
    };
    for (const auto& c : cases) {
        const float a = c.degrees * 3.14159265f / 180.0f;
        // The sine is negated because y grows downwards on the screen, so 90 degrees is up.
        const Point offset{std::cos(a) * c.distance * radius, -std::sin(a) * c.distance * radius};
        EXPECT_EQ(dpad_buttons(offset, radius), c.bits) << c.degrees << " " << c.distance;
    }
    EXPECT_EQ(dpad_buttons({10, 0}, 0.0f), 0);

    Controls controls = laid_out(true);
    const Point centre = controls.layout.stick_centre;
    // A touch in the dead middle presses nothing yet still binds the finger to the d-pad, so that
    // the later move can press up.
    controls.finger_down(1, {centre.x + 0.1f * controls.layout.dpad_radius, centre.y});
    EXPECT_EQ(controls.find(1)->kind, Controls::dpad_finger);
    EXPECT_EQ(controls.buttons(), 0);
    controls.finger_move(1, {centre.x, centre.y - 0.5f * controls.layout.dpad_radius});
    EXPECT_EQ(controls.dpad_held(), 0x10);
    EXPECT_EQ(controls.buttons(), 0x10);
    EXPECT_FALSE(controls.stick_active);
    // Outside the d-pad on the left a floating stick starts, also in d-pad mode.
    controls.finger_down(2, {centre.x, centre.y + 2.0f * controls.layout.dpad_radius});
    EXPECT_TRUE(controls.stick_active);
}

TEST(TouchControls, CameraDragFingerLimitsAndRelease) {
    Controls controls = laid_out(false);
    controls.finger_down(1, {900, 300});
    controls.finger_move(1, {910, 295});
    controls.finger_move(1, {915, 300});
    // Moves add up until they are taken: 10 + 5 = 15 across and -5 + 5 = 0 down. Taking the drag
    // sets it back to zero.
    Point drag = controls.take_camera_drag();
    EXPECT_FLOAT_EQ(drag.x, 15.0f);
    EXPECT_FLOAT_EQ(drag.y, 0.0f);
    EXPECT_FLOAT_EQ(controls.take_camera_drag().x, 0.0f);
    controls.finger_move(99, {0, 0});  // unknown ids are ignored
    controls.finger_up(99);

    // The same id again replaces its finger; an eleventh finger is ignored.
    controls.finger_down(1, {900, 200});
    int active = 0;
    for (const auto& f : controls.fingers) active += f.active ? 1 : 0;
    EXPECT_EQ(active, 1);
    // Finger 1 is still down, so ids 2 to 10 fill the ten places and 11 finds none.
    for (uint64_t id = 2; id <= 11; ++id) controls.finger_down(id, {800, 300});
    EXPECT_TRUE(controls.find(10));
    EXPECT_FALSE(controls.find(11));

    controls.menu_tap = true;
    // Copied first, to show that the release drops fingers and the pending menu tap but keeps the
    // layout.
    const Layout layout = controls.layout;
    controls.release_all();
    EXPECT_FALSE(controls.any_finger());
    EXPECT_FALSE(controls.take_menu());
    EXPECT_EQ(controls.layout.split_x, layout.split_x);
}

}  // namespace
