/*
 * Turns a folder path into a percent-encoded file URL and hands it to SDL, or to a replacement
 * opener when one is set. open_folder creates the folder, makes its path absolute, encodes it and
 * logs a failure.
 */
#include "kit/ui/open_folder.h"

#include "kit/settings/user_data.h"

#include <SDL3/SDL.h>

#include <iostream>
#include <system_error>

namespace halvard::ui {
namespace {

std::function<bool(const std::string&, std::string&)>& opener() {
    static std::function<bool(const std::string&, std::string&)> f;
    return f;
}

// Plain ASCII ranges, so the result does not depend on the locale. A '%' is not kept, so one in a
// folder name becomes %25 and cannot pass for an escape.
bool kept(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == ':' || c == '_' || c == '~';
}

}  // namespace

std::string folder_url(const std::filesystem::path& folder) {
    const std::string path = install::path_to_utf8(folder);
    std::string url = "file://";
    if (path.empty() || (path[0] != '/' && path[0] != '\\')) url += '/';
    static const char hex[] = "0123456789ABCDEF";
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            url += '/';
        } else if (kept(c)) {
            url += static_cast<char>(c);
        } else {
            // High half first: the byte 0xC3 gives %C3.
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

bool open_folder(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    // A file URL has no relative form: a relative folder is named from the working folder.
    const std::filesystem::path absolute = std::filesystem::absolute(folder, ignored);
    // If no absolute path could be made, the folder is tried as given.
    const std::string url = folder_url(absolute.empty() ? folder : absolute);
    std::string error;
    bool ok = false;
    if (opener()) {
        ok = opener()(url, error);
    } else {
        ok = SDL_OpenURL(url.c_str());
        if (!ok) error = SDL_GetError();
    }
    if (!ok) std::cout << "[menu] cannot open " << install::path_to_utf8(folder) << ": " << error << std::endl;
    return ok;
}

void set_url_opener_for_tests(std::function<bool(const std::string&, std::string&)> f) { opener() = std::move(f); }

}  // namespace halvard::ui
