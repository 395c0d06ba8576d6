#pragma once
// Fills the registries of window shells and GE backends, in their fixed order,
// from this one place (before the replay tool or the game reads them).

namespace skelda_app {

void register_shells_and_backends();

}  // namespace skelda_app
