/*
 * Checks the conversions between key codes, key names and the text of a binding, and some entries
 * of the default table. Code 0 means no key in both directions: its name is empty, and a lookup
 * returns it for unknown text. A binding's text joins the names of its two slots with " / ", so
 * parsing it depends on the name lookup.
 */
#include <gtest/gtest.h>

#include "kit/host/input/input_bindings.h"

namespace {

using namespace halvard::input;

TEST(KeyNames, CodesToNamesAndBack) {
    // A code without a name of its own becomes "Key" and its number, which reads back as the same
    // code.
    struct Case {
        KeyCode code;
        const char* name;
    } cases[] = {
        {4, "A"}, {39, "0"}, {41, "Esc"}, {49, "\\"}, {83, "Numlock"}, {98, "Keypad 0"},
        {100, "NonUSBackslash"}, {225, "Left Shift"}, {231, "Right GUI"}, {513, "Mouse Left"},
        {517, "Mouse 5"}, {300, "Key 300"}, {1, "Key 1"}, {511, "Key 511"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(name(c.code), c.name) << c.code;
        EXPECT_EQ(from_name(c.name), c.code) << c.name;
    }
    // Codes just outside the named ranges: 512 lies between the last key, 511, and the first mouse
    // button, 513.
    for (KeyCode nothing : {0, 512, 518, 1000}) EXPECT_EQ(name(nothing), "") << nothing;
}

TEST(KeyNames, LookupIgnoresCaseAndBlanksAndKnowsAliases) {
    // The numbered form takes 1 to 511 and nothing after the digits.
    struct Case {
        const char* text;
        KeyCode code;
    } cases[] = {
        {"  mouse right ", 515}, {"return", 40}, {"ESCAPE", 41}, {"key 300", 300}, {"KEY 7", 7},
        {"left shift", 225}, {"Key 512", 0}, {"Key 0", 0}, {"Key 12x", 0}, {"Key ", 0},
        {"Hyper", 0}, {"", 0}, {"Mouse 6", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(from_name(c.text), c.code) << c.text;
}

TEST(Bindings, TextFormBothWays) {
    // An empty first slot is left out together with the separator.
    EXPECT_EQ(format({0, 44}), "Space");
    EXPECT_EQ(format({26, 0}), "W");
    EXPECT_EQ(format({26, 82}), "W / Up");
    EXPECT_EQ(format({0, 0}), "");

    struct Case {
        const char* text;
        bool ok;
        Binding result;
    } cases[] = {
        {"W / Up", true, {26, 82}},
        {"  w  ", true, {26, 0}},
        {"   ", true, {0, 0}},
        {"W/Up", false, {9, 9}},
        {"W / Up / Down", false, {9, 9}},
        {"W / Hyper", false, {9, 9}},
        {"Hyper / W", false, {9, 9}},
    };
    for (const auto& c : cases) {
        // No case expects 9 from a successful parse, so it shows that a failed one leaves the
        // binding alone, even when the first name was good, as in "W / Hyper".
        Binding keys = {9, 9};
        EXPECT_EQ(parse(c.text, keys), c.ok) << c.text;
        EXPECT_EQ(keys, c.result) << c.text;
    }
}

TEST(Bindings, DefaultTableAndActionNames) {
    const BindingTable& table = default_bindings();
    // Indexing by the action's value also ties the order of the table to the enum.
    EXPECT_EQ(format(table[static_cast<std::size_t>(Action::circle)]), "Mouse Right / F");
    EXPECT_EQ(format(table[static_cast<std::size_t>(Action::start)]), "Enter / Tab");
    EXPECT_EQ(format(table[static_cast<std::size_t>(Action::r)]), "Left Shift");
    EXPECT_EQ(format(table[static_cast<std::size_t>(Action::camera_right)]), "L");
    EXPECT_STREQ(info(Action::stick_up).identifier, "stick_up");
    EXPECT_STREQ(info(Action::camera_right).identifier, "camera_right");
    EXPECT_STREQ(info(Action::circle).label, "\xE2\x97\x8B  (confirm)");
}

}  // namespace
