/*
 * Serves guest file calls from two sources: host files behind HostStream and byte extents inside
 * the disc image. Opening resolves the guest path, fills an OpenFile and enters it in the table of
 * io_state(); reads, writes, seeks and filters then look it up by descriptor number. Position and
 * size share one unit, which is sectors for the whole disc and bytes otherwise. Guest transfers
 * check the guest range first, then size a host buffer, move the data and advance the position by
 * what was really transferred.
 */
#include "kit/io/open_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "kit/hle/guest_output.h"
#include "kit/hle/hle_extension.h"
#include "kit/io/fast_loading.h"
#include "kit/io/file_namespace.h"
#include "kit/io/io_trace.h"
#include "kit/io/load_trace.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace halvard {

namespace fs = std::filesystem;
using corvane::hex32;

namespace {

// The cast through int32_t carries the top bit up: 0x80010002 becomes 0xFFFFFFFF80010002, a
// negative value, so callers can tell an error from a descriptor or position with a test for less
// than zero.
int64_t error_result(uint32_t code) { return static_cast<int32_t>(code); }

// Every guest range is checked before a host buffer is sized by it, with the
// runtime's own message for a range outside guest memory.
void check_guest_range(const corvane::GuestMemory& memory, uint32_t address, uint64_t length) {
    // A zero length passes at any address, since no byte is touched.
    if (length > 0 && !memory.contains(address, length))
        throw corvane::Error("Guest memory access outside PSP RAM/EDRAM at " + hex32(address));
}

// Translates the errno of a failed host write for the guest; a value without its own case becomes
// io_failed.
uint32_t write_error_code(int host_error) {
    switch (host_error) {
    case ENOSPC:
#ifdef EDQUOT
    // Guarded because not every host defines it; a used-up quota looks like a full device to the
    // guest.
    case EDQUOT:
#endif
        return io_error::no_space;
    case EFBIG:
        return io_error::file_too_large;
    case EROFS:
        return io_error::read_only;
    case EBADF:
        return io_error::bad_descriptor;
    default:
        return io_error::io_failed;
    }
}

// Uses the overload that reports through an error code instead of throwing. Any failure to get the
// status counts as absent.
bool file_absent(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    return error || status.type() == fs::file_type::none || status.type() == fs::file_type::not_found;
}

int64_t open_memory_stick(const GuestPath& resolved, uint32_t flags, OpenFile& file) {
    const fs::path host = memory_stick_path(resolved.path);
    if (host.empty())
        return error_result(io_error::not_found);
    // Taken before the open, which may itself create the file and so hide that it was missing.
    const bool absent = file_absent(host);
    if (absent && (flags & io_flag::create) == 0)
        return error_result(io_error::not_found);
    int host_flags = O_RDONLY;
    if (flags & io_flag::write) {
        std::error_code ignored;
        // A failure here is not reported on its own; it shows when the open below fails.
        fs::create_directories(host.parent_path(), ignored);
        // Read and write rather than write only, because read_into_guest may be called on the same
        // descriptor.
        host_flags = O_RDWR;
        // An existing file keeps its contents unless the guest asks for truncation; a missing one
        // gets here only with the create flag.
        if (absent || (flags & io_flag::truncate))
            host_flags |= O_CREAT | O_TRUNC;
        if (flags & io_flag::append)
            host_flags |= O_APPEND;
    }
    auto stream = std::make_unique<HostStream>(host, host_flags);
    if (!stream->is_open())
        return error_result(io_error::not_found);
    file.kind = OpenFileKind::HostFile;
    std::error_code error;
    file.size = fs::is_regular_file(host, error) ? stream->host_size() : 0;
    file.stream = std::move(stream);
    return 0;
}

int64_t open_disc(const GuestPath& resolved, OpenFile& file) {
    IoState& state = io_state();
    if (!state.image)
        return error_result(io_error::no_device);
    // An empty path means the whole disc. Its size is counted in sectors, so an image of 4096000
    // bytes gives 2000.
    if (resolved.path.empty()) {
        file.kind = OpenFileKind::DiscFile;
        file.raw_sectors = true;
        file.offset = 0;
        file.size = state.image->size() / IsoImage::sector_size;
        return 0;
    }
    // The lower-cased copy serves only the name test below; the directory lookup gets the path as
    // it came.
    std::string lower = resolved.path;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    // A name of the form sce_lbn, number, _size, number addresses an extent directly, without the
    // directory index. The 7 and 5 below are the lengths of the two fixed parts. With the values
    // 16 and 2048 the extent starts at byte 32768 and is 2048 bytes long.
    if (lower.rfind("sce_lbn", 0) == 0) {
        if (const size_t mark = lower.find("_size"); mark != std::string::npos) {
            const GuestNumber first = parse_guest_number(lower.substr(7, mark - 7));
            const GuestNumber second = parse_guest_number(lower.substr(mark + 5));
            // The bound keeps the multiplication from wrapping. A name that fails this test falls
            // through and is looked up as an ordinary path.
            if (first.whole && second.whole && first.value <= UINT64_MAX / IsoImage::sector_size) {
                file.kind = OpenFileKind::DiscFile;
                file.offset = first.value * IsoImage::sector_size;
                file.size = second.value;
                return 0;
            }
        }
    }
    const std::optional<IsoImage::Entry> entry = state.image->find(resolved.path);
    if (!entry)
        return error_result(io_error::not_found);
    file.kind = entry->is_directory ? OpenFileKind::Directory : OpenFileKind::DiscFile;
    // Widened before multiplying: in 32 bits the product would wrap from sector 2097152 on.
    file.offset = uint64_t{entry->lba} * IsoImage::sector_size;
    file.size = entry->size;
    return 0;
}

// Whatever is not a host file counts as disc traffic, filtered disc files included, and is also
// reported to fast loading.
void note_read(const OpenFile& file, size_t bytes) {
    if (file.kind == OpenFileKind::HostFile) {
        load_trace::note_memory_stick_read(bytes);
    } else {
        load_trace::note_disc_read(bytes);
        fast_loading::note_disc_read();
    }
}

}  // namespace

HostStream::HostStream(const fs::path& path, int host_flags) {
    // The memory stick holds only files and folders: a FIFO, device or socket (or a link to
    // one) is not opened for the guest, and opening one never waits.
    fd_ = ::open(path.c_str(), host_flags | O_NONBLOCK | O_CLOEXEC, 0666);
    // The type is checked on the opened descriptor, not on the path, so the check applies to the
    // very file that will be used.
    struct stat info {};
    if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode))) {
        ::close(fd_);
        fd_ = -1;
    }
    // Non-blocking mode was needed only for the open itself; later reads and writes run in the
    // normal mode.
    if (fd_ >= 0)
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    // The access mode is a field, not a set of independent bits, so it has to be masked out before
    // comparing.
    writable_ = (host_flags & O_ACCMODE) != O_RDONLY;
    appending_ = (host_flags & O_APPEND) != 0;
}

HostStream::~HostStream() {
    if (fd_ >= 0)
        ::close(fd_);
}

// pread leaves the host's file offset alone, so reads do not disturb the offset that write_at
// relies on. Short reads are continued and interrupted ones repeated; end of file or an error ends
// the loop with the bytes gathered so far.
size_t HostStream::read_at(uint64_t offset, uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(fd_, data + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    return done;
}

uint64_t HostStream::host_size() const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || info.st_size < 0)
        return 0;
    return static_cast<uint64_t>(info.st_size);
}

HostStream::WriteResult HostStream::write_at(uint64_t offset, const uint8_t* data, size_t length) {
    WriteResult result;
    // Refused before the host is asked; write_error_code turns EBADF into bad_descriptor.
    if (!writable_) {
        result.error = EBADF;
        return result;
    }
    // In append mode the host puts every byte at the end whatever the position;
    // the position afterwards is wherever the host left the file offset.
    if (!appending_ && ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        result.error = errno;
        return result;
    }
    while (result.written < length) {
        const ssize_t put = ::write(fd_, data + result.written, length - result.written);
        if (put < 0 && errno == EINTR)
            continue;
        // A write that takes nothing is treated as an I/O error, otherwise the loop could spin
        // forever.
        if (put <= 0) {
            result.error = put < 0 ? errno : EIO;
            break;
        }
        result.written += static_cast<uint64_t>(put);
    }
    // Asking the host gives the right end in append mode too: 20 bytes written at position 0 to a
    // 100-byte file end at 120, not 20.
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    result.end = end >= 0 ? static_cast<uint64_t>(end) : offset + result.written;
    return result;
}

// The pointer stays valid while other descriptors come and go, because map nodes do not move;
// closing this descriptor ends its life.
OpenFile* IoState::find(uint32_t fd) {
    const auto it = open_files.find(fd);
    return it == open_files.end() ? nullptr : &it->second;
}

// The counter starts at 3, which leaves 1 and 2 to the output path in write_from_guest. Closing
// does not hand a number back.
uint32_t IoState::insert(OpenFile file) {
    const uint32_t fd = next_descriptor++;
    open_files.emplace(fd, std::move(file));
    return fd;
}

IoState& io_state() {
    static IoState state;
    return state;
}

void reset_io_state_for_tests() { io_state() = IoState{}; }

int64_t open_guest_file(const std::string& guest_path, uint32_t flags) {
    const GuestPath resolved = resolve_guest_path(guest_path);
    OpenFile file;
    file.path = guest_path;
    // Stays in force for a path that resolves to neither of the two devices.
    int64_t result = error_result(io_error::no_device);
    if (resolved.device == GuestDevice::MemoryStick)
        result = open_memory_stick(resolved, flags, file);
    else if (resolved.device == GuestDevice::Disc)
        result = open_disc(resolved, file);
    if (result < 0)
        return result;
    // Only a successful open reaches the table, so a failed one uses up no number.
    return io_state().insert(std::move(file));
}

uint32_t read_into_guest(corvane::Runtime& runtime, uint32_t fd, uint32_t buffer, uint32_t length) {
    IoState& state = io_state();
    OpenFile* file = state.find(fd);
    if (file == nullptr || file->kind == OpenFileKind::Directory || file->kind == OpenFileKind::Closed)
        return io_error::bad_descriptor;
    corvane::GuestMemory& memory = runtime.memory;
    // A seek may leave the position beyond the end; the difference is then 0 instead of wrapping.
    const uint64_t left = file->position < file->size ? file->size - file->position : 0;

    if (file->filter) {
        const uint64_t n = std::min<uint64_t>(length, left);
        uint64_t count = 0;
        if (n > 0) {
            check_guest_range(memory, buffer, n);
            std::vector<uint8_t> data(n, 0);
            // The filter's count is capped at the buffer's size, so the span below cannot run past
            // the data.
            count = std::min<uint64_t>(file->filter->read(file->position, data.data(), n), n);
            memory.copy_in(buffer, std::span<const uint8_t>(data.data(), count));
            note_read(*file, count);
        }
        if (io_trace_on())
            io_log("[io] read fd=" + std::to_string(fd) + " " + file->path + " filtered offset=" +
                   std::to_string(file->position) + " got=" + std::to_string(count) + " bytes -> " + hex32(buffer) +
                   "\n");
        // Position counts filtered bytes here, matching size, which is the filter's while one is
        // set.
        file->position += count;
        return static_cast<uint32_t>(count);
    }

    const uint64_t before = file->position;
    std::vector<uint8_t> data;
    uint64_t delivered = 0;
    uint64_t count = 0;
    if (file->kind == OpenFileKind::HostFile) {
        // The file may have grown through another descriptor: ask the host, not size.
        const uint64_t host_size = file->stream->host_size();
        const uint64_t n = std::min<uint64_t>(length, host_size > before ? host_size - before : 0);
        if (n > 0) {
            check_guest_range(memory, buffer, n);
            data.assign(n, 0);
            delivered = file->stream->read_at(before, data.data(), n);
        }
        count = delivered;
    } else {
        // Shifting by 11 converts sectors to bytes (2 to the 11th is 2048); by 0 it leaves byte
        // counts unchanged.
        const unsigned shift = file->raw_sectors ? 11 : 0;
        // Clamped to the image as well: an sce_lbn extent may claim more than the disc holds.
        uint64_t n = std::min<uint64_t>(length, left);
        // Without an image the size is 0, so n becomes 0 and the image pointer is not dereferenced
        // below.
        const uint64_t image_size = state.image ? state.image->size() : 0;
        const uint64_t start = file->offset + (before << shift);
        // An extent at byte 32768 that claims 20000 bytes in a 40960-byte image yields at most
        // 8192.
        n = std::min(n, start < image_size ? (image_size - start) >> shift : 0);
        if (n > 0) {
            check_guest_range(memory, buffer, n << shift);
            data.assign(n << shift, 0);
            delivered = state.image->read(file->offset + (before << shift), data);
        }
        // Only whole sectors are counted in raw mode, and the position advances by that count.
        count = delivered >> shift;
    }
    if (delivered > 0)
        memory.copy_in(buffer, std::span<const uint8_t>(data.data(), delivered));
    note_read(*file, delivered);
    if (io_trace_on())
        io_log("[io] read fd=" + std::to_string(fd) + " " + file->path +
               (file->raw_sectors ? " sector=" : " offset=") + std::to_string(before) + " got=" +
               std::to_string(count) + (file->raw_sectors ? " sectors" : " bytes") + " -> " + hex32(buffer) + "\n");
    file->position += file->raw_sectors ? count : delivered;
    return static_cast<uint32_t>(count);
}

uint32_t write_from_guest(corvane::Runtime& runtime, uint32_t fd, uint32_t buffer, uint32_t length) {
    corvane::GuestMemory& memory = runtime.memory;
    // These two numbers are not in the table; their text goes to the guest output instead of a
    // file.
    if (fd == 1 || fd == 2) {
        check_guest_range(memory, buffer, length);
        std::string text(length, '\0');
        memory.copy_out(buffer, std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), length));
        write_guest_output(static_cast<int>(fd), text);
        return length;
    }
    OpenFile* file = io_state().find(fd);
    // Disc files and directories are refused here, so the stream used below is always present.
    if (file == nullptr || file->kind != OpenFileKind::HostFile)
        return io_error::bad_descriptor;
    if (!file->stream->writable())
        return io_error::bad_descriptor;
    check_guest_range(memory, buffer, length);
    std::vector<uint8_t> data(length);
    memory.copy_out(buffer, data);
    const HostStream::WriteResult result = file->stream->write_at(file->position, data.data(), data.size());
    // The bookkeeping follows the host: in append mode the bytes went to the
    // end, and a failed write may still have put some of them out.
    if (result.written > 0) {
        file->position = result.end;
        file->size = std::max(file->size, file->position);
    }
    // A write that fails halfway answers with the error code although the position has already
    // moved past the bytes that went out.
    if (result.error != 0) {
        const uint32_t code = write_error_code(result.error);
        // Logged without asking io_trace_on(), unlike the other log lines here.
        io_log("[io] write fd=" + std::to_string(fd) + " " + file->path + " wrote " +
               std::to_string(result.written) + " of " + std::to_string(length) + " bytes: " +
               std::error_code(result.error, std::generic_category()).message() + " -> " + hex32(code) + "\n");
        return code;
    }
    return length;
}

// Offsets are in the descriptor's own unit, so sectors for the whole disc. With size 100, whence 2
// and offset -30 the new position is 70.
int64_t seek_open_file(uint32_t fd, int64_t offset, uint32_t whence) {
    OpenFile* file = io_state().find(fd);
    if (file == nullptr)
        return error_result(io_error::bad_descriptor);
    int64_t base = 0;
    if (whence == 1)
        base = static_cast<int64_t>(file->position);
    else if (whence == 2)
        base = static_cast<int64_t>(file->size);
    else if (whence != 0)
        return error_result(io_error::invalid_argument);
    int64_t target = 0;
    // The builtin detects signed overflow without undefined behaviour. On an error the position
    // stays as it was; a target beyond the end is accepted.
    if (__builtin_add_overflow(base, offset, &target) || target < 0)
        return error_result(io_error::invalid_argument);
    file->position = static_cast<uint64_t>(target);
    if (io_trace_on())
        io_log("[io] lseek fd=" + std::to_string(fd) + " " + file->path + " -> " + std::to_string(target) + "\n");
    return target;
}

// Erasing the entry destroys its HostStream, which closes the host file.
bool close_open_file(uint32_t fd) { return io_state().open_files.erase(fd) > 0; }

// Neither uses nor moves the guest's position, so it can be called between guest reads. With a
// filter set, the limit is raw_size, because size then describes the filtered view.
uint64_t read_open_file(uint32_t fd, uint64_t from, uint8_t* data, uint64_t size) {
    IoState& state = io_state();
    OpenFile* file = state.find(fd);
    if (file == nullptr || size == 0)
        return 0;
    if (file->kind == OpenFileKind::HostFile)
        return file->stream->read_at(from, data, size);
    if (file->kind != OpenFileKind::DiscFile || !state.image)
        return 0;
    // A whole-disc descriptor keeps its size in sectors; its bytes are the image's.
    const uint64_t limit = file->raw_sectors ? state.image->size() : file->filter ? file->raw_size : file->size;
    if (from >= limit)
        return 0;
    return state.image->read(file->offset + from, std::span<uint8_t>(data, std::min(limit - from, size)));
}

// Borrows a descriptor for one read and closes it before returning. An offset past the end gives
// 0, not an error.
int64_t read_guest_file(const std::string& guest_path, uint64_t offset, uint8_t* data, size_t length) {
    const int64_t fd = open_guest_file(guest_path, io_flag::read);
    if (fd < 0)
        return fd;
    const uint64_t count = read_open_file(static_cast<uint32_t>(fd), offset, data, length);
    close_open_file(static_cast<uint32_t>(fd));
    return static_cast<int64_t>(count);
}

bool set_open_file_filter(uint32_t fd, std::shared_ptr<hle_extension::FileFilter> filter) {
    OpenFile* file = io_state().find(fd);
    // The whole disc is refused because it counts in sectors, while a filter works in bytes.
    if (file == nullptr || file->kind == OpenFileKind::Directory || file->kind == OpenFileKind::Closed ||
        file->raw_sectors)
        return false;
    if (filter) {
        // Saved only for the first filter. If a 1000-byte file gets a filter of size 1500 and then
        // one of 1200, raw_size remains 1000 and removal restores the true size.
        if (!file->filter)
            file->raw_size = file->size;
        file->filter = std::move(filter);
        // Asked through the stored pointer, since the parameter has just been moved from.
        file->size = file->filter->size();
    } else if (file->filter) {
        file->filter.reset();
        file->size = file->raw_size;
    }
    if (io_trace_on())
        io_log("[io] filter fd=" + std::to_string(fd) + " " + file->path +
               (file->filter ? " set, size " : " removed, size ") + std::to_string(file->size) + "\n");
    return true;
}

}  // namespace halvard
