#pragma once
// The table of open guest descriptors and the operations on them: open, read
// into guest memory, write from guest memory, seek, close, plain reads into
// host memory and the per-descriptor read filter.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/io/iso_image.h"

namespace corvane {
class Runtime;
}

namespace halvard {

namespace hle_extension {
class FileFilter;
}

// PSP error codes of the file IO module.
namespace io_error {
inline constexpr uint32_t not_found = 0x80010002;
inline constexpr uint32_t io_failed = 0x80010005;
inline constexpr uint32_t bad_descriptor = 0x80010009;
inline constexpr uint32_t already_exists = 0x80010011;
inline constexpr uint32_t no_device = 0x80010013;
inline constexpr uint32_t invalid_argument = 0x80010016;
inline constexpr uint32_t file_too_large = 0x8001001B;
inline constexpr uint32_t no_space = 0x8001001C;
inline constexpr uint32_t read_only = 0x8001001E;
inline constexpr uint32_t async_busy = 0x80020329;
inline constexpr uint32_t async_nothing = 0x8002032A;
inline constexpr uint32_t unknown_callback = 0x800201A1;
inline constexpr uint32_t umd_wait_timeout = 0x800201A8;
}  // namespace io_error

// PSP open flags that the namespace tests.
namespace io_flag {
inline constexpr uint32_t read = 0x0001;
inline constexpr uint32_t write = 0x0002;
inline constexpr uint32_t append = 0x0100;
inline constexpr uint32_t create = 0x0200;
inline constexpr uint32_t truncate = 0x0400;
}  // namespace io_flag

enum class OpenFileKind : uint32_t { DiscFile = 0, HostFile = 1, Directory = 2, Closed = 3 };

struct DirectoryEntry {
    std::string name;
    bool is_directory = false;
    uint64_t size = 0;
    uint32_t lba = 0;  // 0 on the memory stick
};

// One host file of the memory-stick folder, read and written at explicit positions.
class HostStream {
public:
    // Opens with the host's open flags; check is_open().
    HostStream(const std::filesystem::path& path, int host_flags);
    ~HostStream();
    HostStream(const HostStream&) = delete;
    HostStream& operator=(const HostStream&) = delete;

    bool is_open() const { return fd_ >= 0; }
    bool writable() const { return writable_; }
    bool appending() const { return appending_; }
    // Up to length bytes at offset; what the host delivered (0 on an error).
    size_t read_at(uint64_t offset, uint8_t* data, size_t length);
    // The file's size now, or 0 when the host cannot tell.
    uint64_t host_size() const;

    struct WriteResult {
        uint64_t written = 0;   // bytes the host took
        uint64_t end = 0;       // host position after the last byte written
        int error = 0;          // the host's errno when not every byte went out
    };
    // Writes every byte at offset (at the end of the file in append mode),
    // stopping at the first failure.
    WriteResult write_at(uint64_t offset, const uint8_t* data, size_t length);

private:
    int fd_ = -1;
    bool writable_ = false;
    bool appending_ = false;
};

struct OpenFile {
    OpenFileKind kind = OpenFileKind::DiscFile;
    std::string path;          // as the guest passed it; for log lines
    uint64_t offset = 0;       // of the extent in the disc image
    uint64_t size = 0;         // what reads see: bytes, sectors in raw-sector mode, the filter's size
    uint64_t position = 0;     // in the unit of size
    bool raw_sectors = false;  // the whole disc opened by its device name
    std::unique_ptr<HostStream> stream;
    std::shared_ptr<hle_extension::FileFilter> filter;
    uint64_t raw_size = 0;     // size before the filter was installed
    std::vector<DirectoryEntry> entries;
    uint64_t next_entry = 0;
    int64_t async_result = 0;
    bool async_pending = false;
    bool close_when_collected = false;
    int32_t callback_id = 0;
    uint32_t callback_arg = 0;
};

struct ReadAhead {
    uint32_t start = 0;
    uint32_t count = 0;
};

// The file IO module's statics.
struct IoState {
    std::unique_ptr<IsoImage> image;
    std::filesystem::path memory_stick_root;
    std::map<uint32_t, OpenFile> open_files;
    uint32_t next_descriptor = 3;
    std::map<uint32_t, ReadAhead> read_aheads;
    uint32_t next_read_ahead = 1;
    std::string current_directory;

    OpenFile* find(uint32_t fd);
    // Inserts under the next descriptor number and answers it.
    uint32_t insert(OpenFile file);
};

// The one state of the process, made at first use.
IoState& io_state();
// Tests only: a fresh state (every descriptor closed, no image, counters at start).
void reset_io_state_for_tests();

// A new descriptor, or the negative PSP error sign-extended.
int64_t open_guest_file(const std::string& guest_path, uint32_t flags);
// Count read (sectors in raw-sector mode), or an error code.
uint32_t read_into_guest(corvane::Runtime& runtime, uint32_t fd, uint32_t buffer, uint32_t length);
// Length written, or an error code.
uint32_t write_from_guest(corvane::Runtime& runtime, uint32_t fd, uint32_t buffer, uint32_t length);
// New position, or the error sign-extended.
int64_t seek_open_file(uint32_t fd, int64_t offset, uint32_t whence);
// Whether the descriptor existed.
bool close_open_file(uint32_t fd);

// The raw, unfiltered bytes of an open guest file at a byte offset within it;
// 0 for a descriptor that is not an open file, at or past the end, or without an image.
uint64_t read_open_file(uint32_t fd, uint64_t offset, uint8_t* data, uint64_t size);
// Opens, reads at offset and closes again; bytes copied or the negative open error.
int64_t read_guest_file(const std::string& guest_path, uint64_t offset, uint8_t* data, size_t length);
// Installs (or with an empty pointer removes) the filter of an open file; false
// for a descriptor that is not an open, filterable file.
bool set_open_file_filter(uint32_t fd, std::shared_ptr<hle_extension::FileFilter> filter);

}  // namespace halvard
