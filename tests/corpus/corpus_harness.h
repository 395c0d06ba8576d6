#pragma once
// Runs a kit-built guest program in a fresh runtime, interpreted or with its
// translated corpus registered, and keeps what the run leaves behind: the stop
// reason, the whole CPU context, guest RAM and the OS calls it made.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/allegrex_context.h"
#include "runtime/corpus_runtime.h"
#include "runtime/elf_image.h"
#include "runtime/interpreter.h"
#include "runtime/runtime.h"
#include "runtime/sha256.h"

namespace corpus_test {

inline constexpr uint32_t kLoadBase = 0x08804000;
inline constexpr uint32_t kRam32 = 0x2000000;
inline constexpr uint32_t kStackTop = 0x09F00000;
inline constexpr const char* kExitReason = "guest exited";

using RegisterCorpus = void (*)(corvane::CorpusRuntime&);

struct RunOutcome {
    std::string stop_reason;
    corvane::AllegrexContext ctx{};
    std::vector<uint8_t> ram;
    std::string ram_sha256;
    std::vector<std::string> os_calls;  // module, NID and a0 to a3 of every HLE call
    uint64_t interpreter_entries = 0;
};

inline void clear_runtime_hooks() {
    corvane::set_runtime_missing_function_hook(nullptr);
    corvane::set_runtime_unsupported_hook(nullptr);
    corvane::set_runtime_starvation_hook(nullptr, 0);
    corvane::set_runtime_pre_chained_call_hook(nullptr);
    corvane::set_runtime_post_chained_call_hook(nullptr);
    corvane::set_runtime_post_import_hook(nullptr);
}

// One guest program in its own runtime: loaded and relocated at the load base,
// every import bound to a handler that records the call and answers 0, and
// sceKernelExitGame stopping the run.
class GuestProgram {
public:
    explicit GuestProgram(const std::string& path)
        : image_(corvane::Elf32Image::from_file(path)), runtime_(std::make_unique<corvane::Runtime>(kRam32)) {
        clear_runtime_hooks();
        corvane::install_interpreter_services();
        corvane::set_runtime_thread_identity(1, "main");
        image_.load_and_relocate(runtime_->memory, kLoadBase);
        if (const auto info = image_.find_module_info(runtime_->memory, kLoadBase))
            imports_ = image_.scan_imports(runtime_->memory, *info);
    }
    ~GuestProgram() { clear_runtime_hooks(); }

    corvane::Runtime& rt() { return *runtime_; }
    corvane::AllegrexContext& ctx() { return runtime_->cpu(); }
    const std::vector<corvane::PspImport>& imports() const { return imports_; }
    uint32_t entry() const { return image_.runtime_entry(kLoadBase); }
    void translate(RegisterCorpus register_corpus) { register_corpus(*runtime_); }

    // Binds the imports the way the start-up does: the runtime's own stub only
    // where no translated stub was registered.
    void bind_imports() {
        for (const corvane::PspImport& import : imports_) {
            runtime_->register_import_stub(import.stub, import.module, import.nid);
            const std::string module = import.module;
            const uint32_t nid = import.nid;
            runtime_->register_hle(module, nid, [this, module, nid](corvane::Runtime& rt, corvane::AllegrexContext& c) {
                char line[160];
                std::snprintf(line, sizeof line, "%s::%08X %08X %08X %08X %08X", module.c_str(), nid, c.gpr[4],
                              c.gpr[5], c.gpr[6], c.gpr[7]);
                os_calls_.emplace_back(line);
                if (module == "LoadExecForUser" && nid == 0x05572A5Fu)
                    rt.stop(kExitReason);
                else
                    c.gpr[2] = 0;
            });
        }
    }

    RunOutcome run(uint64_t max_dispatches = 50'000'000) {
        bind_imports();
        ctx().gpr[29] = kStackTop;
        corvane::reset_interpreter_stats();
        testing::internal::CaptureStderr();  // the interpreter's and the extra instructions' notices
        runtime_->run(entry(), max_dispatches);
        testing::internal::GetCapturedStderr();
        RunOutcome out;
        out.stop_reason = runtime_->stop_reason();
        out.ctx = ctx();
        out.ram.assign(runtime_->memory.bytes().begin(), runtime_->memory.bytes().end());
        out.ram_sha256 = corvane::sha256_bytes(std::span<const unsigned char>(out.ram.data(), out.ram.size()));
        out.os_calls = os_calls_;
        out.interpreter_entries = corvane::interpreter_stats().entries;
        return out;
    }

private:
    corvane::Elf32Image image_;
    std::unique_ptr<corvane::Runtime> runtime_;
    std::vector<corvane::PspImport> imports_;
    std::vector<std::string> os_calls_;
};

inline RunOutcome run_interpreted(const std::string& path) { return GuestProgram(path).run(); }
inline RunOutcome run_translated(const std::string& path, RegisterCorpus register_corpus) {
    GuestProgram program(path);
    program.translate(register_corpus);
    return program.run();
}

// Each differing field of two contexts, by name.
inline std::string context_differences(const corvane::AllegrexContext& a, const corvane::AllegrexContext& b) {
    std::string out;
    auto word = [&](const std::string& name, const void* x, const void* y) {
        uint32_t u, v;
        std::memcpy(&u, x, 4);
        std::memcpy(&v, y, 4);
        if (u != v)
            out += " " + name + ": " + corvane::hex32(u) + " vs " + corvane::hex32(v) + ";";
    };
    for (unsigned i = 0; i < 32; ++i) word(corvane::kGprNames[i], &a.gpr[i], &b.gpr[i]);
    word("hi", &a.hi, &b.hi);
    word("lo", &a.lo, &b.lo);
    word("pc", &a.pc, &b.pc);
    for (unsigned i = 0; i < 32; ++i) word("f" + std::to_string(i), &a.fpr[i], &b.fpr[i]);
    word("fcr31", &a.fcr31, &b.fcr31);
    for (unsigned i = 0; i < 128; ++i) word("vfpu" + std::to_string(i), &a.vfpu[i], &b.vfpu[i]);
    for (unsigned i = 0; i < 16; ++i) word("vfpu_control" + std::to_string(i), &a.vfpu_control[i], &b.vfpu_control[i]);
    return out;
}

// The first guest address where two RAM images differ, or 0.
inline uint32_t first_ram_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i])
            return 0x08000000u + static_cast<uint32_t>(i);
    return 0;
}

}  // namespace corpus_test
