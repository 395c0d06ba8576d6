/*
 * Registers at most one source of translated code with the runtime, and registers nothing when the
 * interpreter has to run the executable.
 */
#include "app/corpus_choice.h"

#include <filesystem>
#include <iostream>
#include <system_error>

#include "app/linked_corpus.h"
#include "corpus/corpus_library.h"
#include "kit/settings/game_profile.h"
#include "runtime/runtime.h"

namespace skelda_app {

void register_translated_code(corvane::Runtime& runtime, bool known, const halvard::ProfileVariant* variant,
                              const std::string& digest) {
    // Tested before known, because an edition can be a known executable as well and must not get
    // the linked corpus.
    if (variant != nullptr) {
        const std::filesystem::path library = halvard::variant_corpus_path(*variant);
        // With the error code, a failed lookup reads as a missing library instead of throwing.
        std::error_code error;
        if (!std::filesystem::exists(library, error)) {
            std::cout << "No recompiled code for " << variant->edition << " (" << library.string()
                      << "); it runs under the interpreter.\n";
            return;
        }
        std::string reason;
        if (const auto opened = halvard::open_corpus_library(library, digest, reason)) {
            opened->register_code(runtime);
        } else {
            std::cerr << "warning: cannot use " << library.string() << ": " << reason << "\n";
        }
        // Also reached after a library that failed to open: the run goes on without it.
        return;
    }
    if (known) register_linked_corpus(runtime);
}

}  // namespace skelda_app
