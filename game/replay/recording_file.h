#pragma once
// The recording's file while it is written: a new file of its own under a unique
// temporary name in the recording's folder (created exclusively, so no existing file or
// link is followed), buffered, and put under its final name only when it was written
// and closed without an error. A run that ends without finishing leaves the temporary
// file, which still replays as a recording without its End.

#include <cstdint>
#include <string>
#include <vector>

namespace skelda::gerec {

class RecordingFile {
public:
    RecordingFile() = default;
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;
    ~RecordingFile();

    // False when the temporary file cannot be made.
    bool open(const std::string& path);
    void write(const uint8_t* data, size_t count);
    // Flushes, closes and renames into place; false (and the temporary file removed) on
    // any write, close or rename error since open.
    bool finish();
    const std::string& temporary_path() const { return temporary_; }

private:
    bool flush();
    int fd_ = -1;
    bool failed_ = false;
    std::string path_;
    std::string temporary_;
    std::vector<uint8_t> buffer_;
};

}  // namespace skelda::gerec
