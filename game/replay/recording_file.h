#pragma once
// The recording's file while it is written: the one file writer's temporary in the
// recording's folder, buffered, and put under its final name only when it was written and
// closed without an error; a device, FIFO, link or folder at the final name is refused. A
// run that ends without finishing leaves the temporary file, which still replays as a
// recording without its End, until the next run that writes into the folder removes it.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/replace_file.h"

namespace skelda::gerec {

class RecordingFile {
public:
    RecordingFile() = default;
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;
    ~RecordingFile();

    // False when the temporary file cannot be made; why() says why.
    bool open(const std::string& path);
    void write(const uint8_t* data, size_t count);
    // Flushes, closes and renames into place; false (and the temporary file removed) on
    // any write, close or rename error since open.
    bool finish();
    const std::string& temporary_path() const { return temporary_; }
    // Why the file could not be made or written: "a folder", "No space left on device".
    const std::string& why() const { return file_.why(); }

private:
    bool flush();
    corvane::FileReplacement file_;
    bool failed_ = false;
    std::string temporary_;
    std::vector<uint8_t> buffer_;
};

}  // namespace skelda::gerec
