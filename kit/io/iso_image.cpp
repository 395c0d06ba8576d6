/*
 * Indexes a disc image once and serves lookups and raw reads from it. The constructor checks the
 * volume descriptor and walks the directory tree from the root, filling entries_ with normalized
 * paths as keys. Lookups and listings then work on that map alone and normalize what they are
 * given, so case and slash style do not matter. Raw reads go to the descriptor opened at the start
 * and are bounded by the size taken then.
 */
#include "kit/io/iso_image.h"

#include "runtime/error.h"
#include "runtime/read_regular_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace halvard {
namespace {

constexpr uint64_t volume_descriptor_offset = 0x8000;
constexpr size_t min_record_length = 34;

// Assembled byte by byte, so neither the alignment of p nor the host's byte order matters.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

IsoImage::IsoImage(const std::filesystem::path& path) {
    // Opened without waiting and read through the same descriptor: a FIFO in place of the image
    // never holds the start, a device is never read without end, and nothing put at the name
    // later is read in its place.
    if (!file_.open(path)) {
        if (file_.missing()) throw corvane::Error("Cannot open disc image: " + path.string());
        const std::string& why = file_.why();
        throw corvane::Error("Cannot open disc image: " + path.string() + " (" +
                             (why == "a folder" || why == "not a regular file" ? "it is " + why : why) + ")");
    }
    size_ = file_.size();
    const corvane::Error not_iso("Not an ISO9660 image: " + path.string());
    if (size_ <= volume_descriptor_offset) throw not_iso;

    uint8_t descriptor[sector_size] = {};
    if (read(volume_descriptor_offset, descriptor) < sector_size || std::memcmp(descriptor + 1, "CD001", 5) != 0)
        throw not_iso;

    // The root directory's own record sits at byte 156 of the descriptor, with its first sector at
    // 2 and its length at 10. It is stored under the empty key, which is how find("") answers the
    // root.
    const uint8_t* root = descriptor + 156;
    Entry root_entry{le32(root + 2), le32(root + 10), true, {}};
    entries_[""] = root_entry;
    scan_directory(root_entry.lba, root_entry.size, "", 0);
}

// Keeps scanned_ a set of disjoint half-open sector ranges, so checking the two neighbours is
// enough. With 20 to 22 claimed, a claim at 21 is refused and one at 22 accepted. A directory that
// points back to a parent is thus not scanned again.
bool IsoImage::claim_directory_extent(uint64_t first, uint64_t count) {
    const uint64_t end = first + count;
    auto next = scanned_.lower_bound(first);
    if (next != scanned_.end() && next->first < end) return false;
    if (next != scanned_.begin() && std::prev(next)->second > first) return false;
    scanned_.emplace(first, end);
    return true;
}

void IsoImage::scan_directory(uint32_t lba, uint32_t size, std::string prefix, int depth) {
    if (depth > max_depth || size == 0) return;
    // The extent must lie inside the image before anything is allocated for it.
    const uint64_t offset = uint64_t(lba) * sector_size;
    if (offset >= size_ || size > size_ - offset) return;
    if (!claim_directory_extent(lba, (uint64_t(size) + sector_size - 1) / sector_size)) return;

    std::vector<uint8_t> buffer(size);
    if (read(offset, buffer) != size) return;

    uint64_t p = 0;
    while (p < size) {
        const uint8_t n = buffer[p];
        if (n == 0) {
            // A zero length byte means the rest of this sector is padding, since records do not
            // cross sectors; the scan goes on at the next sector.
            p = p / sector_size * sector_size + sector_size;
            continue;
        }
        const uint8_t* record = buffer.data() + p;
        p += n;
        if (n < min_record_length || p > size) break;

        const uint32_t extent = le32(record + 2);
        const uint32_t extent_size = le32(record + 10);
        const bool is_directory = (record[25] & 2) != 0;
        // The identifier is kept inside its own record.
        const size_t id_length = std::min<size_t>(record[32], n - 33);
        const char* id = reinterpret_cast<const char*>(record + 33);
        if (id_length == 1 && (id[0] == 0 || id[0] == 1)) continue;  // "." and ".."

        std::string name(id, id_length);
        // Drops the version suffix, so "EBOOT.BIN;1" is found as "EBOOT.BIN".
        if (const auto semicolon = name.find(';'); semicolon != std::string::npos) name.resize(semicolon);
        // A nameless record would take the key of its own directory.
        if (name.empty()) continue;

        std::string key = normalize(prefix.empty() ? name : prefix + "/" + name);
        entries_[key] = Entry{extent, extent_size, is_directory, name};
        if (is_directory) scan_directory(extent, extent_size, key, depth + 1);
    }
}

// Gives one spelling per path: "\PSP_GAME//SysDir/" becomes "PSP_GAME/SYSDIR". Only ASCII letters
// are raised.
std::string IsoImage::normalize(std::string path) {
    std::string result;
    result.reserve(path.size());
    for (char c : path) {
        if (c == '\\') c = '/';
        if (c == '/') {
            if (result.empty() || result.back() == '/') continue;
            result.push_back('/');
        } else {
            result.push_back(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
        }
    }
    while (!result.empty() && result.back() == '/') result.pop_back();
    return result;
}

std::optional<IsoImage::Entry> IsoImage::find(std::string path) const {
    const auto it = entries_.find(normalize(std::move(path)));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> IsoImage::list(std::string directory) const {
    const std::string d = normalize(std::move(directory));
    std::vector<std::string> names;
    for (const auto& [key, entry] : entries_) {
        if (key.empty()) continue;
        std::string_view child = key;
        if (!d.empty()) {
            // The slash after the prefix is required, so listing "PSP" does not pick up
            // "PSP_GAME/SYSDIR".
            if (key.size() <= d.size() || key.compare(0, d.size(), d) != 0 || key[d.size()] != '/') continue;
            child.remove_prefix(d.size() + 1);
        }
        if (child.find('/') != std::string_view::npos) continue;
        names.push_back(entry.name.empty() ? std::string(child) : entry.name);
    }
    return names;
}

// pread may deliver less than asked, so it is repeated until the range is full. An early end or an
// error gives a short count, which callers must compare with what they wanted.
size_t IsoImage::read(uint64_t offset, std::span<uint8_t> out) {
    if (offset >= size_) return 0;
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(size_ - offset, out.size()));
    size_t got = 0;
    while (got < wanted) {
        const ssize_t n = ::pread(file_.fd(), out.data() + got, wanted - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

}  // namespace halvard
