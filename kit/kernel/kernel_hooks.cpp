/*
 * Holds the process's single hook table, built on first use.
 */
#include "kit/kernel/kernel_hooks.h"

namespace halvard {

KernelHooks& kernel_hooks() {
    static KernelHooks hooks;
    return hooks;
}

}  // namespace halvard
