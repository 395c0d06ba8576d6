#include "game/view_aspect.h"

namespace halvard::aspect {

void view_aspect_frame(corvane::Runtime&, float) {}

}  // namespace halvard::aspect
