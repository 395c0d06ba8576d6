#pragma once
// The console progress line every front end prints beside its own display,
// and the progress function of the command line's --install: one line per
// stage and per step of 5 percent.

#include <cstdint>
#include <ostream>
#include <string>

namespace halvard::install {

// The line printer over any stream; print_progress keeps one over standard output.
class ProgressLines {
public:
    explicit ProgressLines(std::ostream& out) : out_(out) {}
    // "Stage: 45% (410 MB of 912 MB)"; the megabyte part only above 1 MiB.
    // Prints nothing while stage and percent / 5 stay as last printed.
    void print(const std::string& stage, uint64_t done, uint64_t total);

private:
    std::ostream& out_;
    std::string last_stage_;
    uint64_t last_step_ = 0;
};

// The process's progress lines on standard output, flushed after each line.
void print_progress(const std::string& stage, uint64_t done, uint64_t total);

}  // namespace halvard::install
