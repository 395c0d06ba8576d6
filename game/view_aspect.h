#pragma once
// The profile's view_aspect hook: makes the game's 3D view follow the aspect of
// the picture as shown. Not built yet: the view keeps the game's own aspect.

namespace corvane {
class Runtime;
}

namespace halvard::aspect {

void view_aspect_frame(corvane::Runtime& runtime, float aspect);

}  // namespace halvard::aspect
