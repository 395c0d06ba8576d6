#pragma once
// Turns a loaded executable into a running guest operating system: the kernel,
// overlay support and every HLE module in the order the program hands in,
// logging stubs for the imports nothing implements, the import report, the
// start argument and the first guest thread. The framework names no module
// library: the program (app/) hands it the table of registrars.

#include <cstdint>
#include <span>
#include <string>

#include "kit/settings/game_profile.h"
#include "runtime/elf_image.h"
#include "runtime/runtime.h"

namespace halvard {

// Guest address of the executable's start argument (its guest path).
inline constexpr uint32_t start_argument_address = 0x08100000;

class HleRegistrar;

// One HLE module's registrar as the installation runs it.
using ModuleRegistrar = void (*)(HleRegistrar& registrar, const ProfilePaths& paths);

// What the program installs beside the kernel.
struct SystemModules {
    // Runs once the kernel is installed and before any module: the corpus's overlay
    // support. May be empty.
    void (*install_overlays)(corvane::Runtime& runtime) = nullptr;
    // Every HLE module's registrar, in the order they bind.
    std::span<const ModuleRegistrar> registrars;
};

// Called once, after the executable is loaded and relocated at the profile's load
// base and the corpus registered. Throws corvane::Error.
void install_system(corvane::Runtime& runtime, const corvane::Elf32Image& image, const ProfilePaths& paths,
                    const SystemModules& modules);

// Runs the registrars in their order; tests count what the modules bind with it.
void register_modules(HleRegistrar& registrar, const ProfilePaths& paths, std::span<const ModuleRegistrar> registrars);

// A handler that answers 0 and prints one "[hle-stub]" line at its first call.
corvane::HleHandler make_logging_stub(std::string label);
// Binds the logging stub of an import directly in the runtime.
void register_logging_stub(corvane::Runtime& runtime, const corvane::PspImport& import);

}  // namespace halvard
