#include "kit/savedata/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "kit/savedata/descriptor.h"

namespace halvard::savedata {

FileRead read_regular_file(const std::filesystem::path& path, uint64_t limit) {
    FileRead result;
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return result;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return result;
    if (static_cast<uint64_t>(info.st_size) > limit) {
        result.status = ReadStatus::too_large;
        return result;
    }
    // One byte past the cap tells a file that grew since fstat.
    result.bytes.resize(static_cast<size_t>(info.st_size) + 1);
    size_t got = 0;
    for (;;) {
        if (got == result.bytes.size()) {
            if (got > limit) {
                result.status = ReadStatus::too_large;
                result.bytes.clear();
                return result;
            }
            result.bytes.resize(std::min<uint64_t>(limit + 1, uint64_t{got} * 2 + 1));
        }
        const ssize_t n = ::read(fd.get(), result.bytes.data() + got, result.bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result.bytes.clear();
            return result;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got > limit) {
        result.status = ReadStatus::too_large;
        result.bytes.clear();
        return result;
    }
    result.bytes.resize(got);
    result.status = ReadStatus::ok;
    return result;
}

Descriptor write_new_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0)
        return fd;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int code = n < 0 ? errno : EIO;  // the caller reports why
            ::unlink(path.c_str());
            errno = code;
            return Descriptor(-1);
        }
        done += static_cast<size_t>(n);
    }
#if defined(__linux__)
    // Started now, the write-back of every file of a save is under way before the first sync
    // waits, so one journal commit can carry them all.
    ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    return fd;
}

bool sync_file_data(const Descriptor& file) {
#if defined(__linux__)
    return ::fdatasync(file.get()) == 0;  // a new file's size is the metadata its reading needs
#else
    return ::fsync(file.get()) == 0;
#endif
}

bool sync_folder(const std::filesystem::path& folder) {
    const Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

}  // namespace halvard::savedata
