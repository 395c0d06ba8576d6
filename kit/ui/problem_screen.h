#pragma once
// A problem shown in the window, with a quit button and, when offered, a button to set up
// again.

#include <string>

namespace halvard::ui {

// 0 when the interface has no window to draw in, 1 when the player quit or closed it, 2
// when the player chose to set up again.
int show_problem(const std::string& title, const std::string& text, bool offer_setup);
// The same without bringing the window up first.
int show_problem_on_layer(const std::string& title, const std::string& text, bool offer_setup);

}  // namespace halvard::ui
