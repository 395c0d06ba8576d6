#pragma once
// The hidden folders of a save being written beside PSP/SAVEDATA/<name>:
// ".<name>.staging" (the new save, or the old one after an exchange) and
// ".<name>.old" (the old save moved aside where the exchange is refused) and
// ".<name>.new" (the whole new save, where the save folder cannot be renamed).

#include <filesystem>

namespace halvard::savedata {

std::filesystem::path staging_folder(const std::filesystem::path& folder);
std::filesystem::path aside_folder(const std::filesystem::path& folder);
std::filesystem::path whole_new_folder(const std::filesystem::path& folder);
// Finishes or undoes a swap that a stop cut short: with the old save moved
// aside, the new one goes in when it is staged whole, else the old comes back;
// a whole new save replaces what is left of the old. A dead write's staging
// folder is removed.
void settle_save_folder(const std::filesystem::path& folder);

}  // namespace halvard::savedata
