#pragma once
// One environment variable set (or unset) for a scope, restored afterwards.

#include <optional>
#include <string>

namespace test_support {

// Sets (or with null unsets) one variable for the guard's lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace test_support
