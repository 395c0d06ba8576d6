#pragma once
// Runs a program as a child process with a clean environment (no SKELDA_ or CORVANE_
// variable but those a caller names) and collects its exit code, standard output and
// standard error apart.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace test_support {

struct ChildRun {
    int exit_code = -1;  // 128 + the signal for a child a signal ended
    std::string out;
    std::string err;
    std::chrono::milliseconds lasted{0};  // from the start to the end of the child
};

// A signal sent to the child once it has run for `after` and, when `ready` is given, it
// answers true (asked every few milliseconds).
struct ChildSignal {
    std::chrono::milliseconds after;
    int number;
    std::function<bool()> ready = {};
};

// This process's environment without its SKELDA_ and CORVANE_ variables, with `environment`
// added over it ("<unset>" removes a variable): the "NAME=value" texts of a child's environment.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& environment);

// `environment` is added over this process's own; "<unset>" removes a variable. Standard
// input is /dev/null. A child still running at the time limit is killed: a run that hangs
// is a failure, not a hung test.
ChildRun run_child(const std::string& program, const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment, std::chrono::seconds limit,
                   const std::vector<ChildSignal>& signals = {});

// The whole file, empty when it cannot be read.
std::string read_text_file(const std::string& path);

}  // namespace test_support
