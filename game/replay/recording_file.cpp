#include "game/replay/recording_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace skelda::gerec {

namespace {
constexpr size_t kBufferSize = 1 << 20;
}

RecordingFile::~RecordingFile() {
    // Left unfinished: the temporary file stays for the replay, as a crash would leave it.
    if (fd_ >= 0) {
        flush();
        ::close(fd_);
    }
}

bool RecordingFile::open(const std::string& path) {
    path_ = path;
    std::string pattern = path + ".XXXXXX.part";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = mkstemps(name.data(), 5);
    if (fd_ < 0) return false;
    temporary_ = name.data();
    failed_ = false;
    buffer_.clear();
    buffer_.reserve(kBufferSize);
    return true;
}

void RecordingFile::write(const uint8_t* data, size_t count) {
    if (fd_ < 0 || failed_) return;
    if (buffer_.size() + count > kBufferSize && !flush()) return;
    if (count >= kBufferSize) {
        while (count > 0) {
            const ssize_t n = ::write(fd_, data, count);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failed_ = true;
                return;
            }
            data += n;
            count -= static_cast<size_t>(n);
        }
        return;
    }
    buffer_.insert(buffer_.end(), data, data + count);
}

bool RecordingFile::flush() {
    const uint8_t* p = buffer_.data();
    size_t left = buffer_.size();
    while (left > 0 && !failed_) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) failed_ = true;
        else {
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    buffer_.clear();
    return !failed_;
}

bool RecordingFile::finish() {
    if (fd_ < 0) return false;
    bool ok = flush();
    if (::close(fd_) != 0) ok = false;
    fd_ = -1;
    if (ok && std::rename(temporary_.c_str(), path_.c_str()) != 0) ok = false;
    if (!ok) ::unlink(temporary_.c_str());
    return ok;
}

}  // namespace skelda::gerec
