#pragma once
// The set the texture dumper's main thread looks its keys and key-input digests up in.

#include <cstddef>
#include <utility>
#include <vector>

namespace halvard::gpu {

// A set open-addressed in one array, for the dumper's main-thread look-ups: one touches a cache
// line or two where a node set touches a bucket and a node (and may allocate), and lines missed
// are what a dump pays most for. T{} marks a free slot (the value T{} itself is kept aside).
template <typename T, typename Hash>
class FlatSet {
public:
    FlatSet() : slots(kFirstCapacity) {}

    bool insert(const T& value) {  // false when it was there already
        if (value == T{}) return !std::exchange(has_empty_value, true);
        size_t at = slot_of(value);
        if (slots[at] == value) return false;
        if ((used + 1) * 2 > slots.size()) {
            // Kept at most half full, so probes stay short.
            std::vector<T> old(slots.size() * 2);
            old.swap(slots);
            for (const T& kept : old)
                if (!(kept == T{})) slots[slot_of(kept)] = kept;
            at = slot_of(value);
        }
        slots[at] = value;
        ++used;
        return true;
    }

private:
    static constexpr size_t kFirstCapacity = 4096;  // a power of two
    std::vector<T> slots;
    size_t used = 0;
    bool has_empty_value = false;

    size_t slot_of(const T& value) const {
        const size_t mask = slots.size() - 1;
        size_t at = Hash{}(value) & mask;
        while (!(slots[at] == value) && !(slots[at] == T{})) at = (at + 1) & mask;
        return at;
    }
};

}  // namespace halvard::gpu
