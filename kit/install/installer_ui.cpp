#include "kit/install/installer_ui.h"

namespace halvard::install {

void InstallerUi::run_task(const std::string&, const std::function<void()>& work) {
    work();  // an empty function throws std::bad_function_call
}

}  // namespace halvard::install
