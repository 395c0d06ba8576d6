#pragma once
// The thread manager's fixed-pool and variable-pool tables.

namespace halvard {

// Tests only: forgets every pool (their partition blocks go with the kernel's reset).
void reset_pools_for_tests();

}  // namespace halvard
