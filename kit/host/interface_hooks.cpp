/*
 * Holds the process-wide hook table, built empty on first use.
 */
#include "kit/host/interface_hooks.h"

namespace halvard::host {

InterfaceHooks& interface_hooks() {
    static InterfaceHooks hooks;
    return hooks;
}

}  // namespace halvard::host
