#pragma once
// The game's saves moved between the memory stick and the outside: import of a
// checked save (the current one moved aside under PSP/SAVEDATA/.backup, never
// deleted), export of all saves into a new folder laid out like a memory stick
// (plain saves re-encrypted for a PSP when the keys allow) and backup into a
// folder. Each works on whole folders through staging copies and renames, so a
// failed step leaves the current saves as they were. Times are system-clock
// microseconds since 1970.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kit/savedata/save_check.h"

namespace halvard::savedata {

struct ImportResult {
    bool imported = false;
    std::string error;
    std::filesystem::path destination;  // PSP/SAVEDATA/<name> of the memory stick
    std::filesystem::path moved_aside;  // where the replaced save went; empty when none
};

struct ExportResult {
    bool complete = false;
    std::string error;
    std::filesystem::path folder;  // the export folder of this run
    std::vector<std::string> exported;
    std::vector<std::string> encrypted;  // re-encrypted for a PSP in the export
};

struct BackupResult {
    bool complete = false;
    std::string error;
    std::filesystem::path folder;  // the destination as given
    std::vector<std::string> backed_up;
};

struct ContentPack {
    std::string name;
    std::string label;
    bool installed = false;
};

// Local time as "%Y-%m-%d_%H-%M-%S" and as "%Y-%m-%d %H:%M".
std::string timestamp_for_path(int64_t time);
std::string timestamp_for_display(int64_t time);
// A fresh folder below folder/.backup for one import run's replaced saves.
std::filesystem::path backup_directory(const std::filesystem::path& folder, int64_t time);
// With a time, a fresh time-stamped folder below base; without, base itself.
std::filesystem::path backup_folder(const std::filesystem::path& base, std::optional<int64_t> time);

ImportResult import_save(const SaveCheck& check, const std::filesystem::path& memory_stick,
                         const std::filesystem::path& aside_folder);
ExportResult export_saves(const std::filesystem::path& memory_stick, const std::filesystem::path& destination,
                          int64_t time);
std::vector<std::string> saves_to_back_up(const std::filesystem::path& memory_stick);
std::vector<std::string> backup_conflicts(const std::filesystem::path& memory_stick,
                                          const std::filesystem::path& destination);
BackupResult back_up_saves(const std::filesystem::path& memory_stick, const std::filesystem::path& destination,
                           bool replace);
std::vector<ContentPack> content_packs(const std::filesystem::path& memory_stick);

}  // namespace halvard::savedata
