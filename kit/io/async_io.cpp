/*
 * Gives the guest asynchronous file calls without any background work: an operation runs to its
 * end inside the call that starts it, and its 64-bit result waits on the descriptor. A descriptor
 * holds one result at a time, so a new operation is refused until the old result has been
 * collected. Wait, poll and status calls share one collecting path, which also frees descriptors
 * whose close or failed open was waiting for that moment. The descriptor table in the I/O state is
 * what ties the calls together.
 */
#include "kit/io/async_io.h"

#include <string>

#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/io/device_control.h"
#include "kit/io/io_trace.h"
#include "kit/io/open_files.h"
#include "kit/kernel/kernel.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace halvard {

namespace reg = corvane::reg;
using corvane::hex32;
using Context = corvane::AllegrexContext;

namespace {

constexpr const char* module_name = "IoFileMgrForUser";

// The result is stored and marked pending before the callback is notified, so a callback that
// collects at once finds it. A callback id of 0 means none is set.
void store_result(OpenFile& file, int64_t value) {
    file.async_result = value;
    file.async_pending = true;
    if (file.callback_id != 0)
        kernel().notify_callback(file.callback_id, file.callback_arg);
}

// Keeps 32-bit error codes negative in the 64-bit result: 0x80010009 becomes 0xFFFFFFFF80010009,
// while 0x200 stays 0x200.
int64_t sign_extend(uint32_t value) { return static_cast<int32_t>(value); }

// The operation runs only on a free descriptor; its own errors become the kept result.
template <typename Operation>
corvane::HleHandler async_operation(Operation operation) {
    // Wraps an operation as a guest function. A missing or busy descriptor is reported in the
    // call's own return value and the operation does not run; otherwise the call returns 0, even
    // when the operation failed, and the guest sees that error on collecting.
    return [operation](corvane::Runtime& runtime, Context& context) {
        const uint32_t fd = context.gpr[reg::a0];
        uint32_t error = 0;
        if (find_async_file(fd, error) == nullptr) {
            kernel().finish(context, error);
            return;
        }
        const int64_t value = operation(runtime, context, fd);
        // The operation may not close the descriptor, but look it up afresh all the same.
        if (OpenFile* file = io_state().find(fd))
            store_result(*file, value);
        kernel().finish(context, 0);
    };
}

// Opens the file at once and returns a descriptor in both cases. On success the kept result is the
// descriptor number itself, so the guest gets the same value from this call and from collecting. A
// failure is logged even with tracing off.
void open_async(corvane::Runtime& runtime, Context& context) {
    const std::string path = read_cstring(runtime.memory, context.gpr[reg::a0], 256);
    const uint32_t flags = context.gpr[reg::a1];
    const int64_t result = open_guest_file(path, flags);
    if (io_trace_on() || result < 0)
        io_log("[io] open async " + path + " flags=" + hex32(flags) + " -> " +
               hex32(static_cast<uint32_t>(result)) + "\n");
    IoState& state = io_state();
    if (result >= 0) {
        const uint32_t fd = static_cast<uint32_t>(result);
        store_result(*state.find(fd), result);
        kernel().finish(context, fd);
        return;
    }
    // The guest learns of the failure only when it collects the result.
    OpenFile closed;
    // This placeholder entry exists only to carry the error; close_when_collected makes
    // take_async_result remove it once the guest has read the code.
    closed.kind = OpenFileKind::Closed;
    closed.path = path;
    closed.async_result = result;
    closed.async_pending = true;
    closed.close_when_collected = true;
    kernel().finish(context, state.insert(std::move(closed)));
}

// The register holding the result's address is a parameter because the status call passes it in
// a2, the others in a1.
void collect(corvane::Runtime& runtime, Context& context, unsigned address_register) {
    kernel().finish(context, take_async_result(runtime, context.gpr[reg::a0], context.gpr[address_register]));
}

}  // namespace

OpenFile* find_async_file(uint32_t fd, uint32_t& error) {
    OpenFile* file = io_state().find(fd);
    if (file == nullptr) {
        error = io_error::bad_descriptor;
        return nullptr;
    }
    // The second test also refuses a descriptor that is closing, so no operation can start on an
    // entry about to be removed.
    if (file->async_pending || file->close_when_collected) {
        error = io_error::async_busy;
        return nullptr;
    }
    error = 0;
    return file;
}

uint32_t take_async_result(corvane::Runtime& runtime, uint32_t fd, uint32_t address) {
    OpenFile* file = io_state().find(fd);
    if (file == nullptr)
        return io_error::bad_descriptor;
    if (!file->async_pending)
        return io_error::async_nothing;
    const int64_t result = file->async_result;
    // Clearing the mark makes a result collectable once: a second call gets async_nothing, and a
    // new operation may start.
    file->async_pending = false;
    if (address != 0)
        store64(runtime.memory, address, static_cast<uint64_t>(result));
    if (io_trace_on())
        io_log("[io] async result fd=" + std::to_string(fd) + " -> " + std::to_string(result) + "\n");
    // Comes last because closing ends the entry that file points to; the result was copied out
    // before.
    if (file->close_when_collected)
        close_open_file(fd);
    return 0;
}

void register_async_io(HleRegistrar& registrar) {
    registrar.add(module_name, "sceIoIoctlAsync",
                  async_operation([](corvane::Runtime& runtime, Context& context, uint32_t) {
                      return sign_extend(ioctl_open_file(runtime, context));
                  }));
    registrar.add(module_name, "sceIoOpenAsync", open_async);
    registrar.add(module_name, "sceIoCloseAsync", async_operation([](corvane::Runtime&, Context&, uint32_t fd) {
                      // async_operation has already found this descriptor, so the lookup cannot
                      // give null here.
                      OpenFile& file = *io_state().find(fd);
                      // The stream and filter are released now, but the entry stays in the table
                      // so that the result 0 can still be collected. Closing the descriptor
                      // outright here would leave the wrapper nothing to store that result on.
                      file.stream.reset();
                      file.filter.reset();
                      file.kind = OpenFileKind::Closed;
                      file.close_when_collected = true;
                      return int64_t{0};
                  }));
    registrar.add(module_name, "sceIoReadAsync",
                  async_operation([](corvane::Runtime& runtime, Context& context, uint32_t fd) {
                      return sign_extend(read_into_guest(runtime, fd, context.gpr[reg::a1], context.gpr[reg::a2]));
                  }));
    registrar.add(module_name, "sceIoWriteAsync",
                  async_operation([](corvane::Runtime& runtime, Context& context, uint32_t fd) {
                      return sign_extend(write_from_guest(runtime, fd, context.gpr[reg::a1], context.gpr[reg::a2]));
                  }));
    registrar.add(module_name, "sceIoLseekAsync", async_operation([](corvane::Runtime&, Context& context, uint32_t fd) {
                      // A 64-bit argument takes an even-numbered register pair, so a1 is skipped:
                      // a2 holds the low half and a3 the high half. With a2 = 0x10 and a3 = 1 the
                      // offset is 0x100000010.
                      const uint64_t offset = context.gpr[reg::a2] | (uint64_t{context.gpr[reg::a3]} << 32);
                      return seek_open_file(fd, static_cast<int64_t>(offset), context.gpr[reg::t0]);
                  }));
    registrar.add(module_name, "sceIoLseek32Async",
                  async_operation([](corvane::Runtime&, Context& context, uint32_t fd) {
                      // The 32-bit offset is signed, so 0xFFFFFFFC seeks by -4 rather than by
                      // almost 4 GiB.
                      return seek_open_file(fd, sign_extend(context.gpr[reg::a1]), context.gpr[reg::a2]);
                  }));
    // None of them waits: the result exists before the guest can ask, and the
    // callback variant runs no callbacks.
    registrar.add(module_name, "sceIoWaitAsync",
                  [](corvane::Runtime& runtime, Context& context) { collect(runtime, context, reg::a1); });
    registrar.add(module_name, "sceIoWaitAsyncCB",
                  [](corvane::Runtime& runtime, Context& context) { collect(runtime, context, reg::a1); });
    registrar.add(module_name, "sceIoPollAsync",
                  [](corvane::Runtime& runtime, Context& context) { collect(runtime, context, reg::a1); });
    registrar.add(module_name, "sceIoGetAsyncStat",
                  [](corvane::Runtime& runtime, Context& context) { collect(runtime, context, reg::a2); });
    registrar.add(module_name, "sceIoSetAsyncCallback", [](corvane::Runtime&, Context& context) {
        OpenFile* file = io_state().find(context.gpr[reg::a0]);
        if (file == nullptr) {
            kernel().finish(context, io_error::bad_descriptor);
            return;
        }
        file->callback_id = static_cast<int32_t>(context.gpr[reg::a1]);
        file->callback_arg = context.gpr[reg::a2];
        // A result that was already waiting when the callback is set is announced now; otherwise
        // the guest would hear nothing of it, since store_result has already run.
        if (file->async_pending && file->callback_id != 0)
            kernel().notify_callback(file->callback_id, file->callback_arg);
        kernel().finish(context, 0);
    });
    registrar.add(module_name, "sceIoChangeAsyncPriority", [](corvane::Runtime&, Context& context) {
        const uint32_t fd = context.gpr[reg::a0];
        // Descriptor 0xFFFFFFFF is accepted without a lookup. No priority is stored, as operations
        // finish inside their own call and have nothing to schedule.
        const bool known = fd == 0xFFFFFFFF || io_state().find(fd) != nullptr;
        kernel().finish(context, known ? 0 : io_error::bad_descriptor);
    });
}

}  // namespace halvard
