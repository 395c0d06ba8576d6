/*
 * Prints progress lines to a stream, dropping calls that would repeat the last stage and step; the
 * process shares one printer over standard output.
 */
#include "kit/install/progress_lines.h"

#include "kit/install/installation.h"

#include <iostream>

namespace halvard::install {

void ProgressLines::print(const std::string& stage, uint64_t done, uint64_t total) {
    // A total of 0 counts as finished; 47 of 100 gives step 9, shared by 45 to 49.
    const uint64_t percent = total == 0 ? 100 : done * 100 / total;
    if (stage == last_stage_ && percent / 5 == last_step_) return;
    last_stage_ = stage;
    last_step_ = percent / 5;
    out_ << stage << ": " << percent << "%";
    if (total > 1024 * 1024) out_ << " (" << megabytes_text(done) << " of " << megabytes_text(total) << ")";
    out_ << "\n" << std::flush;
}

void print_progress(const std::string& stage, uint64_t done, uint64_t total) {
    static ProgressLines lines(std::cout);
    lines.print(stage, done, total);
}

}  // namespace halvard::install
