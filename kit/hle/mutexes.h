#pragma once
// The lightweight-mutex index of the thread manager: work-area address to the uid of
// the kernel mutex that serves it.

#include <cstdint>
#include <map>

namespace halvard {

// The process's one index, keyed by the masked work-area address, created empty on first use.
std::map<uint32_t, int32_t>& lightweight_mutex_index();

// Tests only: empties the index (the kernel's mutexes go with reset_kernel_for_tests).
void reset_lightweight_mutexes_for_tests();

}  // namespace halvard
