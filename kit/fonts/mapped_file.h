#pragma once
// A whole font file mapped read-only and private. Only a regular file is
// mapped, and opening never waits (a FIFO named by a setting is refused).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace halvard::fonts {

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Unmaps any previous mapping first; false (and unmapped) on any failure,
    // an empty file included.
    bool open(const std::filesystem::path& path);
    void close();

    const uint8_t* data() const { return base_; }
    size_t size() const { return size_; }
    std::span<const uint8_t> bytes() const { return {base_, size_}; }

private:
    const uint8_t* base_ = nullptr;
    size_t size_ = 0;
};

}  // namespace halvard::fonts
