#pragma once
// The program's game profile: this game's profile data with the game layer's
// hooks and the digest of the executable the linked corpus was translated from.

namespace skelda_app {

// Binds it as the profile of the process; called first thing in main.
void bind_program_profile();

}  // namespace skelda_app
