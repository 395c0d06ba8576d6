#pragma once
// The runtime's exception and the hex form used in every message.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace corvane {

// Every host-side failure with a message; catching it catches every runtime failure.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    ~Error() override = default;
};

// "0x" and eight upper-case hex digits: the form of addresses, PCs, NIDs and words.
std::string hex32(uint32_t value);

}  // namespace corvane
