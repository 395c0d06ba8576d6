/*
 * Holds at most one mapping per object: the pointer and size are set together only after mmap
 * succeeds, so a failed open leaves both cleared.
 */
#include "kit/fonts/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvard::fonts {

MappedFile::~MappedFile() { close(); }

void MappedFile::close() {
    if (base_ != nullptr) munmap(const_cast<uint8_t*>(base_), size_);
    base_ = nullptr;
    size_ = 0;
}

bool MappedFile::open(const std::filesystem::path& path) {
    close();
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat info {};
    // Asks the open descriptor, not the path, so the file checked is the one mapped. mmap rejects
    // a zero length.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
        ::close(fd);
        return false;
    }
    const size_t length = static_cast<size_t>(info.st_size);
    void* mapping = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapping == MAP_FAILED) return false;
    base_ = static_cast<const uint8_t*>(mapping);
    size_ = length;
    return true;
}

}  // namespace halvard::fonts
