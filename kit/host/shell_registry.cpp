/*
 * Wraps the generic registry for window shells and reads the settings that choose a shell and its
 * window size. Registration and lookup pass straight through to Registry<Shell>, which holds the
 * entries. The size parser consumes its text from the front, number by number, and writes its
 * results only after every check has passed.
 */
#include "kit/host/shell_registry.h"

#include <cctype>
#include <charconv>
#include <utility>

#include "kit/settings/env.h"

namespace halvard::host {

void register_shell(std::string name, ShellFactory factory, std::string description) {
    Registry<Shell>::add(std::move(name), std::move(factory), std::move(description));
}

ShellRegistration::ShellRegistration(const char* name, const char* description, ShellFactory factory) {
    register_shell(name, std::move(factory), description ? description : "");
}

std::unique_ptr<Shell> make_shell(std::string_view name) {
    return Registry<Shell>::make(name);
}

std::vector<std::string> shell_names() {
    return registration_names<Shell>();
}

std::string shell_description(std::string_view name) {
    return Registry<Shell>::description(name);
}

std::string selected_shell() {
    const char* value = env("SHELL");
    if (value && value[0] != '\0') return value;
    return "vulkan";
}

namespace {

// Reads one number the way scanf's %d does (leading white space, an optional
// sign, digits); false when there are no digits or the value overflows.
bool scan_int(std::string_view& text, int& value) {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    const char* first = text.data() + at;
    const char* last = text.data() + text.size();
    // from_chars accepts a minus sign itself, so without this digit test "--5" would be read as 5.
    if (first == last || !std::isdigit(static_cast<unsigned char>(*first))) return false;
    long long magnitude = 0;
    auto [end, ec] = std::from_chars(first, last, magnitude);
    if (ec != std::errc()) return false;
    const long long signed_value = negative ? -magnitude : magnitude;
    // Checked after the sign is applied, because -2147483648 fits an int while 2147483648 does
    // not.
    if (signed_value < -2147483648LL || signed_value > 2147483647LL) return false;
    value = static_cast<int>(signed_value);
    // The count runs from the start of the text, so white space and sign go too: " 640x480" leaves
    // "x480".
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

}  // namespace

bool parse_window_size(const char* text, int& width, int& height) {
    if (!text) return false;
    // The form is "%dx%d%c" converting exactly two numbers: nothing may follow.
    std::string_view rest = text;
    int w = 0;
    int h = 0;
    if (!scan_int(rest, w)) return false;
    // The x must follow the width directly, whereas scan_int skips white space before the height:
    // "640 x480" fails and "640x 480" passes.
    if (rest.empty() || rest.front() != 'x') return false;
    rest.remove_prefix(1);
    if (!scan_int(rest, h)) return false;
    if (!rest.empty()) return false;
    if (w < 1 || w > 16384 || h < 1 || h > 16384) return false;
    width = w;
    height = h;
    return true;
}

bool window_size_switch(int& width, int& height) {
    return parse_window_size(env("WINDOW_SIZE"), width, height);
}

}  // namespace halvard::host
