#pragma once
// The catalog of the host's TrueType and OpenType faces, scanned once per
// process on a detached thread, and the font setting value the menu writes
// for one of them ("path" or "path#N").

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace halvard::fonts {

struct CatalogEntry {
    std::string value;  // the text.font value: the path, plus "#N" for face N > 0
    std::string name;   // full name, UTF-8
    std::string path;   // UTF-8
    int32_t index = 0;
    bool japanese = false;  // maps every character of the Japanese test set
    bool user = false;      // found in the user's fonts folder
};

// Starts the scan once per process; later calls do nothing.
void start_catalog();
// The published list (empty until the scan is complete) and whether it is.
std::vector<CatalogEntry> catalog(bool& complete);
// <user data folder>/fonts as UTF-8, or "" when the user data folder is unknown.
std::string user_font_folder();
// Splits "path#N" (digits only after the last "#") into path and index; anything else is all path.
void parse_value(const std::string& value, std::string& path, int32_t& index);

// One folder to scan and whether it is the user's.
struct CatalogFolder {
    std::string folder;
    bool user = false;
};
// The folders in scan order: the user's folder (when not empty), then the
// system's; a folder beginning with "~" takes HOME (null: that folder is left out).
std::vector<CatalogFolder> catalog_folders(const std::string& user_folder, const char* home);
// Scans one folder tree into `entries`; `seen` holds the full names already listed.
// The walk ends after `limit` directory entries, folders included.
void scan_font_folder(const std::string& folder, bool user, std::vector<CatalogEntry>& entries,
                      std::set<std::string>& seen, uint32_t limit = 20000);
// Scans the folders in order and sorts: user first, then Japanese, then by name.
std::vector<CatalogEntry> scan_catalog(const std::vector<CatalogFolder>& folders);
// The scan thread's body: scans the default folders and publishes the list.
void run_catalog_scan();

// The process-wide catalog record; tests construct their own.
class CatalogState {
public:
    // Runs `scan` on a detached thread the first time only.
    void start(std::function<void()> scan);
    void publish(std::vector<CatalogEntry> entries);
    std::vector<CatalogEntry> list(bool& complete) const;

private:
    mutable std::mutex mutex_;
    bool started_ = false;
    bool complete_ = false;
    std::vector<CatalogEntry> entries_;
};

// At most this many faces are tried per file.
constexpr int32_t max_file_faces = 64;

}  // namespace halvard::fonts
