#pragma once
// An allocator of whole pages the system hands out zeroed (an anonymous
// mapping), for the large guest stores: a vector sized with it is not filled,
// so start-up touches only the pages the guest uses.

#include <cstddef>
#include <new>
#include <utility>

namespace corvane {

void* map_zeroed_pages(std::size_t bytes);
void unmap_zeroed_pages(void* pointer, std::size_t bytes) noexcept;

template <typename T>
struct ZeroedPageAllocator {
    using value_type = T;

    ZeroedPageAllocator() = default;
    template <typename U>
    ZeroedPageAllocator(const ZeroedPageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(map_zeroed_pages(n * sizeof(T))); }
    void deallocate(T* pointer, std::size_t n) noexcept { unmap_zeroed_pages(pointer, n * sizeof(T)); }

    // Value-initialising an element (vector(n), resize(n)) leaves the mapping's zero.
    template <typename U>
    void construct(U*) noexcept {}
    template <typename U, typename... Args>
    void construct(U* pointer, Args&&... args) {
        ::new (static_cast<void*>(pointer)) U(std::forward<Args>(args)...);
    }

    template <typename U>
    bool operator==(const ZeroedPageAllocator<U>&) const noexcept { return true; }
};

}  // namespace corvane
