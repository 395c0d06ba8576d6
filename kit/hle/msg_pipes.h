#pragma once
// The thread manager's message-pipe table.

namespace halvard {

// Tests only: forgets every message pipe (their partition blocks go with the kernel's reset).
void reset_msg_pipes_for_tests();

}  // namespace halvard
