/*
 * Times one guest program: the image is loaded and relocated, its functions are registered, and
 * only the run itself lies between the two clock readings. The exit handler and the check after
 * the run share one stop reason, so both texts must match exactly.
 */
#include "bench/support/guest_run.h"

#include <chrono>

#include "runtime/error.h"
#include "runtime/interpreter.h"

namespace bench {

namespace {

void stop_at_exit(corvane::CorpusRuntime& rt, corvane::AllegrexContext&) {
    // The downcast holds because run_guest registers this handler on a corvane::Runtime.
    static_cast<corvane::Runtime&>(rt).stop("guest exited");
}

}  // namespace

GuestRun run_guest(const corvane::Elf32Image& image, RegisterCorpus register_corpus,
                   const std::function<void(corvane::Runtime&)>& prepare) {
    GuestRun run;
    run.runtime = std::make_unique<corvane::Runtime>(0x2000000);
    corvane::Runtime& rt = *run.runtime;
    image.load_and_relocate(rt.memory, kLoadBase);
    const auto info = image.find_module_info(rt.memory, kLoadBase);
    if (!info)
        throw corvane::Error("The benchmark program has no module information.");
    if (register_corpus)
        register_corpus(rt);
    // After the corpus: the exit stub replaces the translated one.
    for (const corvane::PspImport& import : image.scan_imports(rt.memory, *info))
        if (import.module == "LoadExecForUser")
            rt.register_function(import.stub, stop_at_exit, "sceKernelExitGame");
    // Register 29 is the MIPS stack pointer; prepare runs afterwards and may still change it.
    rt.cpu().gpr[29] = 0x09F00000;
    if (prepare)
        prepare(rt);
    // Cleared last, so the count read after the run leaves out earlier runs.
    corvane::reset_interpreter_stats();

    const auto start = std::chrono::steady_clock::now();
    rt.run(image.runtime_entry(kLoadBase), UINT64_MAX);
    const auto end = std::chrono::steady_clock::now();
    if (rt.stop_reason() != "guest exited")
        throw corvane::Error("The benchmark program stopped early: " + rt.stop_reason());

    run.seconds = std::chrono::duration<double>(end - start).count();
    run.interpreted = corvane::interpreter_stats().instructions;
    return run;
}

}  // namespace bench
