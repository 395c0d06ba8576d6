// Until the interface draws its own screens it has no window for the setup:
// the setup driver falls back to the system dialogs.

#include "kit/ui/setup_screens.h"

namespace halvard::ui {

std::unique_ptr<install::InstallerUi> make_setup_screens() { return nullptr; }

}  // namespace halvard::ui
