// Until the interface draws its own screens it has no window for problems:
// the setup's problem report falls back to a message box.

#include "kit/ui/problem_screen.h"

namespace halvard::ui {

int show_problem(const std::string&, const std::string&, bool) { return 0; }

}  // namespace halvard::ui
