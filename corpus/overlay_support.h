#pragma once
// Overlay corpora: translated code for guest code that the game loads into its
// overlay slots while it runs, attached when the slot's contents match.

namespace corvane {
class Runtime;
}

namespace halvard {

// Loads the overlay libraries and installs the runtime's missing-function and
// unsupported-instruction hooks; called once by the guest OS installation.
void install_overlay_support(corvane::Runtime& runtime);

}  // namespace halvard
