#include "kit/io/file_namespace.h"

#include <charconv>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

#include "kit/io/open_files.h"

namespace halvard {

namespace fs = std::filesystem;

namespace {

// Following more links than this in one path is a loop, as the host's own limit would say.
constexpr int max_links = 40;

std::vector<std::string> split_at_slashes(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find('/', start);
        const size_t stop = end == std::string::npos ? text.size() : end;
        pieces.push_back(text.substr(start, stop - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return pieces;
}

fs::path below(const fs::path& base, const std::vector<std::string>& components) {
    fs::path path = base;
    for (const std::string& component : components)
        path /= component;
    return path;
}

}  // namespace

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

fs::path confine_to_folder(const fs::path& root, const std::string& relative) {
    std::error_code error;
    // The host would read a name only up to a 0 byte, so "..\0x" would mean "..".
    if (relative.find('\0') != std::string::npos)
        return {};
    fs::path base = fs::absolute(root, error);
    if (error)
        return {};
    if (fs::path canonical = fs::weakly_canonical(base, error); !error)
        base = canonical;
    else
        base = base.lexically_normal();

    // Each pending component remembers whether it came from a link's target:
    // the guest's own ".." stops at the root, a link's may not leave it.
    std::deque<std::pair<std::string, bool>> pending;
    for (std::string& piece : split_at_slashes(relative))
        pending.emplace_back(std::move(piece), false);
    std::vector<std::string> resolved;  // real folders below base, no links among them
    int links = 0;
    while (!pending.empty()) {
        auto [piece, from_link] = std::move(pending.front());
        pending.pop_front();
        if (piece.empty() || piece == ".")
            continue;
        if (piece == "..") {
            if (!resolved.empty())
                resolved.pop_back();
            else if (from_link)
                return {};
            continue;
        }
        const fs::path here = below(base, resolved) / piece;
        const fs::file_status status = fs::symlink_status(here, error);
        if (error || !fs::is_symlink(status)) {
            resolved.push_back(std::move(piece));
            continue;
        }
        if (++links > max_links)
            return {};
        const fs::path target = fs::read_symlink(here, error);
        if (error)
            return {};
        std::vector<std::string> next;
        if (target.is_absolute()) {
            const fs::path real = fs::weakly_canonical(target, error);
            if (error)
                return {};
            const fs::path inside = real.lexically_relative(base);
            if (inside.empty() || (!inside.empty() && *inside.begin() == ".."))
                return {};
            resolved.clear();
            for (const fs::path& part : inside)
                next.push_back(part.string());
        } else {
            for (const fs::path& part : target)
                next.push_back(part.string());
        }
        for (auto it = next.rbegin(); it != next.rend(); ++it)
            pending.emplace_front(*it, true);
    }
    return below(base, resolved);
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
    if (!number.whole)
        number.value = 0;
    return number;
}

}  // namespace halvard
