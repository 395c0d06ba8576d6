// deps: halvard_ui
// The keyboard's text: a fuzzed initial text through the lenient UTF-8 start, then a fuzzed
// sequence of typing, erasing, cursor and shift steps. The text never holds more than
// max_length code points, the cursor stays within it, and the UTF-8 written decodes back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/ui/text_input_editing.h"
#include "kit/utility/text_input_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    halvard::ui::TextEdit edit;
    edit.max_length = data[0] % 40;
    if (data[1] & 1) edit.filter = halvard::ui::name_character;
    const size_t split = 3 + data[2] % 64;
    const size_t initial_end = split < size ? split : size;
    edit.start(std::string_view(reinterpret_cast<const char*>(data + 3), initial_end > 3 ? initial_end - 3 : 0));
    const auto check = [&] {
        if (edit.text.size() > edit.max_length || edit.cursor > edit.text.size()) std::abort();
    };
    check();
    for (size_t i = initial_end; i + 1 < size; i += 2) {
        const uint8_t step = data[i];
        const uint8_t value = data[i + 1];
        switch (step % 8) {
        case 0: edit.type(value | (static_cast<uint32_t>(step) << 8)); break;
        case 1: edit.type(value); break;
        case 2: edit.erase_before_cursor(); break;
        case 3: edit.delete_at_cursor(); break;
        case 4: edit.cursor_left(); break;
        case 5: edit.cursor_right(); break;
        case 6: value & 1 ? edit.cursor_home() : edit.cursor_end(); break;
        case 7: edit.cycle_shift(); break;
        }
        check();
    }
    if (halvard::ui::decode_lenient_utf8(halvard::ui::utf8_from_utf32(edit.text)).size() != edit.text.size())
        std::abort();
    return 0;
}
