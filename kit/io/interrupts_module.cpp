// InterruptManager: sub-interrupt handlers in the kernel's table; the kernel calls the enabled
// handlers of interrupt 30 at every vblank.

#include "kit/hle/hle_registrar.h"
#include "kit/io/system_registrars.h"
#include "kit/kernel/kernel.h"

namespace halvard {

namespace {

using corvane::AllegrexContext;
using corvane::Runtime;
namespace reg = corvane::reg;

constexpr uint32_t no_such_handler = 0x800200D2;

// The interrupt number comes from a0 and the handlers below it are keyed by a1. The lookup creates
// an empty table for a number not seen before, so callers can use the reference without a check.
std::map<int32_t, SubInterruptHandler>& handlers_of(const AllegrexContext& ctx) {
    return kernel().interrupt_handlers[static_cast<int32_t>(ctx.gpr[reg::a0])];
}

void sceKernelRegisterSubIntrHandler(Runtime&, AllegrexContext& ctx) {
    // An entry registered again keeps its enabled flag.
    SubInterruptHandler& entry = handlers_of(ctx)[static_cast<int32_t>(ctx.gpr[reg::a1])];
    entry.handler = ctx.gpr[reg::a2];
    entry.argument = ctx.gpr[reg::a3];
    kernel().finish(ctx, 0);
}

// The enabled flag goes with the erased entry. A second release of the same handler erases nothing
// and answers no_such_handler.
void sceKernelReleaseSubIntrHandler(Runtime&, AllegrexContext& ctx) {
    const bool erased = handlers_of(ctx).erase(static_cast<int32_t>(ctx.gpr[reg::a1])) != 0;
    kernel().finish(ctx, erased ? 0 : no_such_handler);
}

// Uses find and not the creating lookup of the registration, so enabling a number that was not
// registered is refused and does not leave an entry without a handler address in the table.
void sceKernelEnableSubIntr(Runtime&, AllegrexContext& ctx) {
    auto& handlers = handlers_of(ctx);
    const auto it = handlers.find(static_cast<int32_t>(ctx.gpr[reg::a1]));
    if (it == handlers.end()) {
        kernel().finish(ctx, no_such_handler);
        return;
    }
    it->second.enabled = true;
    kernel().finish(ctx, 0);
}

}  // namespace

void register_interrupts(HleRegistrar& r) {
    r.add("InterruptManager", "sceKernelRegisterSubIntrHandler", sceKernelRegisterSubIntrHandler);
    r.add("InterruptManager", "sceKernelReleaseSubIntrHandler", sceKernelReleaseSubIntrHandler);
    r.add("InterruptManager", "sceKernelEnableSubIntr", sceKernelEnableSubIntr);
}

}  // namespace halvard
