// Memory blocks of the guest partition, free-memory queries, SDK version setters,
// the guest's printf, the power tick, the volatile-memory lock and the DMA copy.

#include "kit/hle/system_memory.h"

#include <array>
#include <cstdio>
#include <string>

#include "kit/hle/guest_copy.h"
#include "kit/hle/guest_output.h"
#include "kit/hle/hle_errors.h"
#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/hle/kernel_printf.h"
#include "kit/kernel/kernel.h"
#include "kit/settings/env.h"

namespace halvard {

namespace {

namespace reg = corvane::reg;
using corvane::AllegrexContext;
using corvane::Runtime;

// Binds guest calls of three modules to handlers that read the argument registers, do their work
// through the kernel or guest memory, and answer in the caller's context. Block calls leave all
// bookkeeping to the kernel and deal in its uids. The volatile-memory calls share one flag: the
// lock waits until it is clear, the try form refuses at once, and the unlock clears it. The DMA
// copy checks both ranges first, reports copies that touch VRAM when tracing is on, then moves the
// bytes.
constexpr const char* sysmem = "SysMemUserForUser";
constexpr const char* suspend = "sceSuspendForUser";
constexpr uint32_t volatile_memory_address = 0x08400000;
constexpr uint32_t volatile_memory_size = 0x00400000;

// Null until set_vram_copy_observer runs, so dmac_memcpy tests it before the call.
VramCopyObserver vram_copy_observer = nullptr;
// Caps the printed trace lines only; the observer is still called after the limit is reached.
constexpr uint32_t fbtex_line_limit = 400;

// A plain flag for the whole process: it records neither an owner nor a count.
bool volatile_memory_locked = false;

// The cast keeps the bits, so a negative result reaches the guest as the same 32-bit pattern: -1
// becomes 0xFFFFFFFF.
void finish(AllegrexContext& ctx, int32_t value) { kernel().finish(ctx, static_cast<uint32_t>(value)); }

// The partition number in a0 is not read. The fifth argument arrives in t0, because the guest's
// calling convention goes on from a3 to t0.
void alloc_partition_memory(Runtime& rt, AllegrexContext& ctx) {
    const std::string name = read_cstring(rt.memory, ctx.gpr[reg::a1], 32);
    finish(ctx, kernel().allocate_block(name, ctx.gpr[reg::a2], ctx.gpr[reg::a3], ctx.gpr[reg::t0]));
}

// Bound to both free calls, since both allocators take their blocks from the same kernel table.
void free_block(Runtime&, AllegrexContext& ctx) {
    finish(ctx, kernel().free_block(static_cast<int32_t>(ctx.gpr[reg::a0])));
}

// The result is the address itself, so an unknown uid answers 0 here, where get_memory_block_addr
// answers an error code.
void get_block_head_addr(Runtime&, AllegrexContext& ctx) {
    const MemoryBlock* block = kernel().find_block(static_cast<int32_t>(ctx.gpr[reg::a0]));
    kernel().finish(ctx, block != nullptr ? block->address : 0);
}

void alloc_memory_block(Runtime& rt, AllegrexContext& ctx) {
    const uint32_t type = ctx.gpr[reg::a1];
    // Only types 0 and 1 pass; type 2, for example, is refused before the name is read or a block
    // is made.
    if (type != 0 && type != 1) {
        kernel().finish(ctx, kernel_error::illegal_memory_type);
        return;
    }
    const std::string name = read_cstring(rt.memory, ctx.gpr[reg::a0], 32);
    finish(ctx, kernel().allocate_block(name, type, ctx.gpr[reg::a2], 0));
}

// The address goes out through the pointer in a1 and v0 carries just the status. The uid is
// checked first, so an unknown one leaves the guest's word untouched.
void get_memory_block_addr(Runtime& rt, AllegrexContext& ctx) {
    const MemoryBlock* block = kernel().find_block(static_cast<int32_t>(ctx.gpr[reg::a0]));
    if (block == nullptr) {
        kernel().finish(ctx, kernel_error::unknown_block);
        return;
    }
    // A null result pointer skips the store and the call still answers 0.
    if (const uint32_t result = ctx.gpr[reg::a1]; result != 0)
        rt.memory.store32(result, block->address);
    kernel().finish(ctx, 0);
}

void max_free_mem_size(Runtime&, AllegrexContext& ctx) { kernel().finish(ctx, kernel().largest_free_memory()); }

void total_free_mem_size(Runtime&, AllegrexContext& ctx) { kernel().finish(ctx, kernel().free_memory()); }

// The SDK version setters and the power tick: nothing to keep.
void answer_zero(Runtime&, AllegrexContext& ctx) { kernel().finish(ctx, 0); }

// The format is in a0 and its values are taken from the seven registers after it, a1 to a3 and
// then t0 to t3. The answer is 0, not a character count.
void kernel_printf(Runtime& rt, AllegrexContext& ctx) {
    const std::array<uint32_t, 7> arguments = {ctx.gpr[reg::a1], ctx.gpr[reg::a2], ctx.gpr[reg::a3],
                                               ctx.gpr[reg::t0], ctx.gpr[reg::t1], ctx.gpr[reg::t2],
                                               ctx.gpr[reg::t3]};
    // The guest's format carries its own newlines.
    write_guest_output(2, format_kernel_printf(rt.memory, ctx.gpr[reg::a0], arguments));
    kernel().finish(ctx, 0);
}

// The caller must have found the flag clear, as nothing is tested here. The guest is told of
// 0x00400000 bytes from 0x08400000, which end just below 0x08800000; a null output address is
// skipped.
void take_volatile_memory(corvane::GuestMemory& memory, uint32_t address_out, uint32_t size_out) {
    volatile_memory_locked = true;
    if (address_out != 0)
        memory.store32(address_out, volatile_memory_address);
    if (size_out != 0)
        memory.store32(size_out, volatile_memory_size);
}

// A held lock waits for the scheduler's poll; an unlock wakes nobody directly.
void volatile_mem_lock(Runtime& rt, AllegrexContext& ctx) {
    // Both addresses are copied out now because the poll may run long after this call. It also
    // keeps a pointer to guest memory, which must outlive the wait.
    const uint32_t address_out = ctx.gpr[reg::a1];
    const uint32_t size_out = ctx.gpr[reg::a2];
    corvane::GuestMemory* memory = &rt.memory;
    kernel().wait_host(
        ctx, std::nullopt,
        [memory, address_out, size_out](bool) -> std::optional<uint32_t> {
            // An empty answer keeps the thread waiting.
            if (volatile_memory_locked)
                return std::nullopt;
            // Test and take happen in one poll, so of two waiters the first one polled gets the
            // memory and the second finds the flag set again.
            take_volatile_memory(*memory, address_out, size_out);
            return 0u;
        },
        false);
}

void volatile_mem_try_lock(Runtime& rt, AllegrexContext& ctx) {
    // A refused try leaves both output words as they were.
    if (volatile_memory_locked) {
        kernel().finish(ctx, hle_error::volatile_memory_locked);
        return;
    }
    take_volatile_memory(rt.memory, ctx.gpr[reg::a1], ctx.gpr[reg::a2]);
    kernel().finish(ctx, 0);
}

// Clears the flag whoever set it, and answers 0 even if it was already clear.
void volatile_mem_unlock(Runtime&, AllegrexContext& ctx) {
    volatile_memory_locked = false;
    kernel().finish(ctx, 0);
}

// The mask drops the top three address bits, so mirrors count as well: 0x44088000 gives 0x44, then
// 4, which is VRAM, while 0x08800000 gives 8, which is not.
bool in_vram(uint32_t address) { return ((address >> 24) & 0x1F) == 4; }

void dmac_memcpy(Runtime& rt, AllegrexContext& ctx) {
    // Read once, at the first copy; a later change of the environment has no effect.
    static const bool trace_fb_textures = env_set("TRACE_FB_TEXTURES");
    static uint32_t lines = 0;
    const uint32_t destination = ctx.gpr[reg::a0];
    const uint32_t source = ctx.gpr[reg::a1];
    const uint32_t count = ctx.gpr[reg::a2];
    // Both whole ranges are checked before a byte moves, so a refused copy writes nothing.
    if (destination == 0 || source == 0 || !rt.memory.contains(destination, count) ||
        !rt.memory.contains(source, count)) {
        kernel().finish(ctx, hle_error::invalid_pointer);
        return;
    }
    if (trace_fb_textures && (in_vram(source) || in_vram(destination))) {
        if (lines < fbtex_line_limit) {
            ++lines;
            std::printf("[fbtex] sceDmacMemcpy 0x%x -> 0x%x (%u bytes)\n", source, destination, count);
        }
        // Copies out of VRAM alone are reported here, and before the bytes move, so the observer
        // still finds the old destination contents.
        if (in_vram(source) && vram_copy_observer != nullptr)
            vram_copy_observer(destination, source, count);
    }
    // Overlapping ranges copy as memmove does.
    const bool inside = destination >= source && uint64_t{destination} < uint64_t{source} + count;
    // With source 0x08900000, count 0x100 and destination 0x08900010, an ascending copy would
    // overwrite source bytes before reading them, so it runs descending. The sum is 64-bit so that
    // it cannot wrap near the top of the address space.
    copy_guest_bytes(rt.memory, destination, source, count, inside ? CopyOrder::descending : CopyOrder::ascending);
    kernel().finish(ctx, 0);
}

}  // namespace

// Holds one observer: a new one replaces the last, and null turns the reports off.
void set_vram_copy_observer(VramCopyObserver observer) { vram_copy_observer = observer; }

void register_sysmem(HleRegistrar& registrar) {
    registrar.add(sysmem, "sceKernelAllocPartitionMemory", alloc_partition_memory);
    registrar.add(sysmem, "sceKernelFreePartitionMemory", free_block);
    registrar.add(sysmem, "sceKernelGetBlockHeadAddr", get_block_head_addr);
    registrar.add(sysmem, "sceKernelAllocMemoryBlock", alloc_memory_block);
    registrar.add(sysmem, "sceKernelGetMemoryBlockAddr", get_memory_block_addr);
    registrar.add(sysmem, "sceKernelFreeMemoryBlock", free_block);
    registrar.add(sysmem, "sceKernelMaxFreeMemSize", max_free_mem_size);
    registrar.add(sysmem, "sceKernelTotalFreeMemSize", total_free_mem_size);
    registrar.add(sysmem, "sceKernelSetCompilerVersion", answer_zero);
    registrar.add(sysmem, "sceKernelSetCompiledSdkVersion", answer_zero);
    registrar.add(sysmem, "sceKernelSetCompiledSdkVersion370", answer_zero);
    registrar.add(sysmem, "sceKernelSetCompiledSdkVersion603_605", answer_zero);
    registrar.add(sysmem, "sceKernelPrintf", kernel_printf);
    registrar.add(suspend, "sceKernelPowerTick", answer_zero);
    registrar.add(suspend, "sceKernelVolatileMemLock", volatile_mem_lock);
    registrar.add(suspend, "sceKernelVolatileMemTryLock", volatile_mem_try_lock);
    registrar.add(suspend, "sceKernelVolatileMemUnlock", volatile_mem_unlock);
    registrar.add("sceDmac", "sceDmacMemcpy", dmac_memcpy);
}

void reset_volatile_memory_for_tests() { volatile_memory_locked = false; }

}  // namespace halvard
