/*
 * Builds the list of usable fonts on a detached thread and hands out copies of it. start_catalog()
 * launches run_catalog_scan() once; that walks the folders, filters the faces of each font file,
 * sorts the entries and publishes them in one step to the shared CatalogState. catalog() can be
 * called at any time and tells through complete whether the scan has ended. parse_value() turns an
 * entry's value back into a path and a face index.
 */
#include "kit/fonts/font_catalog.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <thread>

#include "kit/fonts/font_file.h"
#include "kit/fonts/mapped_file.h"
#include "kit/settings/user_data.h"

namespace halvard::fonts {

namespace fs = std::filesystem;

namespace {

// A single missing glyph makes maps_japanese() answer false, so each code point added here can
// only narrow the fonts marked as Japanese.
constexpr uint32_t japanese_test_set[] = {0x3042, 0x3044, 0x3046, 0x30A2, 0x30A4, 0x30A6,
                                          0x30FC, 0x3001, 0x3002, 0x3010, 0x3011, 0x88C5,
                                          0x5099, 0x5263, 0x7ADC, 0x9F8D, 0x7D20, 0x6750};

// Glyph index 0 is the font's missing glyph. The range starts after the space, which is not
// tested.
bool maps_printable_ascii(const stbtt_fontinfo& font) {
    for (int code = 0x21; code <= 0x7E; ++code)
        if (stbtt_FindGlyphIndex(&font, code) == 0) return false;
    return true;
}

bool maps_japanese(const stbtt_fontinfo& font) {
    for (uint32_t code : japanese_test_set)
        if (stbtt_FindGlyphIndex(&font, static_cast<int>(code)) == 0) return false;
    return true;
}

bool font_extension(const fs::path& path) {
    std::string extension = path.extension().string();
    // The cast matters: tolower() is undefined for negative values other than EOF, which a plain
    // char of a non-ASCII name may hold.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".ttf" || extension == ".otf" || extension == ".ttc" || extension == ".otc";
}

// The stbtt_fontinfo points into the mapped bytes, so file has to outlive it; the entries keep
// only copies. A rejected face does not stop the remaining faces of the same file.
void scan_font_file(const fs::path& path, bool user, std::vector<CatalogEntry>& entries,
                    std::set<std::string>& seen) {
    MappedFile file;
    if (!file.open(path)) return;
    const std::string utf8 = install::path_to_utf8(path);
    const int32_t faces = std::min(face_count(file.bytes()), max_file_faces);
    for (int32_t index = 0; index < faces; ++index) {
        stbtt_fontinfo font{};
        if (!init_face(font, file.bytes(), index)) continue;
        if (!maps_printable_ascii(font)) continue;
        const std::string name = face_name(font, file.bytes());
        if (name.empty() || name[0] == '.' || name == "LastResort") continue;
        if (!user && (name.find("Italic") != std::string::npos || name.find("Oblique") != std::string::npos))
            continue;
        // The name is claimed last, so a face rejected above does not block a usable one of the
        // same name. The first to claim it wins across all folders.
        if (!seen.insert(name).second) continue;
        CatalogEntry entry;
        // The third face of a.ttc gets the value "a.ttc#2", the first just "a.ttc". A scanned path
        // ends in a font extension, so parse_value() cannot mistake part of it for an index.
        entry.value = index == 0 ? utf8 : utf8 + "#" + std::to_string(index);
        entry.name = name;
        entry.path = utf8;
        entry.index = index;
        entry.japanese = maps_japanese(font);
        entry.user = user;
        entries.push_back(std::move(entry));
    }
}

// Never destroyed: the detached scan may still be running while the program exits,
// and must not find its mutex gone.
CatalogState& catalog_state() {
    static CatalogState* const state = new CatalogState;
    return *state;
}

}  // namespace

void CatalogState::start(std::function<void()> scan) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) return;
        started_ = true;
    }
    std::thread(std::move(scan)).detach();
}

// The list and the flag change under one lock, so no reader sees complete set with the list still
// missing. An empty complete list means that nothing was found.
void CatalogState::publish(std::vector<CatalogEntry> entries) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_ = std::move(entries);
    complete_ = true;
}

std::vector<CatalogEntry> CatalogState::list(bool& complete) const {
    std::lock_guard<std::mutex> lock(mutex_);
    complete = complete_;
    return entries_;
}

void start_catalog() { catalog_state().start(run_catalog_scan); }

std::vector<CatalogEntry> catalog(bool& complete) { return catalog_state().list(complete); }

std::string user_font_folder() {
    try {
        return install::path_to_utf8(install::user_data_directory() / "fonts");
    } catch (const std::exception&) {
        return {};
    }
}

// Only digits after the last '#' count as an index: "a.ttc#2" gives "a.ttc" and 2, while "a.ttc#"
// and "a#b.ttf" stay whole with index 0.
void parse_value(const std::string& value, std::string& path, int32_t& index) {
    path = value;
    index = 0;
    const size_t hash = value.rfind('#');
    if (hash == std::string::npos || hash + 1 == value.size()) return;
    for (size_t i = hash + 1; i < value.size(); ++i)
        if (value[i] < '0' || value[i] > '9') return;
    path = value.substr(0, hash);
    // Too many digits for an index name no face; they must not overflow.
    const long long number = std::strtoll(value.c_str() + hash + 1, nullptr, 10);
    // strtoll() stops at its own maximum on overflow, and this brings the number down to
    // 2147483647.
    index = static_cast<int32_t>(std::min<long long>(number, INT32_MAX));
}

std::vector<CatalogFolder> catalog_folders(const std::string& user_folder, const char* home) {
    std::vector<CatalogFolder> folders;
    // The user's folder goes first, so its fonts win over installed ones of the same name.
    if (!user_folder.empty()) folders.push_back({user_folder, true});
    // The Linux places of installed fonts: the system's, then the user's own.
    for (const char* system : {"/usr/share/fonts", "~/.local/share/fonts"}) {
        std::string folder = system;
        if (folder[0] == '~') {
            if (home == nullptr) continue;
            folder = home + folder.substr(1);
        }
        folders.push_back({folder, false});
    }
    return folders;
}

void scan_font_folder(const std::string& folder, bool user, std::vector<CatalogEntry>& entries,
                      std::set<std::string>& seen, uint32_t limit) {
    if (folder.empty()) return;
    std::error_code ec;
    const fs::path root = install::path_from_utf8(folder);
    if (!fs::is_directory(root, ec) || ec) return;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    uint32_t visited = 0;
    // An error while advancing ends the walk of this folder but keeps the entries found so far;
    // one whose type cannot be read is merely skipped.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The limit counts everything visited, folders and other files included, not just fonts.
        if (++visited > limit) break;
        std::error_code type_error;
        const bool regular = it->is_regular_file(type_error);
        if (type_error || !regular || !font_extension(it->path())) continue;
        scan_font_file(it->path(), user, entries, seen);
    }
}

std::vector<CatalogEntry> scan_catalog(const std::vector<CatalogFolder>& folders) {
    std::vector<CatalogEntry> entries;
    std::set<std::string> seen;
    for (const CatalogFolder& folder : folders) scan_font_folder(folder.folder, folder.user, entries, seen);
    // User fonts come first, then Japanese ones, then by name, compared byte by byte, so "Zed"
    // precedes "alpha". Names are unique here, so no two entries tie.
    std::stable_sort(entries.begin(), entries.end(), [](const CatalogEntry& a, const CatalogEntry& b) {
        if (a.user != b.user) return a.user;
        if (a.japanese != b.japanese) return a.japanese;
        return a.name < b.name;
    });
    return entries;
}

void run_catalog_scan() {
    // Nothing may escape the detached thread: an exception there would end the program.
    std::vector<CatalogEntry> entries;
    try {
        entries = scan_catalog(catalog_folders(user_font_folder(), std::getenv("HOME")));
    } catch (const std::exception&) {
    }
    // Also reached after an exception, with an empty list, so that callers waiting for complete do
    // not wait forever.
    catalog_state().publish(std::move(entries));
}

}  // namespace halvard::fonts
