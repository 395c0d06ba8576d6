// Four threads print 20,000 ad hoc lines each through the console's queue as fast as they
// can, then main says "flooded" on standard output and returns: "adhoc_console_flood" ends as
// a program does whose console may not be read.

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "kit/adhoc/adhoc_log.h"

int main() {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            halvard::adhoc::print_without_waiting();
            for (int i = 0; i < 20000; ++i)
                halvard::adhoc::log_always("flood " + std::to_string(t) + " " + std::to_string(i));
        });
    }
    for (std::thread& thread : threads) thread.join();
    (void)!write(STDOUT_FILENO, "flooded\n", 8);
    return 0;
}
