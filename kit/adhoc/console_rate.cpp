/*
 * Counts lines against a one-second allowance. A window that held lines back is closed by roll
 * alone, so admit cannot wipe their count before it is reported.
 */
#include "kit/adhoc/console_rate.h"

#include <utility>

namespace halvard::adhoc {

bool ConsoleRate::admit(std::chrono::steady_clock::time_point now) {
    if (now - window_ >= std::chrono::seconds(1) && suppressed_ == 0) {
        window_ = now;
        printed_ = 0;
    }
    if (printed_ < per_second_) {
        ++printed_;
        return true;
    }
    ++suppressed_;
    return false;
}

int64_t ConsoleRate::roll(std::chrono::steady_clock::time_point now) {
    if (now - window_ < std::chrono::seconds(1)) return 0;
    window_ = now;
    printed_ = 0;
    return std::exchange(suppressed_, 0);
}

}  // namespace halvard::adhoc
