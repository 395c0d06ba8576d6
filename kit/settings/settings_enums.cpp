/*
 * Translates the settings enums to and from their settings.ini words through one table per enum,
 * in which an enumerator's number is its position. The overloads at the end only pair each enum
 * with its table; two templates do the work and take the bounds from the table's length.
 */
#include <cstddef>

#include "kit/settings/settings.h"

namespace halvard::settings {
namespace {

// Keep each table in the order of its enum: FrameRate::fps60 has the value 2 and so reads "60".
// Swapping entries would change what existing files mean.
constexpr const char* present_mode_names[] = {"vsync", "mailbox", "immediate"};
constexpr const char* aspect_names[] = {"original", "stretch", "fill"};
constexpr const char* frame_rate_names[] = {"30", "45", "60", "90", "120", "display"};
constexpr const char* performance_names[] = {"off", "overlay", "overlay+log", "log"};
constexpr const char* right_stick_names[] = {"camera", "dpad", "off"};
constexpr const char* name_entry_names[] = {"keyboard", "fixed"};

template <typename E, std::size_t N>
const char* name_in(const char* const (&names)[N], E value) {
    // A number past the table, perhaps from a cast, must not index it, so the first name stands
    // in.
    auto index = static_cast<std::size_t>(value);
    return index < N ? names[index] : names[0];
}

template <typename E, std::size_t N>
bool value_in(const char* const (&names)[N], std::string_view text, E& value) {
    for (std::size_t i = 0; i < N; ++i) {
        // The match is exact and case-sensitive: "Fill" is refused, and value keeps what it held.
        if (text == names[i]) {
            value = static_cast<E>(i);
            return true;
        }
    }
    return false;
}

}  // namespace

const char* name_of(PresentMode value) { return name_in(present_mode_names, value); }
const char* name_of(Aspect value) { return name_in(aspect_names, value); }
const char* name_of(FrameRate value) { return name_in(frame_rate_names, value); }
const char* name_of(Performance value) { return name_in(performance_names, value); }
const char* name_of(RightStick value) { return name_in(right_stick_names, value); }
const char* name_of(NameEntry value) { return name_in(name_entry_names, value); }

bool from_name(std::string_view text, PresentMode& value) { return value_in(present_mode_names, text, value); }
bool from_name(std::string_view text, Aspect& value) { return value_in(aspect_names, text, value); }
bool from_name(std::string_view text, FrameRate& value) { return value_in(frame_rate_names, text, value); }
bool from_name(std::string_view text, Performance& value) { return value_in(performance_names, text, value); }
bool from_name(std::string_view text, RightStick& value) { return value_in(right_stick_names, text, value); }
bool from_name(std::string_view text, NameEntry& value) { return value_in(name_entry_names, text, value); }

}  // namespace halvard::settings
