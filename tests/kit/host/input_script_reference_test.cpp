// The examples of docs/input-script.md run through the real parser: every step parses, names an
// action of the reference's table, and gives names the runners accept.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kit/host/gamepad_mapping.h"
#include "kit/host/input_script.h"

namespace {

using namespace halvard::host;

// The set folds repeated table rows into one name, while the vector keeps the script lines in the
// document's order and with their repeats.
struct Reference {
    std::set<std::string> actions;     // the first cells of the "## Actions" table
    std::vector<std::string> scripts;  // each line of each ```script block
};

// Walks the document once with two flags, one for the table's section and one for an open script
// block. A file that can't be opened fails the test without ending it; the loop then reads
// nothing, and the caller's checks for empty results stop there.
Reference read_reference() {
    std::ifstream in(SKELDA_DOCS_DIR "/input-script.md");
    EXPECT_TRUE(in) << "cannot read " SKELDA_DOCS_DIR "/input-script.md";
    Reference ref;
    std::string line;
    bool in_actions = false;
    bool in_script = false;
    while (std::getline(in, line)) {
        // Each second-level heading turns the flag on or off, so the section ends at the next one.
        // A "### " heading does not match, since its third character is no blank, and leaves the
        // flag as it was.
        if (line.rfind("## ", 0) == 0) in_actions = line == "## Actions";
        if (line.rfind("```", 0) == 0) {
            // A closing fence finds in_script true and so clears it; a fence of another language
            // leaves it false, which keeps foreign examples out of the scripts.
            in_script = !in_script && line == "```script";
            continue;
        }
        if (in_script) {
            ref.scripts.push_back(line);
        } else if (in_actions && line.rfind("| `", 0) == 0) {
            // The name starts after the three characters of "| `". For "| `pad` | ..." the closing
            // backtick is at 6, so substr(3, 3) gives "pad".
            const std::size_t end = line.find('`', 3);
            if (end != std::string::npos) ref.actions.insert(line.substr(3, end - 3));
        }
    }
    return ref;
}

// Why the step's arguments would be refused by the runner, empty when they would not.
std::string refusal(const script::Step& step) {
    // Split before the action is known, because pad, key and click share the form "name frames".
    // The 4 is the count for arguments without one, and the count plays no part here.
    const script::NameAndFrames held = script::name_and_frames(step.arguments, 4);
    if (step.action == "pad") {
        std::stringstream names(held.name);
        // A chord is checked name by name: "a+b" asks for "a" and then "b", and the first unknown
        // one is reported.
        for (std::string name; std::getline(names, name, '+');)
            if (!gamepad_button_from_name(name)) return "unknown button " + name;
    } else if (step.action == "axis") {
        const std::size_t blank = step.arguments.find(' ');
        if (!gamepad_axis_from_name(step.arguments.substr(0, blank))) return "unknown axis";
        if (blank == std::string::npos) return "no value";
        const double value = std::strtod(step.arguments.c_str() + blank + 1, nullptr);
        if (value < -1.0 || value > 1.0) return "a value outside -1 to 1";
    } else if (step.action == "key") {
        if (SDL_GetKeyFromName(held.name.c_str()) == SDLK_UNKNOWN) return "unknown key " + held.name;
    } else if (step.action == "click") {
        static const std::set<std::string> buttons{"left", "middle", "right", "x1", "x2"};
        if (!buttons.count(held.name)) return "unknown mouse button " + held.name;
    } else if (step.action == "shot") {
        if (!step.arguments.empty()) return script::shot_name_refusal(step.arguments);
    } else if (step.action == "mouse") {
        char* end = nullptr;
        std::strtof(step.arguments.c_str(), &end);
        // strtof leaves end at the start of the text when it converted nothing, which tells a
        // missing number from a real 0.
        if (end == step.arguments.c_str()) return "no dx";
    }
    return {};
}

TEST(InputScriptReference, EveryExampleStepParsesToAnActionTheRunnersTake) {
    const Reference ref = read_reference();
    ASSERT_FALSE(ref.actions.empty()) << "no actions table";
    ASSERT_FALSE(ref.scripts.empty()) << "no ```script examples";
    std::set<std::string> shown;
    for (const std::string& text : ref.scripts) {
        script::Steps steps;
        bool pad = false;
        bool mouse = false;
        testing::internal::CaptureStdout();
        script::load_from(text.c_str(), nullptr, steps, pad, mouse);
        testing::internal::GetCapturedStdout();
        // Counts the non-blank pieces between semicolons independently of the parser. A step the
        // parser drops then shows as a smaller steps.size(), where checking just the parsed steps
        // would miss it.
        std::size_t pieces = 0;
        std::stringstream split(text);
        for (std::string piece; std::getline(split, piece, ';');)
            if (script::trim(piece).size()) ++pieces;
        EXPECT_EQ(steps.steps.size(), pieces) << "a step of \"" << text << "\" does not parse";
        for (const script::Step& step : steps.steps) {
            shown.insert(step.action);
            EXPECT_TRUE(ref.actions.count(step.action)) << step.action << " in \"" << text << "\" is no listed action";
            EXPECT_EQ(refusal(step), "") << "\"" << text << "\"";
        }
    }
    // The opposite direction of the check in the loop: an action listed in the table but used in
    // no example fails too.
    for (const std::string& action : ref.actions) EXPECT_TRUE(shown.count(action)) << "no example of " << action;
}

}  // namespace
