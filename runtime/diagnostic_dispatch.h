#pragma once
// Pieces of the diagnostic dispatch loop: the ring of the last 64 dispatches and
// the trace lines it prints on standard error. The loop itself is
// Runtime::run_diagnostic_loop (diagnostic_dispatch.cpp).

#include <cstdint>
#include <iosfwd>
#include <string>

#include "runtime/allegrex_context.h"

namespace corvane {

class GuestMemory;

struct RecentDispatch {
    uint32_t pc = 0;
    uint32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;  // before the call
    uint32_t sp = 0, ra = 0;
    int32_t uid = -1;  // -1 in a record never written
    char name[64] = {};
};

class RecentDispatchRing {
public:
    static constexpr unsigned kSize = 64;

    void record(const AllegrexContext& ctx, uint32_t pc, int32_t uid, const char* thread_name);
    unsigned fill_count() const { return fill_; }
    // The i-th filled record counted from the oldest.
    const RecentDispatch& from_oldest(unsigned i) const {
        return records_[(write_ + kSize - fill_ + i) % kSize];
    }
    // "[recent-dispatches] " + heading + " count=N", then one "[recent]" line per
    // filled record, oldest first.
    void dump(std::ostream& out, const char* heading) const;

private:
    RecentDispatch records_[kSize];
    unsigned write_ = 0;
    unsigned fill_ = 0;
};

// "[trace-pc]": registers before the call, the C strings at a0 and a1 and, with
// memory words, the eight words at each.
void print_pc_trace(std::ostream& out, const GuestMemory& memory, const AllegrexContext& ctx, uint32_t pc,
                    const std::string& name, bool memory_words);
// "[dispatch]": registers before the call.
void print_dispatch_trace(std::ostream& out, const AllegrexContext& ctx, uint32_t pc, const std::string& name);
// "[unchanged-pc]": registers after a call that left the PC where it was.
void print_unchanged_pc(std::ostream& out, const AllegrexContext& ctx, uint32_t pc, const std::string& name);

}  // namespace corvane
