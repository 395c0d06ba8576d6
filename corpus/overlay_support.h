#pragma once
// Overlay corpora: translated code for guest code that the game loads into its
// overlay slots while it runs, attached when the slot's contents match.

#include <cstdint>
#include <optional>
#include <string>

#include "corpus/overlay_info.h"
#include "runtime/allegrex_context.h"

namespace corvane {
class Runtime;
class GuestMemory;
}  // namespace corvane

namespace halvard {

// Loads the overlay libraries and installs the runtime's missing-function and
// unsupported-instruction hooks; called once by the guest OS installation.
void install_overlay_support(corvane::Runtime& runtime);

// Checks the attached overlays against the guest code now in memory and drops the
// translations of an overlay whose code was replaced.
void revalidate_overlays(corvane::Runtime& runtime);
// Forgets the slots found unmatched, so the next miss examines them afresh.
void forget_unmatched_overlays();

// Asked first on every missing function; true when it registered code for the address.
using CodeMissHook = bool (*)(corvane::Runtime&, corvane::AllegrexContext&, uint32_t address);
void set_code_miss_hook(CodeMissHook hook);

// The runtime's two hooks as install_overlay_support sets them.
bool overlay_missing_function_hook(corvane::Runtime& runtime, corvane::AllegrexContext& ctx, uint32_t address);
bool overlay_unsupported_hook(corvane::Runtime& runtime, corvane::AllegrexContext& ctx, uint32_t address,
                              uint32_t word);

// FNV-1a 64 over the 64 bytes at a slot's start.
uint64_t overlay_identity(const corvane::GuestMemory& memory, uint32_t start);
// FNV-1a 64 over `count` bytes from address (a count of 0 gives the offset basis).
uint64_t overlay_hash(const corvane::GuestMemory& memory, uint32_t address, uint32_t count);

// The overlay image header at a slot's start: "MWo3", its own address, the
// image size (64 + two size words) and its name.
struct OverlayHeader {
    uint32_t image_size = 0;
    std::string name;
};
std::optional<OverlayHeader> read_overlay_header(const corvane::GuestMemory& memory, uint32_t start);

// Overlay libraries accepted so far (the "Overlay corpora:" count).
size_t overlay_library_count();

// Tests only: forgets the libraries, attachments, unmatched slots and the
// code-miss hook (the loaded libraries themselves stay loaded).
void reset_overlay_support_for_tests();

}  // namespace halvard
