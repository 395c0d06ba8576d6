#pragma once
// A console allowance for one kind of log line that anyone can make as fast as they
// like: so many a second are printed, the rest are counted for one summary line.

#include <chrono>
#include <cstdint>

namespace halvard::adhoc {

// How many lines of one kind reach the console in a second; the rest enter the ring alone
// and are counted.
class ConsoleRate {
public:
    explicit ConsoleRate(int per_second) : per_second_(per_second) {}
    // Whether a line at `now` may be printed.
    bool admit(std::chrono::steady_clock::time_point now);
    // A second after the allowance began: a new one, answering how many lines the last one
    // held back; 0 before that or when none was.
    int64_t roll(std::chrono::steady_clock::time_point now);

private:
    int per_second_;
    std::chrono::steady_clock::time_point window_{};
    int printed_ = 0;
    int64_t suppressed_ = 0;
};

}  // namespace halvard::adhoc
