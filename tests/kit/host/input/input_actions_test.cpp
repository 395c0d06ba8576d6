/*
 * Checks the table that gives each action up to two keys, and what reading that table yields for a
 * set of held keys. Tests that rebind keys edit their own copy of the default preset through
 * assign and compare the result, mostly as text. Reading asks a callback whether a key is held, so
 * no keyboard is needed and the questions themselves can be recorded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "kit/host/input/input_bindings.h"

namespace {

using namespace halvard::input;

// The text lists the keys in slot order, as in "W / Space", so comparing it checks their order
// too.
std::string text_of(const BindingTable& table, Action action) {
    return format(binding(table, action));
}

TEST(Actions, ClassicPresetDiffersWhereTheTableSays) {
    const BindingTable& classic = classic_bindings();
    // An empty text means that the action has no key in this preset.
    struct Case {
        Action action;
        const char* keys;
    } cases[] = {
        {Action::stick_up, "I"}, {Action::triangle, "S"}, {Action::circle, "X"}, {Action::cross, "Z"},
        {Action::square, "A"}, {Action::r, "W"}, {Action::start, "Enter"},
        {Action::select, "Right Shift / Backspace"}, {Action::dpad_right, "Right"}, {Action::camera_up, ""},
        {Action::camera_right, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(classic, c.action), c.keys) << info(c.action).identifier;
}

TEST(Actions, AssigningAKeyMovesItAndPressingABoundKeyRemovesIt) {
    BindingTable table = default_bindings();
    const KeyCode space = from_name("Space");
    // Space belongs to cross by default. A key serves one action at a time, so cross loses it,
    // while stick_up keeps W in its first slot.
    assign(table, Action::stick_up, space);
    EXPECT_EQ(text_of(table, Action::cross), "");
    EXPECT_EQ(text_of(table, Action::stick_up), "W / Space");
    assign(table, Action::stick_up, space);
    EXPECT_EQ(text_of(table, Action::stick_up), "W");

    // A third key replaces the second slot; removing the first moves the second up.
    table = default_bindings();
    // start begins as Enter / Tab with both slots full, so P takes the place of Tab.
    assign(table, Action::start, from_name("P"));
    EXPECT_EQ(text_of(table, Action::start), "Enter / P");
    assign(table, Action::start, from_name("Enter"));
    EXPECT_EQ(text_of(table, Action::start), "P");

    // The same key in both slots clears both; key 0 changes nothing.
    table = default_bindings();
    // Written directly, because assign removes a key that the action already has instead of adding
    // it twice.
    binding(table, Action::l) = {20, 20};
    assign(table, Action::l, 20);
    EXPECT_EQ(binding(table, Action::l), (Binding{0, 0}));
    const BindingTable before = table;
    assign(table, Action::r, 0);
    EXPECT_EQ(table, before);

    // Taking a key from an action's first slot leaves its second one first.
    table = default_bindings();
    assign(table, Action::square, from_name("Mouse Right"));
    EXPECT_EQ(text_of(table, Action::circle), "F");
    EXPECT_EQ(text_of(table, Action::square), "E / Mouse Right");
}

TEST(Actions, ReadingGivesButtonsAndDeflectionsAndAsksOnlyWhatItNeeds) {
    const BindingTable& table = default_bindings();
    // Answers from the held set and, when asked is given, notes each code in the order of the
    // questions.
    auto read_with = [&](std::set<KeyCode> held, std::vector<KeyCode>* asked = nullptr) {
        return read(table, [&](KeyCode code) {
            if (asked) asked->push_back(code);
            return held.count(code) > 0;
        });
    };
    ActionState none = read_with({});
    EXPECT_EQ(none.buttons, 0u);
    EXPECT_EQ(none.stick_x, 0);

    // F and Tab are the second keys of circle and start, held here without the first ones. W
    // pushes the stick up, which is negative y.
    ActionState s = read_with({from_name("D"), from_name("W"), from_name("F"), from_name("Tab"), from_name("Up"),
                               from_name("J")});
    EXPECT_EQ(s.buttons, 0x2000u | 0x8u | 0x10u);
    EXPECT_EQ(s.stick_x, 127);
    EXPECT_EQ(s.stick_y, -127);
    EXPECT_EQ(s.camera_x, -127);
    EXPECT_EQ(s.camera_y, 0);

    EXPECT_EQ(read_with({from_name("A"), from_name("D")}).stick_x, 0);  // opposites cancel

    // The second key is asked only when the first is not held; unset slots never.
    std::vector<KeyCode> asked;
    // Enter is start's first key, so Tab need not be asked; circle's first key is not held, so F
    // must be.
    read_with({from_name("Enter")}, &asked);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), from_name("Tab")), 0);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), from_name("F")), 1);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), KeyCode{0}), 0);
    EXPECT_EQ(asked.size(), 21u);  // the 20 first keys and circle's F
}

TEST(Actions, EveryActionPressesItsOwnButton) {
    // One entry per action in enum order. The zeros belong to the stick and camera directions,
    // which give deflections instead of bits.
    const uint32_t bits[action_count] = {0, 0, 0, 0, 0x1000, 0x2000, 0x4000, 0x8000, 0x100, 0x200,
                                         0x8, 0x1, 0x10, 0x80, 0x40, 0x20, 0, 0, 0, 0};
    for (std::size_t i = 0; i < action_count; ++i) {
        BindingTable table{};
        // The other actions have no key, so a bit from one of them would show up as a wrong value.
        table[i] = {1, 0};
        EXPECT_EQ(read(table, [](KeyCode code) { return code == 1; }).buttons, bits[i]) << i;
    }
}

TEST(Actions, MouseTurn) {
    // The movement is multiplied by both factors and negated on an inverted axis: 2 x 0.5 x 2 = 2
    // becomes -2, while -3 x 0.5 x 2 = -3 stays.
    auto [x, y] = mouse_turn(2, -3, 0.5f, true, false, 2);
    EXPECT_FLOAT_EQ(x, -2.0f);
    EXPECT_FLOAT_EQ(y, -3.0f);
    auto [x2, y2] = mouse_turn(4, 8, 0.25f, false, true, 1);
    EXPECT_FLOAT_EQ(x2, 1.0f);
    EXPECT_FLOAT_EQ(y2, -2.0f);
}

}  // namespace
