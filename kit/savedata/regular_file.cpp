#include "kit/savedata/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "kit/savedata/descriptor.h"
#include "runtime/replace_file.h"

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

bool write_file_durably(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    return corvane::replace_file(path, bytes, corvane::Durability::durable);
}

bool sync_folder(const std::filesystem::path& folder) {
    const Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

}  // namespace halvard::savedata
