#pragma once
// The asynchronous file functions: each performs its operation at once, keeps
// the result on the descriptor and notifies the descriptor's callback; the
// wait, poll and status functions hand the kept result to the guest.

#include <cstdint>

namespace corvane {
class Runtime;
}

namespace halvard {

class HleRegistrar;
struct OpenFile;

// The thirteen asynchronous functions of IoFileMgrForUser, in the module table's order.
void register_async_io(HleRegistrar& registrar);

// The descriptor for a new asynchronous operation, or null with the error
// (0x80010009 no such descriptor, 0x80020329 a result still uncollected).
OpenFile* find_async_file(uint32_t fd, uint32_t& error);
// Collects the kept result, storing it as 64 bits at address unless 0; v0.
uint32_t take_async_result(corvane::Runtime& runtime, uint32_t fd, uint32_t address);

}  // namespace halvard
