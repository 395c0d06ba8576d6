// Until overlay corpora are loaded, the hooks never have translated code to offer:
// the dispatch loop interprets code that has no translation, and an unsupported
// instruction stops the run.

#include "corpus/overlay_support.h"

#include "runtime/runtime_hooks.h"

namespace halvard {

namespace {

bool overlay_missing_function_hook(corvane::Runtime&, corvane::AllegrexContext&, uint32_t) { return false; }

bool overlay_unsupported_hook(corvane::Runtime&, corvane::AllegrexContext&, uint32_t, uint32_t) { return false; }

}  // namespace

void install_overlay_support(corvane::Runtime&) {
    corvane::set_runtime_missing_function_hook(overlay_missing_function_hook);
    corvane::set_runtime_unsupported_hook(overlay_unsupported_hook);
}

// No overlay is ever attached or found unmatched yet, so there is nothing to check or forget.
void revalidate_overlays(corvane::Runtime&) {}

void forget_unmatched_overlays() {}

}  // namespace halvard
