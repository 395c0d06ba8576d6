/*
 * Derives a shell's display name with plain ASCII arithmetic, independent of the locale; an empty
 * name stays empty.
 */
#include "kit/host/shell.h"

namespace halvard::host {

std::string Shell::display_name() const {
    std::string text = name();
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

}  // namespace halvard::host
