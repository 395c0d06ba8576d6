// The dot-product mode.

#include "runtime/vfpu_dot.h"

#include <cstring>

#include "runtime/allegrex_context.h"

namespace corvane {

// Sets the process-wide dot-product mode from a text value and reports it; a later non-empty value
// replaces the earlier choice.
void set_vfpu_dot_mode_from(const char* value) {
    if (value == nullptr || value[0] == '\0') return;
    AllegrexContext::vfpu_dot_mode() = std::strcmp(value, "ppsspp") == 0 ? 1 : 0;
}

bool vfpu_dot_fused() { return AllegrexContext::vfpu_dot_mode() == 1; }

}  // namespace corvane
