#pragma once
// The block bookkeeping of a fixed pool: blocks of one stride handed out lowest
// address first, and the tickets of waiting allocations served strictly in arrival order.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace halvard::kernel_pools {

struct FixedPoolLayout {
    uint32_t alignment = 4;  // a power of two
    uint32_t stride = 0;     // the block size rounded up to the alignment
    uint32_t total = 0;      // stride × block count
};

// Nothing for a block size or count of 0, an alignment (0 = 4) that is not a power of
// two, or a pool of 4 GiB or more.
std::optional<FixedPoolLayout> fixed_pool_layout(uint32_t block_size, uint32_t block_count, uint32_t alignment);

class FixedPool {
public:
    FixedPool(uint32_t base, uint32_t block_size, uint32_t block_count, const FixedPoolLayout& layout);

    uint32_t free_count() const;
    std::optional<uint32_t> allocate();
    // True only for the start of a block that is handed out.
    bool free(uint32_t address);

    uint64_t enqueue();
    void leave(uint64_t ticket);
    bool first_in_line(uint64_t ticket) const;
    // The ticket at the front of the queue; only while someone waits.
    uint64_t front() const { return queue_.front(); }
    // Empties the queue and answers how many tickets it held.
    uint32_t cancel_waiters();

    uint32_t base() const { return base_; }
    uint32_t block_size() const { return block_size_; }
    uint32_t block_count() const { return static_cast<uint32_t>(used_.size()); }
    uint32_t waiting() const { return static_cast<uint32_t>(queue_.size()); }
    uint64_t cancellations() const { return cancellations_; }

private:
    uint32_t base_;
    uint32_t block_size_;
    uint32_t stride_;
    std::vector<bool> used_;
    std::deque<uint64_t> queue_;
    uint64_t next_ticket_ = 1;
    uint64_t cancellations_ = 0;
};

}  // namespace halvard::kernel_pools
