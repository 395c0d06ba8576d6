/*
 * Moves strings and 64-bit values between host and guest memory through single guest loads and
 * stores, and writes diagnostic lines to standard error. The diagnostics keep state for the whole
 * process: log_once remembers its keys in a set, and log_sync counts down a budget of lines. Both
 * build the line with its newline first and hand it to one fwrite.
 */
#include "kit/hle/hle_helpers.h"

#include <cctype>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include "kit/kernel/kernel.h"
#include "kit/settings/env.h"

namespace halvard {

std::string read_cstring(const corvane::GuestMemory& memory, uint32_t address, uint32_t maximum) {
    std::string text;
    if (address == 0)
        return text;
    for (uint32_t i = 0; i < maximum; ++i) {
        const uint8_t byte = memory.load8(address + i);
        if (byte == 0)
            break;
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

void write_cstring(corvane::GuestMemory& memory, uint32_t address, std::string_view text, uint32_t capacity) {
    if (address == 0 || capacity == 0)
        return;
    // One byte of capacity is kept for the 0: 10 bytes of text with capacity 8 store 7 bytes and a
    // 0 at address + 7.
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(text.size(), capacity - 1));
    for (uint32_t i = 0; i < count; ++i)
        memory.store8(address + i, static_cast<uint8_t>(text[i]));
    memory.store8(address + count, 0);
}

void store64(corvane::GuestMemory& memory, uint32_t address, uint64_t value) {
    memory.store32(address, static_cast<uint32_t>(value));
    memory.store32(address + 4, static_cast<uint32_t>(value >> 32));
}

namespace {

std::unordered_set<std::string>& logged_once_keys() {
    static std::unordered_set<std::string> seen;
    return seen;
}

}  // namespace

void forget_logged_once_for_tests() { logged_once_keys().clear(); }

void log_once(std::string_view key, std::string_view text) {
    if (!logged_once_keys().insert(std::string(key)).second)
        return;
    std::string line(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

bool trace_sync() {
    static const bool on = env_set("TRACE_SYNC");
    return on;
}

namespace {

// Leading decimal digits; anything else (or nothing) reads as 0. Saturates.
uint64_t leading_decimal(const char* text) {
    uint64_t value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        const uint64_t digit = static_cast<uint64_t>(*text - '0');
        // Tests before multiplying, so the sum cannot wrap. With value 1844674407370955161 a digit
        // 5 still fits and gives the maximum, while a digit 6 lowers the bound to
        // 1844674407370955160 and saturates.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return std::numeric_limits<uint64_t>::max();
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

void log_sync(std::string_view text) {
    // Read at the first call only. A limit of "25x" allows 25 lines; "all" has no leading digit,
    // reads as 0 and silences the trace.
    static uint64_t budget = [] {
        const char* limit = env("TRACE_SYNC_LIMIT");
        return limit == nullptr ? uint64_t{4000} : leading_decimal(limit);
    }();
    if (budget == 0)
        return;
    --budget;
    const Kernel& k = kernel();
    // An id that finds no thread is printed as "interrupt" too, like id 0.
    const Thread* thread = k.current_thread != 0 ? k.find_thread(k.current_thread) : nullptr;
    std::string line = "[sync] ";
    line += thread != nullptr ? thread->name : std::string("interrupt");
    line += ' ';
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::filesystem::path memory_stick_directory(const std::filesystem::path& folder) { return folder / "ms0"; }

}  // namespace halvard
