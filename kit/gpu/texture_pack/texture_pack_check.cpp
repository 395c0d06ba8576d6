/*
 * Finds which folder under a user's choice holds the texture pack for a given disc ID, and judges
 * whether that pack can be used. check_texture_pack first searches the likely places, then tests
 * the pack's name and [games] list against the ID, then has TexturePack::inspect parse it, and
 * last compares the images it names with the files on disk; each stage that fails sets a problem
 * text and returns, so later counts stay at their defaults. Folder names, disc IDs and image names
 * are matched without regard to ASCII case. Nothing is kept between calls, and the functions here
 * only read the disk.
 */
#include "kit/gpu/texture_pack/texture_pack_check.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "kit/gpu/texture_pack/pack_files.h"
#include "kit/gpu/texture_pack/texture_pack.h"

namespace halvard::gpu {

namespace fs = std::filesystem;

namespace {

// Folds A to Z only, byte by byte and independent of the locale, so UTF-8 names pass through
// intact; accented letters that differ in case therefore stay different.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool equal_ignoring_case(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

// Hidden names and the files desktop systems leave in folders are not part of a pack. For a folder
// this skips its whole subtree.
bool passed_over(const std::string& name) {
    if (name.empty() || name[0] == '.') return true;
    const std::string low = lower(name);
    return low == "desktop.ini" || low == "thumbs.db";
}

// A folder's own kind, links not followed: the chosen folder's inner links are never taken.
bool real_directory(const fs::path& path) {
    std::error_code ec;
    // On an error the returned type is not directory, so an unreadable or vanished path counts as
    // no folder.
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// The entries of one folder, read at once so no folder stays open while the walk goes deeper.
// False with ec set on a read error; a folder that may not be read yields nothing.
bool read_entries(const fs::path& folder, std::vector<fs::directory_entry>& entries, std::error_code& ec) {
    entries.clear();
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
        // The skip option already covers a refused opening in most cases; this turns a refusal
        // that is still reported into the same result, an empty folder and no error.
        if (ec == std::errc::permission_denied) {
            ec.clear();
            return true;
        }
        return false;
    }
    // A failed increment makes the iterator equal to the end, which leaves the loop with ec set;
    // the return after the loop is what reports it.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        entries.push_back(*it);
        // Bounds the memory a huge folder can take. The entries read so far stay in the vector on
        // failure, and callers that ignore the result use them.
        if (entries.size() > kMaxPackEntries) {
            ec = std::make_error_code(std::errc::file_too_large);
            return false;
        }
    }
    return !ec;
}

// Entries of a search root that are folders (not links) holding a regular textures.ini.
std::vector<fs::path> sub_folders_with_ini(const fs::path& root) {
    std::vector<fs::path> found;
    if (root.empty()) return found;
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    read_entries(root, entries, ec);
    for (const auto& entry : entries) {
        if (!real_directory(entry.path())) continue;
        const fs::path ini = entry.path() / "textures.ini";
        if (regular_pack_file(canonical_pack_folder(entry.path()), ini)) found.push_back(entry.path());
    }
    // Directory order is unspecified, so sorting makes the caller's first match the same on every
    // run.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

// Four ASCII letters of either case followed by five digits: ABCD12345 passes, while ABCD-12345
// fails on its length of ten.
bool looks_like_disc_id(const std::string& text) {
    if (text.size() != 9) return false;
    for (size_t i = 0; i < 4; ++i) {
        const char c = text[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    for (size_t i = 4; i < 9; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

bool lists_game(const std::vector<std::string>& games, const std::string& disc_id) {
    return std::any_of(games.begin(), games.end(), [&](const std::string& g) { return equal_ignoring_case(g, disc_id); });
}

bool holds_texture_pack(const fs::path& folder) {
    if (folder.empty()) return false;
    const fs::path canonical = canonical_pack_folder(folder);
    // Without a canonical folder there is nothing to measure the files against, so the answer is
    // no.
    if (canonical.empty()) return false;
    return regular_pack_file(canonical, folder / "textures.ini") || regular_pack_file(canonical, folder / "textures.zip");
}

// An exact spelling wins wherever it comes in the listing; otherwise the first match in directory
// order is taken. An empty folder gives an empty path, so calls can be nested without checking the
// inner result.
fs::path find_folder_ignoring_case(const fs::path& folder, const std::string& name) {
    if (folder.empty()) return {};
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    read_entries(folder, entries, ec);  // what was read before an error still counts
    const std::string wanted = lower(name);
    fs::path first;
    for (const auto& entry : entries) {
        const std::string entry_name = entry.path().filename().string();
        if (lower(entry_name) != wanted || !real_directory(entry.path())) continue;
        if (entry_name == name) return entry.path();
        if (first.empty()) first = entry.path();
    }
    return first;
}

// On a failure error is set and the files gathered so far are still returned, sorted; a caller
// that needs the full list must test error. Entries that cannot be examined are left out without
// an error.
std::vector<TexturePackFile> list_texture_pack_files(const fs::path& folder, std::string& error) {
    std::vector<TexturePackFile> files;
    error.clear();
    const fs::path canonical = canonical_pack_folder(folder);
    // A stack of (folder, relative text, depth): the walk is iterative, however deep the tree.
    struct Pending {
        fs::path path;
        std::string relative;
        size_t depth;
    };
    std::vector<Pending> pending{{folder, "", 0}};
    uint64_t visited = 0;
    std::vector<fs::directory_entry> entries;
    auto fail = [&](const std::error_code& ec) {
        error = "cannot read " + folder.string() + ": " + ec.message();
    };
    while (!pending.empty()) {
        Pending at = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        if (!read_entries(at.path, entries, ec)) {
            fail(ec);
            break;
        }
        // read_entries limits a single folder; this running total applies the same limit to the
        // whole tree, counting folders and passed-over names too.
        visited += entries.size();
        if (visited > kMaxPackEntries) {
            fail(std::make_error_code(std::errc::file_too_large));
            break;
        }
        for (const auto& entry : entries) {
            const std::string name = entry.path().filename().string();
            if (passed_over(name)) continue;
            const std::string relative = at.relative.empty() ? name : at.relative + "/" + name;
            const fs::file_status own = entry.symlink_status(ec);
            if (ec) {
                ec.clear();
                continue;
            }
            // The type is that of the entry itself, so a link to a folder never gets here and the
            // walk cannot run in a circle.
            if (own.type() == fs::file_type::directory) {
                // The chosen folder has depth 0, so folders down to depth kMaxPackDepth are read
                // and one below that fails the whole listing.
                if (at.depth + 1 > kMaxPackDepth) {
                    fail(std::make_error_code(std::errc::filename_too_long));
                    pending.clear();
                    break;
                }
                pending.push_back({entry.path(), relative, at.depth + 1});
                continue;
            }
            // Regular files, and links to regular files that stay inside the pack.
            if (own.type() != fs::file_type::regular && own.type() != fs::file_type::symlink) continue;
            // Without a canonical folder no link can be shown to stay inside the pack, so each one
            // is dropped.
            if (own.type() == fs::file_type::symlink && (canonical.empty() || !inside_pack(canonical, entry.path())))
                continue;
            // This status follows links, so dead links and links to folders drop out here.
            const fs::file_status target = entry.status(ec);
            if (ec || target.type() != fs::file_type::regular) continue;
            const uintmax_t size = entry.file_size(ec);
            if (ec) continue;
            files.push_back({entry.path(), relative, static_cast<uint64_t>(size)});
        }
        // The break at the depth limit leaves only the loop over entries; this one ends the walk.
        if (!error.empty()) break;
    }
    std::sort(files.begin(), files.end(),
              [](const TexturePackFile& a, const TexturePackFile& b) { return a.relative < b.relative; });
    return files;
}

// The places are tried from the most to the least specific, and the first that holds a pack wins:
// the folder itself, subfolders named for the disc, then subfolders whose textures.ini lists it.
TexturePackCheck check_texture_pack(const fs::path& folder, const std::string& disc_id) {
    TexturePackCheck check;
    check.folder = folder;
    if (holds_texture_pack(folder)) {
        check.pack = folder;
        check.found_note = "The folder holds textures.ini.";
    }
    const fs::path textures = find_folder_ignoring_case(folder, "textures");
    // When PSP is not there the inner call gives an empty path, and so does the outer one; the
    // later searches then find nothing in it.
    const fs::path psp_textures = find_folder_ignoring_case(find_folder_ignoring_case(folder, "PSP"), "TEXTURES");
    if (check.pack.empty()) {
        const std::pair<fs::path, const char*> candidates[] = {
            {find_folder_ignoring_case(textures, disc_id), "Found in its textures folder."},
            {find_folder_ignoring_case(folder, disc_id), "Found in the folder."},
            {find_folder_ignoring_case(psp_textures, disc_id), "Found in PPSSPP's PSP/TEXTURES folder."},
        };
        for (const auto& [candidate, note] : candidates) {
            if (holds_texture_pack(candidate)) {
                check.pack = candidate;
                check.found_note = note;
                break;
            }
        }
    }
    // Last resort, for packs kept under another name. Roots are tried in this order and their
    // subfolders in sorted order, so with several fitting packs the choice is stable.
    if (check.pack.empty()) {
        for (const fs::path& root : {folder, textures, psp_textures}) {
            for (const fs::path& sub : sub_folders_with_ini(root)) {
                if (!lists_game(texture_pack_games(sub / "textures.ini"), disc_id)) continue;
                check.pack = sub;
                const std::string name = sub.filename().string();
                check.found_note = "Found as " + name + ", whose textures.ini lists " + disc_id + ".";
                // A folder named for another release is noted, so the caller can tell that the
                // pack's own ID differs from the one asked for.
                if (looks_like_disc_id(name)) check.pack_disc_id = name;
                break;
            }
            if (!check.pack.empty()) break;
        }
    }
    if (check.pack.empty()) {
        check.problem = "No texture pack for " + disc_id +
                        " was found here. Choose the folder that holds textures.ini, or one that holds it in textures/" +
                        disc_id + ", " + disc_id + " or PSP/TEXTURES/" + disc_id + ".";
        std::vector<fs::directory_entry> entries;
        std::error_code ec;
        // The result is ignored because this only adds a hint; entries read before an error are
        // enough for it.
        read_entries(folder, entries, ec);
        for (const auto& entry : entries) {
            if (lower(entry.path().extension().string()) == ".zip") {
                check.problem += " A .zip file is not read: unpack it first.";
                break;
            }
        }
        return check;
    }

    const std::string name = check.pack.filename().string();
    const std::vector<std::string> games = texture_pack_games(check.pack / "textures.ini");
    const bool named_for_game = equal_ignoring_case(name, disc_id);
    // Either the name or the list is enough. A pack in ABCD12345 that lists ABCD54321 is accepted
    // for ABCD54321, with ABCD12345 kept in pack_disc_id. A pack with neither an ID for a name nor
    // any listed games makes no claim, and goes on to the parse.
    if (named_for_game || lists_game(games, disc_id)) {
        if (!named_for_game && looks_like_disc_id(name)) check.pack_disc_id = name;
    } else if (looks_like_disc_id(name)) {
        check.problem = "This pack is for " + name + ", and its textures.ini does not list " + disc_id +
                        " under [games], so its textures would not match this release.";
        return check;
    } else if (!games.empty()) {
        check.problem = "This pack's textures.ini lists other games under [games] (" + games.front() +
                        (games.size() >= 2 ? ", \u2026" : "") + ") but not " + disc_id + ".";
        return check;
    }

    TexturePackInfo info;
    std::string error;
    if (!TexturePack::inspect(check.pack, disc_id, info, error)) {
        // These tests depend on the wording of the errors inspect gives; if that wording changes,
        // the message falls through to the general one below.
        if (lower(error).find("hash = quick") != std::string::npos)
            check.problem = "The pack uses the old \"quick\" hash, which is not supported. Only packs that use xxh64 or xxh32 work.";
        else if (error.find("zipped") != std::string::npos)
            check.problem = "The pack is zipped (textures.zip). Unpack it first, then choose the unpacked folder.";
        else
            check.problem = "textures.ini cannot be used: " + error;
        return check;
    }
    check.xxh64 = info.options.xxh64;
    check.ignore_address = info.options.ignore_address;
    check.key_count = info.key_count;
    std::string listing_error;
    const std::vector<TexturePackFile> files = list_texture_pack_files(check.pack, listing_error);
    // Stopping here matters: with a partial list, images that exist but were not reached would be
    // counted as missing.
    if (!listing_error.empty()) {
        check.problem = "The folder cannot be read completely: " + listing_error;
        return check;
    }
    std::set<std::string> present;
    for (const TexturePackFile& file : files) {
        ++check.files;
        check.bytes += file.size;
        const std::string extension = lower(fs::path(file.relative).extension().string());
        for (const char* image : {".png", ".dds", ".zim", ".jpg", ".ktx2", ".jpeg"})
            if (extension == image) {
                ++check.image_files;
                break;
            }
        // Relative paths are joined with "/", and both sides are lowered, so an image named
        // Menu/Icon.png is satisfied by menu/icon.PNG.
        present.insert(lower(file.relative));
    }
    for (const std::string& image : info.images) {
        if (present.count(lower(image))) continue;
        ++check.missing;
        // missing counts every absent name, while only the first three are kept as examples, in
        // the order of info.images.
        if (check.missing_examples.size() < 3) check.missing_examples.push_back(image);
    }
    return check;
}

// Unlike check_texture_pack this does no search: the folder given is taken as the pack itself. The
// file totals are filled in even when the parse fails and sets problem.
TexturePackSummary summarize_texture_pack(const fs::path& folder, const std::string& disc_id) {
    TexturePackSummary summary;
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) return summary;
    summary.present = true;
    std::string listing_error;
    for (const TexturePackFile& file : list_texture_pack_files(folder, listing_error)) {
        ++summary.files;
        summary.bytes += file.size;
    }
    TexturePackInfo info;
    std::string error;
    if (TexturePack::inspect(folder, disc_id, info, error))
        summary.key_count = info.key_count;
    else
        summary.problem = error;
    return summary;
}

// The folder need not exist yet: the path is climbed to its nearest existing ancestor, whose file
// system is asked. With only /a present, /a/b/c is answered for /a. bytes is 0 whenever the result
// is false.
bool texture_pack_free_space(const fs::path& folder, uint64_t& bytes) {
    bytes = 0;
    std::error_code ec;
    fs::path at = fs::absolute(folder, ec);
    if (ec) return false;
    while (!at.empty()) {
        std::error_code status_ec;
        if (fs::exists(fs::status(at, status_ec))) break;
        const fs::path parent = at.parent_path();
        // A root is its own parent, so without this test the climb would never end when even the
        // root is not found.
        if (parent == at) break;
        at = parent;
    }
    const fs::space_info space = fs::space(at, ec);
    if (ec) return false;
    bytes = static_cast<uint64_t>(space.available);
    return true;
}

}  // namespace halvard::gpu
