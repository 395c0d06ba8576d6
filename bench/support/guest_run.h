#pragma once
// One timed run of a kit-built guest program in a fresh runtime, from its entry
// until it calls sceKernelExitGame, and the best of several such runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "runtime/elf_image.h"
#include "runtime/runtime.h"

namespace bench {

// Where the benchmarks load their programs; results are read relative to it.
constexpr uint32_t kLoadBase = 0x08804000;

struct GuestRun {
    std::unique_ptr<corvane::Runtime> runtime;  // as the program left it
    double seconds = 0;
    uint64_t interpreted = 0;  // guest instructions the interpreter ran
};

using RegisterCorpus = void (*)(corvane::CorpusRuntime&);

// Loads `image` at kLoadBase, registers `register_corpus` when given (else the
// whole run is interpreted), lets `prepare` (when given) set up guest memory and
// runs it to its exit. Throws corvane::Error when the program has no module
// information or stops before it exits.
GuestRun run_guest(const corvane::Elf32Image& image, RegisterCorpus register_corpus,
                   const std::function<void(corvane::Runtime&)>& prepare = {});

// The run with the least `seconds` of `repeats` calls of `run_once`.
template <class Run, class RunOnce>
Run best_of(int repeats, RunOnce run_once) {
    Run best;
    best.seconds = 1e30;
    for (int r = 0; r < repeats; ++r) {
        Run run = run_once();
        if (run.seconds < best.seconds)
            best = std::move(run);
    }
    return best;
}

}  // namespace bench
