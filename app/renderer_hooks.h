#pragma once
// Hands the in-game menu's Video tab the window's Vulkan renderer: the interface and the
// renderer sit on one floor as separate libraries, so the program joins them here.

namespace skelda_app {

void wire_renderer_controls();

}  // namespace skelda_app
