#pragma once
// The dispatch profile (CORVANE_PROFILE_DISPATCH): how often each guest PC was
// dispatched, over the whole run in the diagnostic loop or over a window of it
// in the profile window loop (Runtime::run_profile_window_loop, dispatch_profile.cpp).

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane {

class Runtime;

class DispatchProfile {
public:
    DispatchProfile() { counts_.reserve(4096); }

    void count(uint32_t pc) { ++counts_[pc]; }
    size_t unique() const { return counts_.size(); }
    // Highest count first; equal counts by ascending PC.
    std::vector<std::pair<uint32_t, uint64_t>> sorted() const;
    // For the first min(top, unique) PCs: tag + " " + pc + " count=" + count + " name=" + name.
    void print_top(std::ostream& out, const char* tag, size_t top, const Runtime& runtime) const;

private:
    std::unordered_map<uint32_t, uint64_t> counts_;
};

// Where the profile window loop samples: dispatches [first, end) of the run.
struct ProfileWindow {
    uint64_t first = 0;
    uint64_t end = 0;
};
// first = min(max, start); end = max when count is 0 or start + count overflows,
// else min(start + count, max).
ProfileWindow profile_window(uint64_t start, uint64_t count, uint64_t max_dispatches);

}  // namespace corvane
