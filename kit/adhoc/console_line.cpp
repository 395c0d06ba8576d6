#include "kit/adhoc/console_line.h"

#include <mutex>
#include <string>

namespace halvard::adhoc {
namespace {

// Never destroyed: threads still printing at exit find it.
std::mutex& console_lock() {
    static std::mutex* const lock = new std::mutex;
    return *lock;
}

}  // namespace

void print_console_line(std::string_view line, std::ostream& stream) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    std::lock_guard<std::mutex> lock(console_lock());
    stream.write(whole.data(), static_cast<std::streamsize>(whole.size()));
    stream.flush();
    stream.clear();
}

}  // namespace halvard::adhoc
