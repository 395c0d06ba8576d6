#pragma once
// Hands the savedata module what it reaches in the floors above it: the input
// script's queued save answers (and, once the interface has a window, its save list).

namespace skelda_app {

void wire_savedata_hooks();

}  // namespace skelda_app
