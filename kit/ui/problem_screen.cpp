/*
 * Runs a modal panel with a title and a text until the player picks a button or backs out, then
 * turns that choice into the caller's result. show_problem makes sure of a renderer first and then
 * shares the loop of show_problem_on_layer.
 */
#include "kit/ui/problem_screen.h"

#include "kit/host/media_bringup.h"
#include "kit/ui/layer.h"
#include "kit/ui/setup_panels.h"
#include "kit/ui/widgets.h"

#include <imgui.h>

#include <algorithm>

namespace halvard::ui {

int show_problem(const std::string& title, const std::string& text, bool offer_setup) {
    ensure_renderer();
    return show_problem_on_layer(title, text, offer_setup);
}

int show_problem_on_layer(const std::string& title, const std::string& text, bool offer_setup) {
    Layer& layer = Layer::get();
    if (!layer.shell) return 0;
    layer.set_interactive(true);
    bool first = true;
    // 0 while undecided, which keeps the loop running; 1 is set up again, 2 is quit.
    int choice = 0;
    const bool ended = layer.run(
        [&] {
            if (layer.take_back()) {
                choice = 2;
                return false;
            }
            const float u = unit();
            begin_panel("##problem", title, "", false);
            begin_content();
            ImGui::Dummy(ImVec2(0, 0.5f * u));
            paragraph(text, colour::text);
            ImGui::Dummy(ImVec2(0, 0.8f * u));
            if (offer_setup) {
                choice = button_pair("Set up again", first);
            } else {
                ImGui::Dummy(ImVec2(0, 0.4f * u));
                if (first) focus_next_row();
                if (big_button("Quit", std::min(ImGui::GetContentRegionAvail().x, 13 * u), true, false)) choice = 2;
            }
            layer.status_text.clear();
            begin_footer();
            hints({{Confirm, "Select"}, {Back, "Quit"}});
            end_panel();
            first = false;
            return choice == 0;
        },
        false);
    layer.set_interactive(false);
    // The result numbers differ from the choice numbers: choice 1 becomes 2, and quitting, backing
    // out or a run that returned false all become 1.
    return ended && offer_setup && choice == 1 ? 2 : 1;
}

}  // namespace halvard::ui
