#pragma once
// The two ways a setup step ends early: a failure with a sentence for the
// player, and a cancel by the player.

#include <exception>
#include <stdexcept>
#include <string>

namespace halvard::install {

// Every refusal and failure of the checks and of the installation; the text
// is one or more complete sentences meant for the player.
class InstallError : public std::runtime_error {
public:
    explicit InstallError(const std::string& message) : std::runtime_error(message) {}
};

// Thrown by a front end's progress report once the player cancelled.
class InstallCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "setup cancelled"; }
};

}  // namespace halvard::install
