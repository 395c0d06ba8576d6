#pragma once
// Small routines shared by every HLE module: guest C strings, 64-bit stores,
// one-time log lines, the synchronisation trace, and the memory-stick folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/guest_memory.h"

namespace halvard {

// The bytes from address up to the first 0, at most maximum of them, one guest
// load each; "" for address 0 without touching guest memory.
std::string read_cstring(const corvane::GuestMemory& memory, uint32_t address, uint32_t maximum);
// The first min(size, capacity - 1) bytes of text and a 0 after them; nothing
// for address 0 or capacity 0.
void write_cstring(corvane::GuestMemory& memory, uint32_t address, std::string_view text, uint32_t capacity);
// Low word at address, high word at address + 4.
void store64(corvane::GuestMemory& memory, uint32_t address, uint64_t value);

// Prints text and a newline to standard error the first time key is seen in the process.
void log_once(std::string_view key, std::string_view text);
// For tests: forgets the keys seen, so each line prints again as in a fresh process.
void forget_logged_once_for_tests();

// Whether SKELDA_TRACE_SYNC is set (any value), read once.
bool trace_sync();
// "[sync] <current thread or interrupt> <text>" on standard error, at most
// SKELDA_TRACE_SYNC_LIMIT lines (4000 by default) per process. Callers test trace_sync().
void log_sync(std::string_view text);

// The memory stick of a game folder: folder/ms0.
std::filesystem::path memory_stick_directory(const std::filesystem::path& folder);

}  // namespace halvard
