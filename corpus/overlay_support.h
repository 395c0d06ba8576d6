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

// Checks the attached overlays against the guest code now in memory and drops the
// translations of an overlay whose code was replaced.
void revalidate_overlays(corvane::Runtime& runtime);
// Forgets the slots found unmatched, so the next revalidation examines them afresh.
void forget_unmatched_overlays();

}  // namespace halvard
