/*
 * Works out where the program's shipped folders lie by asking the platform for the running
 * executable, making that path canonical and joining names onto its folder. An empty path stands
 * for an unknown location, and each step hands it on unjoined, so a caller must test for empty
 * before use. The fonts folder alone can be redirected, through one process-wide path that is read
 * again at each lookup, so a change counts from the next call.
 */
#include "kit/settings/resource_paths.h"

#include <algorithm>
#include <string>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#else
#include <unistd.h>
#endif

namespace halvard {
namespace {

namespace fs = std::filesystem;

fs::path& resource_override() {
    static fs::path folder;
    return folder;
}

// The executable's path as the platform tells it, before it is made canonical.
std::string platform_executable_path() {
#if defined(__APPLE__)
    // With no room given, the first call only stores the size it needs, terminator included; the
    // second fills a buffer of that size.
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
    return std::string(buffer.c_str());
#else
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return {};
        // readlink cuts a long name without an error and adds no terminator. Only a length below
        // the buffer size proves the name is whole: 255 is accepted, 256 leads to another try with
        // 512.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return std::string(buffer.c_str());
        }
        buffer.resize(buffer.size() * 2);  // the name may have been cut; ask again
    }
#endif
}

}  // namespace

fs::path executable_path() {
    std::string text = platform_executable_path();
    if (text.empty()) return {};
    return fs::canonical(fs::path(text));
}

fs::path executable_directory() {
    fs::path path = executable_path();
    if (path.empty()) return {};
    return path.parent_path();
}

fs::path bundle_subdirectory(const fs::path& dir, const char* section, const char* leaf) {
    if (dir.empty()) return {};
    const fs::path parent = dir.parent_path();
    // Both folder names must match. For /Apps/X.app/Contents/MacOS, section Resources and leaf
    // fonts give /Apps/X.app/Contents/Resources/fonts; for /opt/x the section is dropped and the
    // result is /opt/x/fonts.
    if (dir.filename() == "MacOS" && parent.filename() == "Contents") {
        return parent / section / leaf;
    }
    return dir / leaf;
}

fs::path bundle_subdirectory(const char* section, const char* leaf) {
    return bundle_subdirectory(executable_directory(), section, leaf);
}

fs::path bundled_overlay_directory() {
    return bundle_subdirectory("Frameworks", "overlays");
}

void set_bundled_resource_directory(fs::path folder) {
    resource_override() = std::move(folder);
}

fs::path bundled_font_directory() {
    const fs::path& folder = resource_override();
    if (folder.empty()) return bundle_subdirectory("Resources", "fonts");
    return folder / "fonts";
}

std::vector<fs::path> bundled_fonts() {
    std::vector<fs::path> fonts;
    const fs::path dir = bundled_font_directory();
    if (dir.empty()) return fonts;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that cannot be opened, such as one that does not exist, counts as having no fonts;
    // only a failure later in the walk throws.
    if (ec) return fonts;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path extension = it->path().extension();
        if (extension == ".otf" || extension == ".ttf" || extension == ".ttc") {
            fonts.push_back(it->path());
        }
    }
    // An error while advancing ends the walk with ec set.
    if (ec) throw fs::filesystem_error("Cannot list the fonts folder", dir, ec);
    // Directory order is unspecified, so sorting is what makes the result repeatable.
    std::sort(fonts.begin(), fonts.end());
    return fonts;
}

}  // namespace halvard
