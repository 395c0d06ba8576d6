/*
 * Maps and unmaps private anonymous memory; both functions turn a zero size into 1, because mmap
 * and munmap refuse a zero length.
 */
#include "runtime/zeroed_pages.h"

#include "runtime/error.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace corvane {

void* map_zeroed_pages(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    void* pointer = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null.
    if (pointer == MAP_FAILED)
        throw Error("Could not map " + std::to_string(bytes) + " bytes of zeroed memory: " +
                    std::strerror(errno) + ".");
    return pointer;
}

void unmap_zeroed_pages(void* pointer, std::size_t bytes) noexcept {
    if (pointer != nullptr) munmap(pointer, bytes == 0 ? 1 : bytes);
}

}  // namespace corvane
