#include "kit/savedata/save_names.h"

#include <cstdio>

#include "kit/savedata/save_store.h"

namespace halvard::savedata {

namespace {

// Why a name is not one path component, or null when it is one (or may be empty).
const char* component_refusal(std::string_view name, bool may_be_empty) {
    if (name.empty())
        return may_be_empty ? nullptr : "is empty";
    if (name == "." || name == "..")
        return "is a relative folder name";
    for (const char c : name) {
        if (c == '/' || c == '\\')
            return "holds a path separator";
        if (c == '\0')
            return "holds a NUL byte";
    }
    return nullptr;
}

}  // namespace

std::optional<std::string> name_refusal(const SaveFiles& files, bool file_required) {
    if (const char* why = component_refusal(files.game_name, false))
        return "the game name " + std::string(why);
    if (const char* why = component_refusal(files.save_name, true))
        return "the save name " + std::string(why);
    if (file_required) {
        if (const char* why = component_refusal(files.file_name, false))
            return "the data file name " + std::string(why);
    }
    const std::string folder = files.game_name + files.save_name;
    if (folder.front() == '.')
        return "the save folder name begins with \".\"";
    return std::nullopt;
}

bool listable_folder_name(std::string_view name) {
    return component_refusal(name, false) == nullptr && name.front() != '.';
}

std::string log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace halvard::savedata
