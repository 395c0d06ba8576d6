#pragma once
// A window run that the test steers while it runs: steps that must wait for the program's own
// work (a folder checked, a copy finished on another thread) go to its live input file once its
// output says the work is done, not at a frame guessed beforehand.

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "program_run.h"
#include "tests/support/running_child.h"

namespace app_test {

// The SKELDA_INPUT_LIVE file of a run. Made empty before the run starts: the program reads only
// the lines added while it runs, each step's frame counted from the frame that reads it.
class LiveSteps {
public:
    explicit LiveSteps(fs::path path) : path_(std::move(path)) { std::ofstream{path_}; }
    const fs::path& path() const { return path_; }

    // Adds steps written as a script holds them, separated by ";", in one write.
    void add(const std::string& steps) const {
        std::string lines;
        std::stringstream in(steps);
        for (std::string step; std::getline(in, step, ';');) lines += step + "\n";
        std::ofstream(path_, std::ios::app) << lines << std::flush;
    }

    // Adds the steps once the child's output holds `output`; false, adding nothing, when the
    // child ends or a minute passes first.
    bool add_after(test_support::RunningChild& child, const std::string& output, const std::string& steps) const {
        if (!child.wait_for_output(output, std::chrono::seconds(60))) return false;
        add(steps);
        return true;
    }
    // Adds the steps once `ready` answers true (asked every 10 ms); false, adding nothing, when
    // a minute passes first.
    bool add_when(const std::function<bool()>& ready, const std::string& steps) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ready()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        add(steps);
        return true;
    }

private:
    fs::path path_;
};

// The run once it has ended (killed when it still runs at `limit`), as run_child gives it.
inline RunResult ended(test_support::RunningChild& child, std::chrono::seconds limit = std::chrono::seconds(60)) {
    RunResult run;
    run.exit_code = child.wait(limit);
    if (run.exit_code < 0) {
        child.send_signal(SIGKILL);
        run.exit_code = child.wait(std::chrono::seconds(10));
    }
    run.out = child.out();
    run.err = child.err();
    return run;
}

}  // namespace app_test
