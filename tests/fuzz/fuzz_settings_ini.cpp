// deps: halvard_settings corvane
// Arbitrary text as settings.ini: read it, give every key the table knows to
// its row, then save and load again. The file writer either refuses an entry
// that holds a line break or writes a file that reads back as the same
// entries, and settings saved through the key table load back as the same
// settings, so a save never loses what the player set.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include "kit/settings/settings.h"
#include "kit/settings/settings_keys.h"
#include "kit/settings/user_data.h"
#include "runtime/error.h"

#include "fuzz_scratch.h"

namespace {

namespace fs = std::filesystem;
using Entries = std::map<std::string, std::string>;

// Every input saves settings.ini twice, each flushed to the disk: in memory.
const fs::path& folder() { return fuzz::scratch_folder("settings_ini", fuzz::Storage::memory); }

void write_raw(const uint8_t* data, size_t size) {
    std::ofstream out(folder() / "settings.ini", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) std::abort();
}

bool has_line_break(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// The writer keeps what the reader gave, or refuses it as a whole.
void check_file_round_trip(const Entries& entries) {
    bool breaks = false;
    for (const auto& [key, value] : entries) breaks = breaks || has_line_break(key) || has_line_break(value);
    try {
        halvard::install::write_settings_file(folder(), entries);
    } catch (const corvane::Error&) {
        if (!breaks) std::abort();  // nothing in these entries is beyond the file
        return;
    }
    if (breaks) std::abort();
    if (halvard::install::read_settings_file(folder()) != entries) std::abort();
}

// What Store::save writes for the keys of the table goes through the file and
// loads back as the same settings.
void check_settings_round_trip(const Entries& entries) {
    namespace settings = halvard::settings;
    const auto& fields = settings::all_fields();
    settings::Settings loaded = settings::defaults();
    for (const settings::Field& field : fields) {
        if (auto it = entries.find(field.key); it != entries.end()) field.parse(loaded, it->second);
    }
    Entries saved;
    for (const settings::Field& field : fields) saved[field.key] = field.format(loaded);
    try {
        halvard::install::write_settings_file(folder(), saved);
    } catch (const corvane::Error&) {
        // Only a text value that came in holding a CR can stop the save.
        for (const auto& [key, value] : saved) {
            if (has_line_break(value)) return;
        }
        std::abort();
    }
    const Entries read_back = halvard::install::read_settings_file(folder());

    settings::Settings reloaded = settings::defaults();
    for (const settings::Field& field : fields) {
        if (auto it = read_back.find(field.key); it != read_back.end()) field.parse(reloaded, it->second);
    }
    for (const settings::Field& field : fields) {
        if (field.format(reloaded) != saved[field.key]) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_raw(data, size);
    Entries entries;
    try {
        entries = halvard::install::read_settings_file(folder());
    } catch (const corvane::Error&) {
        return 0;
    }
    check_settings_round_trip(entries);
    check_file_round_trip(entries);
    return 0;
}
