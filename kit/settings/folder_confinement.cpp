#include "kit/settings/folder_confinement.h"

#include <deque>
#include <system_error>
#include <utility>
#include <vector>

namespace halvard {

namespace fs = std::filesystem;

namespace {

// Following more links than this in one path is a loop, as the host's own limit would say.
constexpr int max_links = 40;

fs::path below(const fs::path& base, const std::vector<std::string>& components) {
    fs::path path = base;
    for (const std::string& component : components)
        path /= component;
    return path;
}

}  // namespace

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

}  // namespace halvard
