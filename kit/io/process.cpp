// LoadExecForUser (the game's end), StdioForUser (the standard stream handles) and
// ModuleMgrForUser: module loads are answered with a uid and a name, without loading code.

#include <algorithm>
#include <array>
#include <iostream>
#include <string>

#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/io/open_files.h"
#include "kit/io/system_registrars.h"
#include "kit/kernel/kernel.h"
#include "runtime/error.h"

namespace halvard {

namespace {

using corvane::AllegrexContext;
using corvane::Runtime;
namespace reg = corvane::reg;

// The single id answered to both module id queries, whatever address the guest passes.
constexpr uint32_t own_module_id = 0x01000001;
// With 256 bytes read and 43 needed from the tag on, a "~PSP" that starts after offset 213 is not
// found.
constexpr size_t module_head_size = 256;
constexpr size_t module_path_limit = 256;
constexpr size_t header_span = 43;      // "~PSP" needs this many bytes from its start
constexpr size_t name_offset = 10;
constexpr size_t name_limit = 28;

void answer(AllegrexContext& ctx, uint32_t value) { kernel().finish(ctx, value); }

// Stops the runtime instead of finishing the call, so no result is given to the guest.
void sceKernelExitGame(Runtime& rt, AllegrexContext&) { rt.stop("guest called sceKernelExitGame"); }

// Each load takes a fresh uid from the kernel's counter, even for a module loaded before. The log
// key holds only the module name, not the description.
void answer_stock_module(AllegrexContext& ctx, std::span<const uint8_t> head, const std::string& description) {
    const std::string name = stock_module_name(head);
    const uint32_t uid = static_cast<uint32_t>(kernel().next_uid++);
    log_once("module:" + name, "[module] loaded stock module " + name + description + " (HLE)");
    answer(ctx, uid);
}

void sceKernelLoadModuleByID(Runtime&, AllegrexContext& ctx) {
    std::array<uint8_t, module_head_size> head{};
    const uint64_t count = read_open_file(ctx.gpr[reg::a0], 0, head.data(), head.size());
    // Limiting the count to the buffer size keeps first() within its precondition; a longer span
    // would be undefined behaviour. Only the bytes counted as read are searched for a name.
    answer_stock_module(ctx, std::span(head).first(std::min<uint64_t>(count, head.size())), "");
}

void sceKernelLoadModule(Runtime& rt, AllegrexContext& ctx) {
    const std::string path = read_cstring(rt.memory, ctx.gpr[reg::a0], module_path_limit);
    std::array<uint8_t, module_head_size> head{};
    const int64_t count = read_guest_file(path, 0, head.data(), head.size());
    // A negative count is an error code. It goes to the guest as the same 32 bits, and the early
    // return means that no uid is used up. The cast to unsigned further down relies on this test.
    if (count < 0) {
        const uint32_t error = static_cast<uint32_t>(count);
        std::cerr << "[module] cannot load " << path << ": " << corvane::hex32(error) << "\n" << std::flush;
        answer(ctx, error);
        return;
    }
    answer_stock_module(ctx, std::span(head).first(std::min<uint64_t>(static_cast<uint64_t>(count), head.size())),
                        " from " + path);
}

// Start, stop and unload: no module table exists, any uid is accepted and given back.
corvane::HleHandler module_operation(const char* name) {
    // The handler keeps the pointer, not a copy of the text, so the name must outlive the
    // registration; register_process passes string literals. Answering a0 hands the caller's uid
    // back as the result.
    return [name](Runtime&, AllegrexContext& ctx) {
        log_once(std::string("module-op:") + name, std::string("[module] ") + name);
        answer(ctx, ctx.gpr[reg::a0]);
    };
}

// The exit status comes from a1, and the call ends through the kernel's thread exit rather than
// through answer.
void sceKernelStopUnloadSelfModuleWithStatus(Runtime&, AllegrexContext& ctx) {
    kernel().exit_current_thread(ctx, static_cast<int32_t>(ctx.gpr[reg::a1]), true);
}

}  // namespace

std::string stock_module_name(std::span<const uint8_t> head) {
    // Adding to p instead of subtracting from the size matters: with fewer than 43 bytes, an
    // unsigned size - 43 would wrap to a huge limit. An empty or short head skips the loop and
    // gives "unknown".
    for (size_t p = 0; p + header_span <= head.size(); ++p) {
        if (head[p] != '~' || head[p + 1] != 'P' || head[p + 2] != 'S' || head[p + 3] != 'P')
            continue;
        std::string name;
        // For a tag at offset 0 the name takes bytes 10 to 37 at most, which lies inside the 43
        // bytes already checked. The first match decides, even if its name is empty.
        for (size_t i = p + name_offset; i < head.size() && name.size() < name_limit && head[i] != 0; ++i)
            name.push_back(static_cast<char>(head[i]));
        return name;
    }
    return "unknown";
}

void register_process(HleRegistrar& r) {
    r.add("LoadExecForUser", "sceKernelRegisterExitCallback", answer_zero_system);
    r.add("LoadExecForUser", "sceKernelExitGame", sceKernelExitGame);

    r.add("StdioForUser", "sceKernelStdin", [](Runtime&, AllegrexContext& ctx) { answer(ctx, 0); });
    r.add("StdioForUser", "sceKernelStdout", [](Runtime&, AllegrexContext& ctx) { answer(ctx, 1); });
    r.add("StdioForUser", "sceKernelStderr", [](Runtime&, AllegrexContext& ctx) { answer(ctx, 2); });

    const char* modules = "ModuleMgrForUser";
    r.add(modules, "sceKernelGetModuleId", [](Runtime&, AllegrexContext& ctx) { answer(ctx, own_module_id); });
    r.add(modules, "sceKernelGetModuleIdByAddress", [](Runtime&, AllegrexContext& ctx) { answer(ctx, own_module_id); });
    r.add(modules, "sceKernelLoadModuleByID", sceKernelLoadModuleByID);
    r.add(modules, "sceKernelLoadModule", sceKernelLoadModule);
    // Each operation gets its own handler so that the log key differs by name; the answer is the
    // same for all three.
    r.add(modules, "sceKernelStartModule", module_operation("sceKernelStartModule"));
    r.add(modules, "sceKernelStopModule", module_operation("sceKernelStopModule"));
    r.add(modules, "sceKernelUnloadModule", module_operation("sceKernelUnloadModule"));
    r.add(modules, "sceKernelStopUnloadSelfModuleWithStatus", sceKernelStopUnloadSelfModuleWithStatus);
}

}  // namespace halvard
