// Thread records, their stacks, and the thread lifecycle outside the scheduler.

#include <string>

#include "kit/kernel/kernel.h"
#include "kit/kernel/kernel_switches.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace halvard {

namespace {

using corvane::hex32;
namespace reg = corvane::reg;

// Creates thread records with their guest stacks and takes them through start, exit, termination
// and deletion. A created thread is dormant; start_thread builds its registers from
// thread_template and makes it ready, leaving the actual switch to the scheduler. The loader
// thread skips the ready state and takes over the live context directly. Exit and termination
// return a thread to dormant, the state from which it can be started again or deleted. Records
// live in the threads map, and each owns one stack block that delete_thread gives back.
constexpr uint32_t loader_stack_size = 0x40000;
constexpr uint32_t loader_priority = 32;

}  // namespace

// The map entry owns the record, so the pointer stays good while other threads come and go but
// dangles once delete_thread has erased this uid.
Thread* Kernel::find_thread(int32_t uid) {
    auto it = threads.find(uid);
    return it == threads.end() ? nullptr : it->second.get();
}

const Thread* Kernel::find_thread(int32_t uid) const {
    auto it = threads.find(uid);
    return it == threads.end() ? nullptr : it->second.get();
}

// Returns the new uid, or a kernel error code cast to int32_t. The thread enters the map only
// after its stack exists, so a failed create leaves no half-built record behind.
int32_t Kernel::create_thread(const std::string& name, uint32_t entry, uint32_t priority,
                              uint32_t stack_size, uint32_t attributes, uint32_t thread_gp) {
    if (entry == 0 || (entry & 3) != 0)
        return static_cast<int32_t>(kernel_error::illegal_entry);
    if (priority < 1 || priority > 127)
        return static_cast<int32_t>(kernel_error::illegal_priority);
    if (stack_size < 512)
        return static_cast<int32_t>(kernel_error::illegal_stack_size);

    // Taken before the size and memory checks, so a create that fails there still uses up a uid.
    const int32_t uid = next_uid++;
    // A size within 255 of 4 GiB cannot be rounded in 32 bits, and no partition holds it.
    const uint64_t rounded = (uint64_t{stack_size} + 255) & ~uint64_t{255};
    // Sizes go up to a multiple of 256: 1000 becomes 1024. 0xFFFFFF01 would become 0x100000000,
    // which the 32-bit stack_size field cannot hold.
    if (rounded > 0xFFFFFFFFull)
        return static_cast<int32_t>(kernel_error::no_memory);

    auto thread = std::make_unique<Thread>();
    thread->id = uid;
    thread->name = name;
    thread->entry = entry;
    thread->priority = priority;
    thread->initial_priority = priority;
    thread->attributes = attributes;
    thread->gp = thread_gp;
    thread->stack_size = static_cast<uint32_t>(rounded);

    const int32_t block = allocate_block("stack:" + name, 1, thread->stack_size, 0);
    if (block < 0)
        return static_cast<int32_t>(kernel_error::no_memory);
    thread->stack_block = block;
    thread->stack_base = blocks.at(block).address;
    prepare_thread_stack(*thread);
    thread->status = ThreadStatus::dormant;
    threads[uid] = std::move(thread);

    if (kernel_switches::trace_kernel())
        kernel_switches::trace_line("create thread uid=" + std::to_string(uid) + " name=" + name +
                                    " entry=" + hex32(entry) + " prio=" + hex32(priority));
    return uid;
}

// Lays out the stack and returns the start of the 256-byte area at its top. For a base of
// 0x08800000 and a size of 0x1000, that area starts at 0x08800F00 and the uid goes to 0x08800FC0.
// Both create_thread and start_thread call this, so a restarted thread does not see the top area
// of its last run.
uint32_t Kernel::prepare_thread_stack(Thread& thread) {
    corvane::GuestMemory& memory = runtime->memory;
    const uint32_t top = thread.stack_base + thread.stack_size;
    // The attribute skips only this fill; the zeroed area and the words below are written either
    // way.
    if ((thread.attributes & thread_attr_no_stack_fill) == 0) {
        for (uint32_t a = thread.stack_base; a < top; a += 4)
            memory.store32(a, 0xFFFFFFFF);
    }
    // Must follow the fill, which covers the same bytes, and precede the stores into this area.
    memory.zero(top - 256, 256);
    memory.store32(top - 64, static_cast<uint32_t>(thread.id));
    memory.store32(top - 56, thread.stack_base);
    memory.store32(top - 8, 0xFFFFFFFF);
    memory.store32(top - 4, 0xFFFFFFFF);
    // Replaces the lowest word of the stack, so it too has to come after the fill.
    memory.store32(thread.stack_base, static_cast<uint32_t>(thread.id));
    thread.context_area = top - 256;
    return thread.context_area;
}

// All refusals come before the first change, so a failed start leaves the thread dormant with its
// old context. Success makes it ready without switching to it.
int32_t Kernel::start_thread(corvane::AllegrexContext&, int32_t uid, uint32_t arglen, uint32_t argp) {
    Thread* thread = find_thread(uid);
    if (thread == nullptr)
        return static_cast<int32_t>(kernel_error::unknown_thread);
    if (thread->status != ThreadStatus::dormant)
        return static_cast<int32_t>(kernel_error::thread_not_dormant);

    // Arguments are copied only if both length and address are nonzero. The space taken is a
    // multiple of 16, so 20 bytes occupy 32.
    const bool copies = arglen != 0 && argp != 0;
    const uint64_t rounded = (uint64_t{arglen} + 15) & ~uint64_t{15};
    if (copies) {
        // The block must be readable whole and fit below the context area with the
        // 64-byte frame above sp; anything else would write over what lies below the stack.
        const uint64_t room = thread->stack_size - 256;
        if (!runtime->memory.contains(argp, arglen) || rounded + 64 > room)
            return static_cast<int32_t>(kernel_error::illegal_address);
    }

    corvane::AllegrexContext& c = thread->context;
    // Replaces the full register set, so nothing from an earlier run of this thread carries over.
    c = thread_template;
    c.gpr[reg::gp] = thread->gp;
    // Has to run before the argument copy, because the stack fill would overwrite the copied
    // bytes.
    uint32_t base = prepare_thread_stack(*thread);
    if (copies) {
        corvane::GuestMemory& memory = runtime->memory;
        // With the context area at 0x08800F00 and 20 argument bytes, the copy starts at 0x08800EE0
        // and sp becomes 0x08800EA0.
        const uint32_t destination = base - static_cast<uint32_t>(rounded);
        for (uint32_t i = 0; i < arglen; ++i)
            memory.store8(destination + i, memory.load8(argp + i));
        base = destination;
        c.gpr[reg::a1] = base;
    } else {
        c.gpr[reg::a1] = 0;
    }
    // The guest gets the length it was given, not the rounded one, and gets it even when no bytes
    // were copied.
    c.gpr[reg::a0] = arglen;
    c.gpr[reg::sp] = base - 64;
    c.gpr[reg::k0] = thread->context_area;
    // An entry function that simply returns lands on this address and not on whatever ra held
    // before.
    c.gpr[reg::ra] = thread_exit_address;
    c.pc = thread->entry;
    // Undoes any change_priority made during an earlier run.
    thread->priority = thread->initial_priority;
    make_ready(*thread);

    if (kernel_switches::trace_kernel())
        kernel_switches::trace_line("start thread uid=" + std::to_string(uid) + " name=" + thread->name);
    return 0;
}

// The new thread starts out running in the caller's context, with no pass through the scheduler.
// Failure throws here, as there is no guest caller to take an error code.
void Kernel::start_loader_thread(corvane::AllegrexContext& context, uint32_t entry, uint32_t) {
    const int32_t uid = next_uid++;
    auto thread = std::make_unique<Thread>();
    thread->id = uid;
    thread->name = "module_start";
    thread->entry = entry;
    thread->priority = loader_priority;
    thread->initial_priority = loader_priority;
    thread->gp = gp;
    thread->stack_size = loader_stack_size;
    thread->attributes = 0;

    const int32_t block = allocate_block("module_start stack", 1, loader_stack_size, 0);
    if (block < 0)
        throw corvane::Error("The guest memory partition has no room for the 256 KiB stack of the first guest "
                             "thread \"module_start\" (" + std::to_string(free_memory()) +
                             " bytes free above the executable).");
    thread->stack_block = block;
    thread->stack_base = blocks.at(block).address;
    prepare_thread_stack(*thread);
    thread->status = ThreadStatus::running;

    // Kept aside because the template assignment below overwrites these two argument registers as
    // well.
    const uint32_t a0 = context.gpr[reg::a0];
    const uint32_t a1 = context.gpr[reg::a1];
    context = thread_template;
    context.gpr[reg::a0] = a0;
    context.gpr[reg::a1] = a1;
    context.gpr[reg::k0] = thread->context_area;
    context.gpr[reg::sp] = thread->context_area - 64;
    context.gpr[reg::ra] = thread_exit_address;
    context.pc = entry;

    current_thread = uid;
    // Reads the name while the local pointer still owns the record; the next line moves it away.
    corvane::set_runtime_thread_identity(uid, thread->name);
    threads[uid] = std::move(thread);
}

// Does not save the context, since a later start rebuilds it from the template. On return the
// context belongs to whatever schedule picked.
void Kernel::exit_current_thread(corvane::AllegrexContext& context, int32_t status, bool delete_it) {
    Thread* self = find_thread(current_thread);
    if (kernel_switches::trace_kernel())
        kernel_switches::trace_line("exit thread uid=" + std::to_string(current_thread) +
                                    " name=" + (self ? self->name : std::string("?")) +
                                    " status=" + std::to_string(status));
    if (self != nullptr) {
        // Copied because the record, and its id with it, may be gone after delete_thread.
        const int32_t uid = self->id;
        self->exit_status = status;
        // Set before the deletion below, as delete_thread refuses a thread that is still running.
        self->status = ThreadStatus::dormant;
        // Guest calls still open on this thread can never return now.
        guest_calls.erase(uid);
        // Threads waiting for this one receive its exit status as their v0. end_wait only changes
        // records, so walking the map stays valid.
        for (auto& [other_uid, other] : threads) {
            if (other->status == ThreadStatus::waiting && other->wait.type == WaitType::thread_end &&
                other->wait.object == uid)
                end_wait(*other, static_cast<uint32_t>(status));
        }
        if (delete_it)
            delete_thread(uid);
    }
    current_thread = 0;
    schedule(context);
}

// Works only on other threads; the current one has to leave through exit_current_thread, which
// also finds a successor.
int32_t Kernel::terminate_thread(corvane::AllegrexContext&, int32_t uid, bool delete_it) {
    Thread* thread = find_thread(uid);
    if (thread == nullptr)
        return static_cast<int32_t>(kernel_error::unknown_thread);
    if (uid == current_thread)
        return static_cast<int32_t>(kernel_error::illegal_thread);
    // Done while the wait is still intact: it takes the thread out of its object's queue, which
    // may let others be served, or runs the cancel of a host wait.
    if (thread->status == ThreadStatus::waiting)
        remove_waiter(*thread);
    thread->status = ThreadStatus::dormant;
    thread->exit_status = static_cast<int32_t>(kernel_error::thread_terminated);
    guest_calls.erase(uid);
    return delete_it ? delete_thread(uid) : 0;
}

// Accepts only dormant or dead threads. The erase destroys the record, so pointers to it held by
// callers are invalid afterwards.
int32_t Kernel::delete_thread(int32_t uid) {
    Thread* thread = find_thread(uid);
    if (thread == nullptr)
        return static_cast<int32_t>(kernel_error::unknown_thread);
    if (thread->status != ThreadStatus::dormant && thread->status != ThreadStatus::dead)
        return static_cast<int32_t>(kernel_error::thread_not_dormant);
    if (thread->stack_block != 0)
        free_block(thread->stack_block);
    guest_calls.erase(uid);
    threads.erase(uid);
    return 0;
}

// A uid of 0 means the calling thread, and a priority of 0 means the caller's own current
// priority. No switch happens here; the new value counts at the next scheduling point.
int32_t Kernel::change_priority(corvane::AllegrexContext&, int32_t uid, uint32_t priority) {
    if (uid == 0)
        uid = current_thread;
    Thread* thread = find_thread(uid);
    if (thread == nullptr)
        return static_cast<int32_t>(kernel_error::unknown_thread);
    if (thread->status == ThreadStatus::dormant)
        return static_cast<int32_t>(kernel_error::thread_dormant);
    if (priority == 0) {
        const Thread* self = find_thread(current_thread);
        priority = self ? self->priority : thread->priority;
    }
    // Zero has been replaced by now, so only the upper bound is left to check: 127 passes, 128
    // does not.
    if (priority >= 128)
        return static_cast<int32_t>(kernel_error::illegal_priority);
    thread->priority = priority;
    // A ready thread goes behind those already ready at its new priority, even if the number did
    // not change.
    if (thread->status == ThreadStatus::ready)
        thread->ready_sequence = ready_counter++;
    return 0;
}

// The value the entry function left in v0 becomes the exit status. A thread named "module_start"
// is also deleted, so its stack block is freed; others stay dormant and can be restarted.
void Kernel::thread_exit_stub(corvane::AllegrexContext& context) {
    const Thread* self = find_thread(current_thread);
    const bool delete_it = self != nullptr && self->name == "module_start";
    exit_current_thread(context, static_cast<int32_t>(context.gpr[reg::v0]), delete_it);
}

void Kernel::idle_stub(corvane::AllegrexContext& context) {
    current_thread = 0;
    schedule(context);
}

}  // namespace halvard
