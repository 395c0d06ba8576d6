/*
 * Turns the path text a guest passes into a device and a clean device-relative path, and a
 * memory-stick path into a host path. A path without a device is first joined to the current
 * directory, then cut at its first colon and folded component by component. The two-argument
 * resolver depends on its arguments alone, while the one-argument form and the host lookup read
 * the shared io_state().
 */
#include "kit/io/file_namespace.h"

#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

#include "kit/io/open_files.h"
#include "kit/settings/folder_confinement.h"

namespace halvard {

namespace fs = std::filesystem;

GuestDevice guest_device(std::string name) {
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (name == "disc0" || name == "umd0" || name == "umd1" || name == "isofs0")
        return GuestDevice::Disc;
    if (name == "ms0" || name == "fatms0")
        return GuestDevice::MemoryStick;
    return GuestDevice::Unknown;
}

GuestPath resolve_guest_path(const std::string& guest_path, const std::string& current_directory) {
    std::string s = guest_path;
    if (s.find(':') == std::string::npos && !current_directory.empty()) {
        // A leading slash keeps just the device of the current directory: under "ms0:/PSP/GAME",
        // "/DATA" becomes "ms0:/DATA", while "DATA" becomes "ms0:/PSP/GAME/DATA".
        if (!s.empty() && (s[0] == '/' || s[0] == '\\')) {
            const size_t colon = current_directory.find(':');
            s = current_directory.substr(0, colon == std::string::npos ? 0 : colon + 1) + s;
        } else {
            s = current_directory + "/" + s;
        }
    }
    std::string device_name = "disc0";
    std::string rest = s;
    if (const size_t colon = s.find(':'); colon != std::string::npos) {
        device_name = s.substr(0, colon);
        rest = s.substr(colon + 1);
    }
    GuestPath result;
    result.device = guest_device(device_name);
    for (char& c : rest) {
        if (c == '\\')
            c = '/';
    }
    std::vector<std::string> components;
    for (std::string& piece : split_at_slashes(rest)) {
        if (piece.empty() || piece == ".")
            continue;
        if (piece == "..") {
            // A ".." at the root stays at the root, so "a/../../b" gives "b".
            if (!components.empty())
                components.pop_back();
            continue;
        }
        components.push_back(std::move(piece));
    }
    for (size_t i = 0; i < components.size(); ++i) {
        if (i > 0)
            result.path += '/';
        result.path += components[i];
    }
    return result;
}

GuestPath resolve_guest_path(const std::string& guest_path) {
    return resolve_guest_path(guest_path, io_state().current_directory);
}

fs::path memory_stick_path(const std::string& relative) {
    return confine_to_folder(io_state().memory_stick_root, relative);
}

GuestNumber parse_guest_number(const std::string& text) {
    GuestNumber number;
    const bool hex = text.size() >= 2 && text[0] == '0' && text[1] == 'x';
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    if (first == last)
        return number;
    const auto [end, error] = std::from_chars(first, last, number.value, hex ? 16 : 10);
    number.whole = error == std::errc() && end == last;
    // from_chars stops at the first character that is no digit, so "12a" would leave 12 behind;
    // the reset keeps a partial number from reaching a caller that skips the check of whole.
    if (!number.whole)
        number.value = 0;
    return number;
}

}  // namespace halvard
