#pragma once
// The guest's file namespace: device names, device-relative paths, the current
// directory, and the host path behind a memory-stick path, which never leads
// outside the memory-stick folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kit/settings/folder_confinement.h"

namespace halvard {

enum class GuestDevice : uint32_t { Disc = 0, MemoryStick = 1, Unknown = 2 };

struct GuestPath {
    GuestDevice device = GuestDevice::Unknown;
    // Components joined by "/", no leading or trailing "/"; "" is the device's root.
    std::string path;
};

// disc0, umd0, umd1, isofs0 -> Disc; ms0, fatms0 -> MemoryStick, in any case.
GuestDevice guest_device(std::string name);

// Resolves against the given current directory ("" for none).
GuestPath resolve_guest_path(const std::string& guest_path, const std::string& current_directory);
// Resolves against the IO module's current directory.
GuestPath resolve_guest_path(const std::string& guest_path);

// confine_to_folder below the IO module's memory-stick folder.
std::filesystem::path memory_stick_path(const std::string& relative);

struct GuestNumber {
    uint64_t value = 0;
    bool whole = false;  // the whole text parsed, without overflow
};
// "0x" then hexadecimal, else decimal; an empty number does not parse.
GuestNumber parse_guest_number(const std::string& text);

}  // namespace halvard
