/*
 * Answers the guest's control commands for open files and for named devices. Both entry points
 * unpack the same argument registers, then choose by command number and check the buffer addresses
 * and lengths before using them. File commands work on the descriptor's entry in the shared I/O
 * state, which also holds the read-aheads that were started and not yet waited for. A command that
 * is not handled still returns 0, so the log line is the only sign of it.
 */
#include "kit/io/device_control.h"

#include <cstdio>
#include <string>

#include "kit/hle/hle_helpers.h"
#include "kit/io/file_namespace.h"
#include "kit/io/io_trace.h"
#include "kit/io/open_files.h"
#include "kit/kernel/kernel.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace halvard {

namespace reg = corvane::reg;
using corvane::hex32;

namespace {

struct ControlArguments {
    uint32_t command;
    uint32_t input;
    uint32_t input_length;
    uint32_t output;
    uint32_t output_length;
};

// a0 is left out because its meaning differs: a descriptor for ioctl, the address of a device name
// for devctl.
ControlArguments control_arguments(const corvane::AllegrexContext& context) {
    return {context.gpr[reg::a1], context.gpr[reg::a2], context.gpr[reg::a3], context.gpr[reg::t0],
            context.gpr[reg::t1]};
}

// " 01 AB FF" for an input of 1 to 64 bytes, else nothing.
std::string input_bytes(const corvane::GuestMemory& memory, const ControlArguments& args, const char* head) {
    // The cap keeps a log line short and stops a wild length from walking through guest memory; a
    // longer input is left out entirely, not cut.
    if (args.input == 0 || args.input_length < 1 || args.input_length > 64)
        return {};
    std::string text = head;
    for (uint32_t i = 0; i < args.input_length; ++i) {
        // Exactly fits a space, two hex digits and the closing NUL.
        char digits[4];
        std::snprintf(digits, sizeof digits, " %02X", memory.load8(args.input + i));
        text += digits;
    }
    return text;
}

namespace devctl_command {
constexpr uint32_t read_ahead_start = 0x01F300A5;
constexpr uint32_t read_ahead_wait = 0x01F300A7;
}  // namespace devctl_command

// No data is read ahead. Starting one records it under a fresh id and returns that id to the
// guest; waiting looks the id up, forgets it and succeeds at once. Any device that does not
// resolve to the disc is refused before the command is looked at.
uint32_t read_ahead(corvane::GuestMemory& memory, const std::string& device, const ControlArguments& args) {
    if (resolve_guest_path(device).device != GuestDevice::Disc)
        return io_error::no_device;
    IoState& state = io_state();
    if (args.command == devctl_command::read_ahead_start) {
        // The 16 bytes cover the last word read below, at bytes 12 to 15; the output needs room
        // for the 4-byte id.
        if (args.input == 0 || args.input_length < 16 || args.output == 0 || args.output_length < 4)
            return io_error::invalid_argument;
        const ReadAhead ahead{memory.load32(args.input + 4), memory.load32(args.input + 12)};
        const uint32_t id = state.next_read_ahead++;
        state.read_aheads[id] = ahead;
        memory.store32(args.output, id);
        if (io_trace_on())
            io_log("[io] " + device + " read ahead " + std::to_string(ahead.count) + " sectors from " +
                   std::to_string(ahead.start) + " -> id " + std::to_string(id) + "\n");
        return 0;
    }
    if (args.input == 0 || args.input_length < 4)
        return io_error::invalid_argument;
    const uint32_t id = memory.load32(args.input);
    const auto it = state.read_aheads.find(id);
    if (it == state.read_aheads.end()) {
        io_log("[io] " + device + " asked to wait for read ahead " + std::to_string(id) +
               ", which was never started\n");
        return io_error::invalid_argument;
    }
    if (io_trace_on())
        io_log("[io] " + device + " read ahead " + std::to_string(id) + " of " + std::to_string(it->second.count) +
               " sectors from " + std::to_string(it->second.start) + " has nothing outstanding\n");
    // Each id can be waited for once: a second wait finds no entry and returns invalid_argument.
    // Erasing also keeps the table from growing with every read-ahead, and comes after the trace
    // line that still reads the entry.
    state.read_aheads.erase(it);
    return 0;
}

}  // namespace

uint32_t ioctl_open_file(corvane::Runtime& runtime, const corvane::AllegrexContext& context) {
    corvane::GuestMemory& memory = runtime.memory;
    const uint32_t fd = context.gpr[reg::a0];
    const ControlArguments args = control_arguments(context);
    OpenFile* file = io_state().find(fd);
    if (file == nullptr)
        return io_error::bad_descriptor;
    const bool disc_file = file->kind == OpenFileKind::DiscFile;
    // The input is three words: the offset's low half, its high half and the whence value, hence
    // the 12 bytes. Low 0x800, high 0 and whence 0 passes offset 2048 to seek_open_file. A shorter
    // input falls through to the unhandled log line.
    if (args.command == ioctl_command::seek && disc_file && args.input != 0 && args.input_length >= 12) {
        const uint64_t low = memory.load32(args.input);
        const uint64_t high = memory.load32(args.input + 4);
        const uint32_t whence = memory.load32(args.input + 8);
        const int64_t result = seek_open_file(fd, static_cast<int64_t>(low | (high << 32)), whence);
        // The guest gets 0 on success, not the new position; a negative result keeps its low 32
        // bits, which are the error code.
        return result < 0 ? static_cast<uint32_t>(result) : 0;
    }
    // Size and first sector are answered only for a file opened as a file; a raw sector descriptor
    // goes on to the log line and gets 0 with its output untouched.
    if (disc_file && !file->raw_sectors && args.output != 0 && args.output_length >= 4) {
        if (args.command == ioctl_command::size) {
            memory.store32(args.output, static_cast<uint32_t>(file->size));
            if (io_trace_on())
                io_log("[io] ioctl " + file->path + " size -> " + std::to_string(file->size) + "\n");
            return 0;
        }
        if (args.command == ioctl_command::first_sector) {
            // Turns the file's byte offset in the image into a sector number: with 2048-byte
            // sectors, offset 61440 is sector 30.
            const uint32_t sector = static_cast<uint32_t>(file->offset / IsoImage::sector_size);
            memory.store32(args.output, sector);
            if (io_trace_on())
                io_log("[io] ioctl " + file->path + " first sector -> " + std::to_string(sector) + "\n");
            return 0;
        }
    }
    // The key holds only the command, so the same command on another file is not logged again.
    log_once("ioctl-" + hex32(args.command),
             "[io] ioctl fd=" + std::to_string(fd) + " " + file->path + " cmd=" + hex32(args.command) +
                 " in=" + std::to_string(args.input_length) + " bytes" + input_bytes(memory, args, ":") +
                 " out=" + hex32(args.output) + "/" + std::to_string(args.output_length) +
                 " (unhandled, returning 0)");
    return 0;
}

uint32_t devctl_device(corvane::Runtime& runtime, const corvane::AllegrexContext& context) {
    corvane::GuestMemory& memory = runtime.memory;
    const std::string device = read_cstring(memory, context.gpr[reg::a0], 64);
    const ControlArguments args = control_arguments(context);
    switch (args.command) {
    case devctl_command::read_ahead_start:
    case devctl_command::read_ahead_wait:
        return read_ahead(memory, device, args);
    case 0x02015804:
    case 0x02415821:
        // Memory-stick callbacks are not remembered: registering reports "inserted" once.
        if (args.input != 0) {
            // An id of 0 is skipped, so no callback is notified for it.
            if (const uint32_t id = memory.load32(args.input); id != 0)
                kernel().notify_callback(static_cast<int32_t>(id), 1);
        }
        return 0;
    case 0x02015805:
    case 0x02415822:
        return 0;
    case 0x02025801:
        // With no room for the answer the command still succeeds and writes nothing.
        if (args.output != 0 && args.output_length >= 4)
            memory.store32(args.output, 4);
        return 0;
    case 0x02025806:
    case 0x02425823:
        if (args.output != 0 && args.output_length >= 4)
            memory.store32(args.output, 1);
        return 0;
    case 0x02425818:
        if (args.input != 0) {
            // The input does not hold the answer's buffer but a pointer to it, so there are two
            // addresses to check for 0. The five words fill 20 bytes from there.
            if (const uint32_t address = memory.load32(args.input); address != 0) {
                const uint32_t words[5] = {0x20000, 0x10000, 0x10000, 512, 32};
                for (uint32_t i = 0; i < 5; ++i)
                    memory.store32(address + 4 * i, words[i]);
            }
        }
        return 0;
    default:
        // Here the device name is part of the key, so one command sent to two devices is logged
        // for each.
        log_once("devctl:" + device + hex32(args.command),
                 "[io] devctl " + device + " cmd=" + hex32(args.command) + " in=" +
                     std::to_string(args.input_length) + " out=" + std::to_string(args.output_length) +
                     input_bytes(memory, args, " sent:") + " (unhandled, returning 0)");
        return 0;
    }
}

}  // namespace halvard
