#pragma once
// Showing a folder in the system's file manager through a "file://" URL (xdg-open on Linux).

#include <filesystem>
#include <functional>
#include <string>

namespace halvard::ui {

// "file://" and the path, byte by byte: letters, digits and - . / : _ ~ kept, a backslash
// made "/", every other byte "%XX".
std::string folder_url(const std::filesystem::path& folder);
// Creates the folder (errors ignored) and asks the system to show it; on failure logs
// "[menu] cannot open <path>: <reason>" and returns false.
bool open_folder(const std::filesystem::path& folder);

// Tests only: what opens the URL in place of SDL_OpenURL (empty: SDL again); it returns
// whether the URL could be opened, with the reason in error when not.
void set_url_opener_for_tests(std::function<bool(const std::string& url, std::string& error)> opener);

}  // namespace halvard::ui
