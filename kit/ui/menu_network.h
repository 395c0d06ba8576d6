#pragma once
// The Network tab's texts that tests and the tab share.

#include <optional>
#include <string>

namespace halvard::ui {

// The five characters that begin the group names of the game's online lobby halls.
inline constexpr const char* kHallPrefix = "LOBBY";

// "not in a hall" without a group; "Hall %02d" (number + 1) for the prefix and three digits;
// any other name unchanged.
std::string hall_text(const std::optional<std::string>& group);

}  // namespace halvard::ui
