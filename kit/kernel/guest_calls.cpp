// Host-to-guest calls made by an HLE function on the calling thread.

#include "kit/kernel/kernel.h"
#include "runtime/runtime.h"

namespace halvard {

namespace {

namespace reg = corvane::reg;

}  // namespace

void Kernel::call_guest(corvane::AllegrexContext& context, uint32_t target, const std::array<uint32_t, 8>& args,
                        std::function<void(corvane::AllegrexContext&, uint32_t)> completion, uint32_t argc) {
    // ra is saved because it is overwritten below. Frames form a stack per thread, so a nested
    // guest call returns to the innermost caller first.
    guest_calls[current_thread].push_back(GuestCallFrame{context.gpr[reg::ra], std::move(completion)});
    for (unsigned i = 0; i < 4; ++i)
        context.gpr[reg::a0 + i] = args[i];
    // The first four arguments are always written, but t0 to t3 change only as far as argc
    // reaches: argc 6 sets t0 and t1.
    for (uint32_t i = 4; i < 8; ++i) {
        if (argc > i)
            context.gpr[reg::t0 + (i - 4)] = args[i];
    }
    context.gpr[reg::ra] = guest_call_return_address;
    context.pc = target;
}

void Kernel::guest_call_return_stub(corvane::AllegrexContext& context) {
    auto it = guest_calls.find(current_thread);
    if (it == guest_calls.end() || it->second.empty()) {
        if (runtime != nullptr)
            runtime->stop("guest call returned in a thread that made none");
        return;
    }
    // The frame is taken off before its completion runs, since a completion that calls call_guest
    // pushes onto this same stack.
    GuestCallFrame frame = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty())
        guest_calls.erase(it);
    // Set before the completion, so a completion that starts another guest call saves the right ra
    // and its new pc stands.
    context.gpr[reg::ra] = frame.return_address;
    context.pc = frame.return_address;
    frame.completion(context, context.gpr[reg::v0]);
}

}  // namespace halvard
