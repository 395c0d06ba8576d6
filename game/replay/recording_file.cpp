/*
 * Puts a one-megabyte buffer in front of the file writer and remembers the first failed write,
 * after which further writes are dropped and finish() abandons the temporary instead of committing
 * it.
 */
#include "game/replay/recording_file.h"

namespace skelda::gerec {

namespace {
constexpr size_t kBufferSize = 1 << 20;
}

RecordingFile::~RecordingFile() {
    // Left unfinished: the temporary file stays for the replay, as a crash would leave it.
    if (file_.is_open()) {
        flush();
        file_.leave_unfinished();
    }
}

bool RecordingFile::open(const std::string& path) {
    if (!file_.open(path)) return false;
    temporary_ = file_.temporary().string();
    failed_ = false;
    buffer_.clear();
    buffer_.reserve(kBufferSize);
    return true;
}

void RecordingFile::write(const uint8_t* data, size_t count) {
    if (!file_.is_open() || failed_) return;
    if (buffer_.size() + count > kBufferSize && !flush()) return;
    // The buffer is empty by now, so a block this large can go straight to the file without
    // overtaking earlier bytes.
    if (count >= kBufferSize) {
        if (!file_.write(data, count)) failed_ = true;
        return;
    }
    buffer_.insert(buffer_.end(), data, data + count);
}

bool RecordingFile::flush() {
    if (!failed_ && !buffer_.empty() && !file_.write(buffer_.data(), buffer_.size())) failed_ = true;
    // Emptied after a failure too, since those bytes can no longer be committed.
    buffer_.clear();
    return !failed_;
}

bool RecordingFile::finish() {
    if (!file_.is_open()) return false;
    if (!flush()) {
        file_.abandon();
        return false;
    }
    return file_.commit();
}

}  // namespace skelda::gerec
