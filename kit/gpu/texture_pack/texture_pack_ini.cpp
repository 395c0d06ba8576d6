// The folder layout and textures.ini: parse, inspect, load_ini, the hash-named images and the
// [games] reader.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string_view>

#include "kit/gpu/texture_pack/pack_files.h"
#include "kit/gpu/texture_pack/texture_pack.h"

namespace halvard::gpu {

namespace fs = std::filesystem;

namespace {

// Spelled out instead of std::isspace, which depends on the locale and is undefined for negative
// char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The result is a view into the caller's text, which must outlive it. Trimming '\r' is what makes
// files with Windows line endings read the same.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Changes ASCII letters only, so the bytes of UTF-8 names pass through untouched.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Calls line(number, trimmed text) for every line that is not empty or a remark.
void for_each_line(const std::vector<uint8_t>& bytes, const std::function<void(uint64_t, std::string_view)>& line) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    uint64_t number = 0;
    while (!text.empty()) {
        // Counts skipped lines as well, so the number matches what a text editor shows, starting
        // at 1.
        ++number;
        const size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        // The last line may lack its '\n'; the whole rest is then consumed, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::string_view trimmed = trim(raw);
        // Remarks are recognised only at the start of a line: in "a = b ; c" the value is "b ; c".
        if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';') continue;
        line(number, trimmed);
    }
}

// Empty pieces are kept, so "1,,2" gives three and an empty text gives one. Callers can thus check
// the number of fields by size alone.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const size_t at = text.find(separator);
        pieces.push_back(trim(text.substr(0, at)));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

// A piece that is wholly a decimal number, at most limit.
bool read_decimal(std::string_view text, uint64_t limit, uint64_t& value) {
    // On false, value may hold a partly read number and must not be used.
    if (text.empty()) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checked after every digit, so a long run of digits stops early and cannot overflow. With
        // limit 65535, "65536" passes 6553 and fails at 65536.
        if (value > limit) return false;
    }
    return true;
}

// The 0x prefix is optional and either letter case is read: "0x1F" gives 1, then 1 * 16 + 15 = 31.
// A bare "0x" is refused, as no digit is left.
bool read_hex(std::string_view text, uint64_t limit, uint64_t& value) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    if (text.empty()) return false;
    value = 0;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return false;
        value = (value << 4) | static_cast<uint64_t>(digit);
        if (value > limit) return false;
    }
    return true;
}

// Any other text, the empty one included, means false.
bool read_bool(std::string_view value) {
    const std::string text = lower(value);
    return text == "1" || text == "on" || text == "yes" || text == "true";
}

// Judges the text alone and knows nothing of links. It is strict: ".." is refused anywhere, even
// within a name such as "a..png".
bool outside_pack_text(std::string_view value) {
    return value.find("..") != std::string_view::npos || (!value.empty() && value.front() == '/') ||
           fs::path(std::string(value)).is_absolute();
}

// The [games] lines of a textures.ini: key and value of each, in file order.
void for_each_game_line(const std::vector<uint8_t>& bytes,
                        const std::function<bool(std::string_view, std::string_view)>& game) {
    bool in_games = false;
    bool stop = false;
    for_each_line(bytes, [&](uint64_t, std::string_view line) {
        // for_each_line cannot be broken off, so once game returns false the remaining lines are
        // passed over here.
        if (stop) return;
        if (line.front() == '[') {
            in_games = lower(line) == "[games]";
            return;
        }
        if (!in_games) return;
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) return;
        if (!game(trim(line.substr(0, equals)), trim(line.substr(equals + 1)))) stop = true;
    });
}

std::string read_problem_text(const fs::path& file, PackRead result) {
    std::string text = "cannot read " + file.string();
    if (result == PackRead::too_large) text += ": larger than 64 MiB";
    return text;
}

// A top-level file name that reads as a level-0 key: 24 hex digits, optionally "_0" or "_00".
bool hash_name(const std::string& stem) {
    if (stem.size() != 24 && stem.size() != 26 && stem.size() != 27) return false;
    for (size_t i = 0; i < 24; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(stem[i]))) return false;
    if (stem.size() == 24) return true;
    if (stem[24] != '_') return false;
    // A digit other than 0 after the underscore means another mip level, so a stem ending in "_1"
    // is refused.
    size_t at = 25;
    if (at < stem.size() && (stem[at] == '+' || stem[at] == '-')) ++at;
    for (; at < stem.size() && stem[at] >= '0' && stem[at] <= '9'; ++at)
        if (stem[at] != '0') return false;
    return true;
}

}  // namespace

// Reads one ini into this pack, each line handled by the section it stands in. parse calls it for
// textures.ini and then, with nested set, for the file [games] names for the game; both write to
// the same options and maps, so the nested file overrides equal entries and leaves the others.
// After false the pack may be half filled and is to be dropped, as parse does.
bool TexturePack::load_ini(const fs::path& file, bool nested, std::string& error) {
    std::vector<uint8_t> bytes;
    const PackRead result = read_pack_file(canonical_folder_, file, kMaxIniFile, bytes);
    if (result != PackRead::ok) {
        error = read_problem_text(file, result);
        return false;
    }
    const std::string name = file.filename().string();
    std::string section;
    bool hash_given = false;
    // The line walk has no early end, so this flag makes the callback ignore everything after the
    // first fatal line and keeps its error text.
    bool failed = false;
    for_each_line(bytes, [&](uint64_t number, std::string_view line) {
        if (failed) return;
        if (line.front() == '[') {
            std::string_view inner = line.substr(1);
            // Text after the "]" is ignored, and a header without one is taken to the end of the
            // line. Lines before the first header have an empty section and match no branch.
            section = lower(inner.substr(0, inner.find(']')));
            return;
        }
        // The first "=" divides the line, so a value may contain further ones.
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) return;
        const std::string_view key = trim(line.substr(0, equals));
        const std::string_view value = trim(line.substr(equals + 1));

        if (section == "options") {
            const std::string option = lower(key);
            if (option == "hash") {
                const std::string hash = lower(value);
                // An unknown hash ends the load, unlike other unreadable options, which are
                // skipped. A nested file may leave the value empty and then keeps the choice of
                // the main file.
                if (hash == "xxh64" || hash == "xxh32") {
                    options.xxh64 = hash == "xxh64";
                    hash_given = true;
                } else if (!(nested && value.empty())) {
                    error = "textures.ini: hash = " + std::string(value) + " is not supported (xxh64 and xxh32 are)";
                    failed = true;
                }
            } else if (option == "ignoreaddress") {
                options.ignore_address = read_bool(value);
            } else if (option == "reducehash") {
                options.reduce_hash = read_bool(value);
            } else if (option == "ignoremipmap") {
                options.ignore_mipmap = read_bool(value);
            } else if (option == "skiplastdxt1blocks128x64" || option == "skiplastdxt1blocks128x128") {
                uint64_t count = 0;
                // A count that is no plain number or exceeds 32 bits leaves the option as it was.
                if (read_decimal(value, 0xFFFFFFFFu, count)) {
                    if (option == "skiplastdxt1blocks128x64") options.skip_last_dxt1_blocks_128x64 = static_cast<uint32_t>(count);
                    else options.skip_last_dxt1_blocks_128x128 = static_cast<uint32_t>(count);
                }
            }
        } else if (section == "hashes") {
            TexturePackKey texture_key;
            uint32_t level = 0;
            if (!read_texture_pack_key(key, texture_key, level)) {
                std::fprintf(stderr, "[texpack] %s:%llu: not a texture key: %.*s\n", name.c_str(),
                             static_cast<unsigned long long>(number), static_cast<int>(key.size()), key.data());
                return;
            }
            // Only level 0 names an image here; lines for other mip levels are valid but passed
            // over in silence.
            if (level != 0) return;
            // Backslashes become slashes before the check, so "\\name" cannot reach the root.
            std::string image(value);
            std::replace(image.begin(), image.end(), '\\', '/');
            if (outside_pack_text(image)) {
                std::fprintf(stderr, "[texpack] ignoring a path outside the pack: %.*s\n", static_cast<int>(value.size()),
                             value.data());
                return;
            }
            // A later line for the same key wins. An empty value is stored too: it counts as a
            // key, and it keeps scan_hash_named_files from filling that key with a file.
            files[texture_key] = std::move(image);
        } else if (section == "filtering") {
            TexturePackKey texture_key;
            uint32_t level = 0;
            // The level is read but not used, so a line sets the filter for its key whatever level
            // it names. An unknown mode changes nothing.
            if (!read_texture_pack_key(key, texture_key, level)) return;
            const std::string mode = lower(value);
            if (mode == "nearest") filtering[texture_key] = ReplacementFilter::nearest;
            else if (mode == "linear") filtering[texture_key] = ReplacementFilter::linear;
            else if (mode == "auto") filtering[texture_key] = ReplacementFilter::automatic;
        } else if (section == "hashranges") {
            const auto keys = split(key, ',');
            const auto values = split(value, ',');
            uint64_t address = 0, width = 0, height = 0, new_width = 0, new_height = 0;
            // Sides above 16 bits or an address above 32 would run into the neighbouring fields
            // of the range key and match a texture of another size.
            const bool ok = keys.size() == 3 && values.size() == 2 && read_hex(keys[0], 0xFFFFFFFFu, address) &&
                            read_decimal(keys[1], 0xFFFF, width) && read_decimal(keys[2], 0xFFFF, height) &&
                            read_decimal(values[0], 0xFFFF, new_width) && read_decimal(values[1], 0xFFFF, new_height) &&
                            new_width != 0 && new_height != 0 && new_width <= width && new_height <= height;
            if (!ok) {
                std::fprintf(stderr, "[texpack] ignoring hash range %.*s = %.*s\n", static_cast<int>(key.size()),
                             key.data(), static_cast<int>(value.size()), value.data());
                return;
            }
            // The address fills the upper 32 bits and the sides 16 bits each: "0x04000000,512,512"
            // becomes 0x0400000002000200. Lookups must build the key the same way.
            options.hash_ranges[(address << 32) | (width << 16) | height] =
                HashRange{static_cast<uint32_t>(new_width), static_cast<uint32_t>(new_height)};
        } else if (section == "reducehashranges") {
            const auto keys = split(key, ',');
            uint64_t width = 0, height = 0;
            if (keys.size() != 2 || !read_decimal(keys[0], 0xFFFF, width) || !read_decimal(keys[1], 0xFFFF, height))
                return;
            // strtof needs a terminated string, which a view into the file does not give.
            const std::string number_text(value);
            const float fraction = std::strtof(number_text.c_str(), nullptr);
            // strtof returns 0 for text that is no number, so such lines and a plain 0 are both
            // skipped.
            if (fraction == 0.0f) return;
            // The key is width and height in 16 bits each: "512,256" becomes 0x02000100.
            options.reduce_hash_ranges[static_cast<uint32_t>((width << 16) | height)] = fraction;
        }
    });
    if (failed) return false;
    // Only the main file must name the hash, since a nested one is loaded after it and inherits
    // its choice.
    if (!nested && !hash_given) {
        error = "textures.ini: [options] does not say which hash the pack uses";
        return false;
    }
    return true;
}

// Adds images that name their own key, from the top level of the folder only. It must run after
// the ini files are loaded, because it fills just the keys they left open. A folder that cannot be
// read adds nothing and is not reported as an error.
void TexturePack::scan_hash_named_files() {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return;
    for (auto end = fs::directory_iterator(); entries != end; entries.increment(error)) {
        if (error) return;
        const fs::path& path = entries->path();
        const std::string name = path.filename().string();
        if (lower(path.extension().string()) != ".png") continue;
        const std::string stem = path.stem().string();
        if (!hash_name(stem)) continue;
        std::error_code status_error;
        // A link is judged by regular_pack_file against the canonical pack folder; for other
        // entries their own type is enough.
        const bool regular = entries->is_symlink(status_error) ? regular_pack_file(canonical_folder_, path)
                                                               : entries->is_regular_file(status_error);
        if (!regular) continue;
        TexturePackKey key;
        uint32_t level = 0;
        if (!read_texture_pack_key(stem, key, level) || level != 0) continue;
        // try_emplace leaves an existing entry alone, so the ini wins over a file name. If two
        // names read as the same key, the first one met stays, and directory order is not fixed.
        files.try_emplace(key, name);
    }
}

// Builds the pack in a fixed order: textures.ini, the game's nested ini, then hash-named images.
// Any failure returns null with error set, so a caller does not see a half-read pack.
std::unique_ptr<TexturePack> TexturePack::parse(const fs::path& folder, const std::string& game_id, std::string& error) {
    auto pack = std::make_unique<TexturePack>();
    pack->folder = folder;
    std::error_code status_error;
    if (!fs::is_directory(folder, status_error)) {
        error = "no texture pack folder at " + folder.string();
        return nullptr;
    }
    // Must be set before load_ini and the scan, which both check paths against it.
    pack->canonical_folder_ = canonical_pack_folder(folder);
    const fs::path ini = folder / "textures.ini";
    // The entry's own status is asked, so a dangling link counts as an ini and leads to a read
    // error, not to a silent fallback on hash-named images. A zip matters only when no ini is
    // there.
    const bool has_ini = fs::exists(fs::symlink_status(ini, status_error));
    if (!has_ini && fs::exists(fs::symlink_status(folder / "textures.zip", status_error))) {
        error = "zipped packs (textures.zip) are not supported; unpack it into " + folder.string();
        return nullptr;
    }
    if (has_ini) {
        if (!pack->load_ini(ini, false, error)) return nullptr;
        // load_ini does not keep the bytes, so the file is read again for its [games] lines.
        std::vector<uint8_t> bytes;
        const PackRead result = read_pack_file(pack->canonical_folder_, ini, kMaxIniFile, bytes);
        if (result != PackRead::ok) {
            error = read_problem_text(ini, result);
            return nullptr;
        }
        bool failed = false;
        for_each_game_line(bytes, [&](std::string_view id, std::string_view value) {
            // Each id is recorded before the comparison, so games also lists those the pack names
            // besides this one.
            pack->games.emplace_back(id);
            // These values point back at the file already loaded, so nothing more is read. The id
            // must match exactly, letter case included.
            if (id != game_id || value.empty() || value == "true" || value == "textures.ini") return true;
            const fs::path nested = folder / std::string(value);
            // The text check refuses "..", and absolute paths; inside_pack then judges the actual
            // path against the canonical folder.
            if (outside_pack_text(value) || !inside_pack(pack->canonical_folder_, nested)) {
                error = "textures.ini: [games] names a file outside the pack: " + std::string(value);
                failed = true;
                return false;
            }
            if (!pack->load_ini(nested, true, error)) {
                failed = true;
                return false;
            }
            return true;
        });
        if (failed) return nullptr;
    }
    pack->scan_hash_named_files();
    // Having an ini is not enough: a pack in which neither it nor the scan gave a single key is
    // refused.
    if (pack->files.empty()) {
        error = "no textures.ini and no hash-named images in " + folder.string();
        return nullptr;
    }
    return pack;
}

// Runs the whole parse, so it fails for the same reasons and with the same texts. info is cleared
// first and stays empty on failure.
bool TexturePack::inspect(const fs::path& folder, const std::string& game_id, TexturePackInfo& info,
                          std::string& error) {
    info = TexturePackInfo{};
    auto pack = parse(folder, game_id, error);
    if (!pack) return false;
    info.options = pack->options;
    info.key_count = pack->files.size();
    // Several keys may share an image, so the set lists each name once, in sorted order. Three
    // keys, two with "a.png" and one with an empty name, give key_count 3 and one image.
    std::set<std::string> names;
    for (const auto& [key, name] : pack->files)
        if (!name.empty()) names.insert(name);
    info.images.assign(names.begin(), names.end());
    info.games = pack->games;
    return true;
}

// Reads only the ids, without loading the pack. An unreadable file gives an empty list, just like
// one without [games] lines.
std::vector<std::string> texture_pack_games(const fs::path& ini_file) {
    std::vector<std::string> games;
    std::vector<uint8_t> bytes;
    // A bare "textures.ini" has no parent path, so the current folder stands in as the pack
    // folder.
    const fs::path parent = ini_file.has_parent_path() ? ini_file.parent_path() : fs::path(".");
    if (read_pack_file(canonical_pack_folder(parent), ini_file, TexturePack::kMaxIniFile, bytes) != PackRead::ok)
        return games;
    for_each_game_line(bytes, [&](std::string_view id, std::string_view) {
        games.emplace_back(id);
        return true;
    });
    return games;
}

}  // namespace halvard::gpu
