/*
 * Keeps a pool's books without touching its memory: one mark per block, and a line of tickets for
 * allocations that have to wait. The line only records order; allocate() does not look at it, so
 * callers must ask first_in_line() themselves to keep arrivals in turn.
 */
#include "kit/hle/fixed_pool.h"

#include <algorithm>

namespace halvard::kernel_pools {

std::optional<FixedPoolLayout> fixed_pool_layout(uint32_t block_size, uint32_t block_count, uint32_t alignment) {
    if (block_size == 0 || block_count == 0)
        return std::nullopt;
    if (alignment == 0)
        alignment = 4;
    if ((alignment & (alignment - 1)) != 0)
        return std::nullopt;
    // Worked in 64 bits so that neither the rounding nor the product wraps before the 4 GiB test.
    // A block size of 10 with alignment 4 gives 13 with its low two bits cleared, a stride of 12.
    const uint64_t stride = (uint64_t{block_size} + alignment - 1) & ~uint64_t{alignment - 1};
    const uint64_t total = stride * block_count;
    if (total >= (uint64_t{1} << 32))
        return std::nullopt;
    return FixedPoolLayout{alignment, static_cast<uint32_t>(stride), static_cast<uint32_t>(total)};
}

FixedPool::FixedPool(uint32_t base, uint32_t block_size, uint32_t block_count, const FixedPoolLayout& layout)
    : base_(base), block_size_(block_size), stride_(layout.stride), used_(block_count, false) {}

uint32_t FixedPool::free_count() const {
    return static_cast<uint32_t>(std::count(used_.begin(), used_.end(), false));
}

std::optional<uint32_t> FixedPool::allocate() {
    const auto it = std::find(used_.begin(), used_.end(), false);
    if (it == used_.end())
        return std::nullopt;
    *it = true;
    return base_ + stride_ * static_cast<uint32_t>(it - used_.begin());
}

bool FixedPool::free(uint32_t address) {
    // An address below the base is refused first, since the unsigned subtraction would wrap.
    if (address < base_ || stride_ == 0 || (address - base_) % stride_ != 0)
        return false;
    const uint32_t index = (address - base_) / stride_;
    if (index >= used_.size() || !used_[index])
        return false;
    used_[index] = false;
    return true;
}

uint64_t FixedPool::enqueue() {
    const uint64_t ticket = next_ticket_++;
    queue_.push_back(ticket);
    return ticket;
}

void FixedPool::leave(uint64_t ticket) {
    queue_.erase(std::remove(queue_.begin(), queue_.end(), ticket), queue_.end());
}

bool FixedPool::first_in_line(uint64_t ticket) const { return !queue_.empty() && queue_.front() == ticket; }

uint32_t FixedPool::cancel_waiters() {
    const uint32_t count = static_cast<uint32_t>(queue_.size());
    queue_.clear();
    // Stays raised after the line is emptied, so a waiter can notice the change.
    ++cancellations_;
    return count;
}

}  // namespace halvard::kernel_pools
