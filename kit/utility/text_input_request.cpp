/*
 * Two stateless tests on single code points, either of which fits TextInputRequest::accept.
 */
#include "kit/utility/text_input_request.h"

#include <string_view>

namespace halvard::ui {

bool name_character(uint32_t code_point) {
    if ((code_point >= '0' && code_point <= '9') || (code_point >= 'A' && code_point <= 'Z') ||
        (code_point >= 'a' && code_point <= 'z'))
        return true;
    constexpr std::string_view punctuation = " !#$&'()+,-./:;=?@_~";
    // The range test runs first: narrowed to char, 0x121 would become 0x21 and pass as '!'.
    return code_point < 0x80 && punctuation.find(static_cast<char>(code_point)) != std::string_view::npos;
}

bool printable_ascii(uint32_t code_point) { return code_point >= 32 && code_point <= 126; }

}  // namespace halvard::ui
