// The guest memory partition above the executable: a sorted free list with five placement
// rules and coalescing on release. Sizes and fits are computed in 64 bits so that a huge
// request can neither round to 0 nor wrap the fit test.

#include <algorithm>
#include <string>

#include "kit/kernel/kernel.h"
#include "kit/kernel/kernel_switches.h"
#include "runtime/error.h"

namespace halvard {

namespace {

// x & (x - 1) clears the lowest set bit, so only a single-bit value gives 0: 0x300 & 0x2FF leaves
// 0x200 and is refused.
bool is_power_of_two(uint32_t x) { return x != 0 && (x & (x - 1)) == 0; }
// The mask works only for a power-of-two alignment: 0x101 aligned to 0x100 becomes 0x200.
uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }
uint64_t align_down(uint64_t value, uint64_t alignment) { return value & ~(alignment - 1); }

}  // namespace

// The meaning of x depends on type: an alignment for 3 and 4, an address for 2, ignored for 0 and
// 1. The result is a uid, or an error code that is negative as int32_t.
int32_t Kernel::allocate_block(const std::string& name, uint32_t type, uint32_t size, uint32_t x) {
    if (size == 0)
        return static_cast<int32_t>(kernel_error::illegal_memory_size);
    uint64_t alignment = 256;
    if ((type == 3 || type == 4) && x != 0) {
        if (!is_power_of_two(x))
            return static_cast<int32_t>(kernel_error::illegal_memory_size);
        // Smaller alignments are raised to 256, the granularity of block sizes; x of 0 keeps that
        // default too.
        alignment = std::max<uint64_t>(x, 256);
    }
    if (type > 4)
        return static_cast<int32_t>(kernel_error::illegal_memory_type);
    const uint64_t n = align_up(size, 256);

    std::optional<size_t> found;
    uint64_t start = 0;
    switch (type) {
    case 0:
    case 3:
        // Takes the lowest range that fits, at its bottom. Alignment can use up room: a range at
        // 0x08900100 with alignment 0x1000 can start a block only at 0x08901000.
        for (size_t i = 0; i < free_list.size() && !found; ++i) {
            const uint64_t address = free_list[i].address;
            const uint64_t s = align_up(address, alignment);
            if (s + n <= address + free_list[i].size) {
                found = i;
                start = s;
            }
        }
        break;
    case 1:
    case 4:
        // Searches from the highest range down and places the block at its top. The test comes
        // before the decrement, so the unsigned index still visits 0 and then stops.
        for (size_t i = free_list.size(); i-- > 0 && !found;) {
            const uint64_t address = free_list[i].address;
            const uint64_t end = address + free_list[i].size;
            // Without this check, end - n would wrap below zero to a huge value.
            if (end < n)
                continue;
            // With end 0x0A000000, n 0x300 and alignment 0x1000, end - n is 0x09FFFD00 and s is
            // 0x09FFF000, which leaves 0xD00 bytes free above the block.
            const uint64_t s = align_down(end - n, alignment);
            // Aligning down can fall below the range's start; the search then moves on to the next
            // lower range.
            if (s >= address) {
                found = i;
                start = s;
            }
        }
        break;
    default: {  // 2: at an address
        const uint64_t s = x & ~uint32_t{0xFF};
        for (size_t i = 0; i < free_list.size() && !found; ++i) {
            const uint64_t address = free_list[i].address;
            // The whole block must lie inside one free range; no other address is tried.
            if (address <= s && s + n <= address + free_list[i].size) {
                found = i;
                start = s;
            }
        }
        break;
    }
    }
    if (!found)
        return static_cast<int32_t>(kernel_error::no_memory);

    // Replace the range by what remains below and above the block.
    const FreeRange range = free_list[*found];
    const uint64_t range_end = uint64_t{range.address} + range.size;
    const uint64_t block_end = start + n;
    free_list.erase(free_list.begin() + static_cast<std::ptrdiff_t>(*found));
    auto at = free_list.begin() + static_cast<std::ptrdiff_t>(*found);
    // The upper rest goes in first and the lower one before it, which keeps the list sorted. A
    // block at 0x08900400 of size 0x200, cut from 0x08900000 of size 0x1000, leaves 0x400 bytes
    // below and 0xA00 above. An exact fit leaves neither.
    if (block_end < range_end)
        at = free_list.insert(at, {static_cast<uint32_t>(block_end), static_cast<uint32_t>(range_end - block_end)});
    if (start > range.address)
        free_list.insert(at, {range.address, static_cast<uint32_t>(start - range.address)});

    const int32_t uid = next_uid++;
    blocks[uid] = MemoryBlock{name, static_cast<uint32_t>(start), static_cast<uint32_t>(n)};
    if (kernel_switches::trace_kernel())
        kernel_switches::trace_line("alloc " + name + " size=" + corvane::hex32(size) + " -> " +
                                    corvane::hex32(static_cast<uint32_t>(start)) + " uid=" + std::to_string(uid));
    return uid;
}

const MemoryBlock* Kernel::find_block(int32_t uid) const {
    auto it = blocks.find(uid);
    return it == blocks.end() ? nullptr : &it->second;
}

int32_t Kernel::free_block(int32_t uid) {
    auto it = blocks.find(uid);
    if (it == blocks.end())
        return static_cast<int32_t>(kernel_error::unknown_block);
    // Copied because erasing the block invalidates the iterator.
    const FreeRange range{it->second.address, it->second.size};
    blocks.erase(it);

    // Finds the first free range above the block; inserting there keeps the address order that the
    // neighbour checks below rely on.
    auto next = std::lower_bound(free_list.begin(), free_list.end(), range.address,
                                 [](const FreeRange& r, uint32_t address) { return r.address < address; });
    next = free_list.insert(next, range);
    auto following = next + 1;
    // Merging upward first lets the lower neighbour then absorb the combined range, so a block
    // freed between two free ranges leaves a single one.
    if (following != free_list.end() && uint64_t{next->address} + next->size == following->address) {
        next->size += following->size;
        free_list.erase(following);
    }
    if (next != free_list.begin()) {
        auto previous = next - 1;
        if (uint64_t{previous->address} + previous->size == next->address) {
            previous->size += next->size;
            free_list.erase(next);
        }
    }
    return 0;
}

// The sum may be split over several ranges, so a request smaller than this can still fail.
uint32_t Kernel::free_memory() const {
    uint64_t total = 0;
    for (const FreeRange& range : free_list)
        total += range.size;
    return static_cast<uint32_t>(total);
}

// An upper bound for one block, since alignment may cost part of the range; 0 when nothing is
// free.
uint32_t Kernel::largest_free_memory() const {
    uint32_t largest = 0;
    for (const FreeRange& range : free_list)
        largest = std::max(largest, range.size);
    return largest;
}

}  // namespace halvard
