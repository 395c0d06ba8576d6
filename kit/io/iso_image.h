#pragma once
// Read access to an uncompressed ISO 9660 disc image with 2048-byte sectors.
// The directory tree is indexed once at opening; afterwards a path gives its
// extent, a directory its children, and an offset the image's bytes there.

#include "runtime/read_regular_file.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvard {

class IsoImage {
public:
    static constexpr uint64_t sector_size = 2048;
    // Directories below this depth (the root is 0) get an entry but no contents.
    static constexpr int max_depth = 16;

    struct Entry {
        uint32_t lba = 0;   // first sector of the extent
        uint32_t size = 0;  // bytes
        bool is_directory = false;
        std::string name;   // as stored, cut at its first ';'
    };

    // Opens and indexes the image. Throws corvane::Error "Cannot open disc
    // image: " or "Not an ISO9660 image: " followed by the path; a failure to
    // take the file's size passes as the file system's exception.
    explicit IsoImage(const std::filesystem::path& path);

    IsoImage(const IsoImage&) = delete;
    IsoImage& operator=(const IsoImage&) = delete;

    // The entry of a path in any case, with '/' or '\' separators; "" and "/" give the root.
    std::optional<Entry> find(std::string path) const;
    // Names of the direct children, in key order; empty for a file or an unknown path.
    std::vector<std::string> list(std::string directory) const;
    // Copies the image's bytes at `offset` into `out`, clamped at the end; returns the count.
    size_t read(uint64_t offset, std::span<uint8_t> out);
    // The image's size in bytes, as taken at opening.
    uint64_t size() const { return size_; }

    // The key form: '\' becomes '/', slashes collapse, no leading or trailing
    // slash, a to z upper-cased (every other byte kept).
    static std::string normalize(std::string path);

private:
    void scan_directory(uint32_t lba, uint32_t size, std::string prefix, int depth);
    // Marks a directory extent as read; false when it overlaps one read before,
    // so that a directory listing itself or an ancestor is read only once.
    bool claim_directory_extent(uint64_t first_sector, uint64_t sector_count);

    corvane::RegularFileReader file_;
    uint64_t size_ = 0;
    std::map<std::string, Entry> entries_;
    // Directory extents already read: first sector -> one past the last.
    std::map<uint64_t, uint64_t> scanned_;
};

}  // namespace halvard
