/*
 * Opens a file, checks the opened descriptor rather than the path, and reads its contents up to a
 * limit. open() stores the descriptor, size and limit that read_all() then works from, and both
 * leave their failure text in the reader. read_regular_file() runs the two in order on a local
 * reader, whose destructor closes the descriptor.
 */
#include "runtime/read_regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane {

RegularFileReader::~RegularFileReader() { close(); }

void RegularFileReader::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Drops any earlier file and state first, so a reader can be reused. The checks report through
// error_, whose emptiness afterwards decides success, so it has to be cleared here.
bool RegularFileReader::open(const std::filesystem::path& path, uint64_t limit) {
    close();
    path_ = path;
    limit_ = limit;
    size_ = 0;
    missing_ = false;
    error_.clear();
    why_.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR means a parent in the path is not a folder, so nothing can exist at the path
        // either.
        missing_ = errno == ENOENT || errno == ENOTDIR;
        why_ = std::strerror(errno);
        error_ = "cannot read " + path.string() + ": " + why_;
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        why_ = std::strerror(errno);
        error_ = "cannot read " + path.string() + ": " + why_;
    } else if (S_ISDIR(info.st_mode)) {
        why_ = "a folder";
        error_ = path.string() + " is a folder";
    } else if (!S_ISREG(info.st_mode)) {
        why_ = "not a regular file";
        error_ = path.string() + " is not a regular file";
    } else if (static_cast<uint64_t>(info.st_size) > limit) {
        why_ = "too large (" + std::to_string(info.st_size) + " bytes)";
        error_ = path.string() + " is " + why_;
    }
    if (!error_.empty()) {
        ::close(fd);
        return false;
    }
    // Reads of a regular file never wait; the flag only kept the open from waiting.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Stored only after the checks pass, so a refused file leaves the reader closed.
    fd_ = fd;
    size_ = static_cast<uint64_t>(info.st_size);
    return true;
}

bool RegularFileReader::read_all(std::vector<uint8_t>& bytes) {
    bytes.clear();
    if (fd_ < 0) return false;
    // One byte past the size tells a file that grew since it was opened.
    bytes.resize(static_cast<size_t>(std::min<uint64_t>(size_, limit_)) + 1);
    size_t got = 0;
    for (;;) {
        // A full buffer means more bytes may follow. With size 100 and limit 150 it starts at 101
        // bytes and grows to min(151, 203) = 151; filling that too proves the limit was passed.
        if (got == bytes.size()) {
            if (got > limit_) {
                bytes.clear();
                why_ = "too large (it grew while it was read)";
                error_ = path_.string() + " is too large (it grew while it was read)";
                return false;
            }
            // Adding one to UINT64_MAX would wrap to 0, so an unlimited read keeps the limit as it
            // is.
            bytes.resize(static_cast<size_t>(std::min<uint64_t>(limit_ == UINT64_MAX ? limit_ : limit_ + 1, uint64_t{got} * 2 + 1)));
        }
        const ssize_t n = ::read(fd_, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            bytes.clear();
            why_ = std::strerror(errno);
            error_ = "cannot read " + path_.string() + ": " + why_;
            return false;
        }
        // End of file ends the loop, not the size seen at open, so a file that shrank gives just
        // the bytes it still has.
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > limit_) {
        bytes.clear();
        why_ = "too large (it grew while it was read)";
        error_ = path_.string() + " is too large (it grew while it was read)";
        return false;
    }
    bytes.resize(got);
    return true;
}

bool read_regular_file(const std::filesystem::path& path, uint64_t limit, std::vector<uint8_t>& bytes,
                       std::string* error, bool* missing) {
    RegularFileReader reader;
    const bool done = reader.open(path, limit) && reader.read_all(bytes);
    if (!done) {
        bytes.clear();
        if (error != nullptr) *error = reader.error();
    }
    // Set by open() alone, so a failure while reading reports false here.
    if (missing != nullptr) *missing = reader.missing();
    return done;
}

}  // namespace corvane
