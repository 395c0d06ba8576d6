// The environment of the ad hoc HLE test process, set before anything reads it: the MAC
// forced to 12:34:56:78:9a:bc and no switch of the user's shell in force. The processes
// of AdhocMacEnv (ADHOC_TEST_MAC_KEPT set) keep the environment their test entry gave.

#include <cstdlib>
#include <initializer_list>

namespace {

const bool environment_set = [] {
    if (std::getenv("ADHOC_TEST_MAC_KEPT") != nullptr)
        return false;
    setenv("SKELDA_ADHOC_MAC", "12:34:56:78:9a:bc", 1);
    for (const char* name : {"SKELDA_TRACE_ADHOC", "SKELDA_ADHOC", "SKELDA_ADHOC_SERVER", "SKELDA_ADHOC_NICKNAME"})
        unsetenv(name);
    return true;
}();

}  // namespace
