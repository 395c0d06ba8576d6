#pragma once
// Turns a loaded executable into a running guest operating system: the kernel,
// overlay support and every HLE module in a fixed order, logging stubs for the
// imports nothing implements, the import report, the start argument and the
// first guest thread.

#include <cstdint>

#include "kit/settings/game_profile.h"
#include "runtime/elf_image.h"
#include "runtime/runtime.h"

namespace halvard {

// Guest address of the executable's start argument (its guest path).
inline constexpr uint32_t start_argument_address = 0x08100000;

// Called once, after the executable is loaded and relocated at the profile's load
// base and the corpus registered. Throws corvane::Error.
void install_system(corvane::Runtime& runtime, const corvane::Elf32Image& image, const ProfilePaths& paths);

class HleRegistrar;
// Every HLE module's registrar in the installation's fixed order; tests count
// what the modules bind with it.
void register_modules(HleRegistrar& registrar, const ProfilePaths& paths);

// A handler that answers 0 and prints one "[hle-stub]" line at its first call.
corvane::HleHandler make_logging_stub(std::string label);
// Binds the logging stub of an import directly in the runtime.
void register_logging_stub(corvane::Runtime& runtime, const corvane::PspImport& import);

}  // namespace halvard
