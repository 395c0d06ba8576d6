#pragma once
// A guest program's own lines in a run's standard error: the text it wrote on
// descriptors 1 and 2, each line led by "[guest] ".

#include <string>

namespace test_support {

inline std::string guest_lines(const std::string& err) {
    std::string lines;
    size_t at = 0;
    while ((at = err.find("[guest] ", at)) != std::string::npos) {
        const size_t end = err.find('\n', at);
        const size_t stop = end == std::string::npos ? err.size() : end + 1;
        lines += err.substr(at, stop - at);
        at = stop;
    }
    return lines;
}

}  // namespace test_support
