/*
 * Chooses the interface's base font, then merges one Japanese font into it. load_interface_font
 * builds the list to try, with the font named by the environment first, and add_first_usable_font
 * walks it until add_interface_font_file accepts one. That function opens the file, checks its
 * first face and gives the atlas its own copy of the bytes. The base has to be added before the
 * Japanese font, because a merged font joins the one already there.
 */
#include "kit/ui/interface_font.h"

#include "kit/fonts/font_file.h"
#include "kit/fonts/font_structure_check.h"
#include "kit/fonts/mapped_file.h"
#include "kit/settings/env.h"
#include "kit/settings/resource_paths.h"
#include "kit/settings/user_data.h"

#include <imgui.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>

namespace halvard::ui {
namespace {

// A font file is read whole into memory: one larger than this is no font a player means.
constexpr size_t max_font_file_bytes = size_t{64} << 20;

// The error_code form makes a missing or unreadable path answer false instead of throwing. Links
// are followed, so a link to a font file counts.
bool regular_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

std::vector<std::filesystem::path> from_utf8(std::initializer_list<const char*> names) {
    std::vector<std::filesystem::path> paths;
    for (const char* name : names) paths.push_back(install::path_from_utf8(name));
    return paths;
}

// The first existing regular file of the list that loads; each one that does
// not is named with its reason.
ImFont* add_first_usable_font(ImGuiIO& io, const std::vector<std::filesystem::path>& paths,
                              const ImFontConfig* config) {
    for (const auto& path : paths) {
        if (!regular_file(path)) continue;
        std::string problem;
        if (ImFont* font = add_interface_font_file(io, path, config, problem)) return font;
        std::cout << "[ui] " << install::path_to_utf8(path) << " skipped: " << problem << std::endl;
    }
    return nullptr;
}

}  // namespace

// Looks only at existence: the file returned has not been opened, and add_interface_font_file may
// still refuse it.
std::optional<std::filesystem::path> first_font_file(const std::vector<std::filesystem::path>& candidates) {
    for (const auto& path : candidates)
        if (regular_file(path)) return path;
    return std::nullopt;
}

const std::vector<std::filesystem::path>& interface_font_candidates() {
    static const std::vector<std::filesystem::path> paths = from_utf8({
        "/System/Library/Fonts/SFNS.ttf",
        "/System/Library/Fonts/Helvetica.ttc",
        "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
        "/usr/share/fonts/noto/NotoSans-Regular.ttf",
        "/usr/share/fonts/google-noto/NotoSans-Regular.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
        "/usr/share/fonts/TTF/DejaVuSans.ttf",
        "/usr/share/fonts/dejavu/DejaVuSans.ttf",
        "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
        "C:/Windows/Fonts/segoeui.ttf",
        "C:/Windows/Fonts/arial.ttf",
    });
    return paths;
}

const std::vector<std::filesystem::path>& japanese_font_candidates() {
    static const std::vector<std::filesystem::path> paths = from_utf8({
        "/System/Library/Fonts/\xE3\x83\x92\xE3\x83\xA9\xE3\x82\xAE\xE3\x83\x8E\xE8\xA7\x92\xE3\x82\xB4\xE3\x82\xB7"
        "\xE3\x83\x83\xE3\x82\xAF W4.ttc",
        "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
        "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
        "/usr/share/fonts/google-noto-cjk/NotoSansCJK-Regular.ttc",
        "/run/host/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
        "/run/host/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
        "/run/host/fonts/google-noto-cjk/NotoSansCJK-Regular.ttc",
        "C:/Windows/Fonts/meiryo.ttc",
        "C:/Windows/Fonts/msgothic.ttc",
        // Debian's own Japanese-capable font, tried after the list.
        "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    });
    return paths;
}

ImFont* add_interface_font_file(ImGuiIO& io, const std::filesystem::path& path, const ImFontConfig* config,
                                std::string& problem) {
    fonts::MappedFile file;
    if (!file.open(path)) {
        problem = "cannot be read";
        return nullptr;
    }
    // The bound also keeps the size within an int for the cast below: 64 MiB is 67,108,864 bytes.
    if (file.size() > max_font_file_bytes) {
        problem = "larger than 64 MiB";
        return nullptr;
    }
    // A .ttc can hold several faces and only face 0 is checked, so a caller's config must leave
    // FontNo at its default of 0 for the atlas to load that same face.
    const int64_t offset = fonts::face_offset(file.bytes(), 0);
    if (offset < 0) {
        problem = "not a TrueType or OpenType font stb_truetype can read";
        return nullptr;
    }
    problem = fonts::face_structure_problem(file.bytes(), static_cast<uint64_t>(offset));
    if (!problem.empty()) return nullptr;
    ImFontConfig named = config ? *config : ImFontConfig();
    const std::string name = install::path_to_utf8(path.filename());
    // Name is a fixed array, so a longer file name is cut to fit. Going through %s keeps a percent
    // sign in the name from being read as a format.
    std::snprintf(named.Name, sizeof named.Name, "%s", name.c_str());
    // The atlas owns this buffer by default and frees it with Dear ImGui's allocator, hence
    // IM_ALLOC. A copy is needed because `file` goes out of scope at return while the atlas goes
    // on using the bytes.
    void* data = IM_ALLOC(file.size());
    std::memcpy(data, file.data(), file.size());
    // Size 0 fixes no pixel size, so the text can change size with the window without the font
    // being loaded again.
    ImFont* font = io.Fonts->AddFontFromMemoryTTF(data, static_cast<int>(file.size()), 0.0f, &named);
    if (!font) problem = "refused by Dear ImGui";
    return font;
}

void load_interface_font(ImGuiIO& io) { load_interface_font(io, interface_font_candidates()); }

void load_interface_font(ImGuiIO& io, const std::vector<std::filesystem::path>& candidates) {
    std::vector<std::filesystem::path> bases;
    if (const char* forced = env("UI_FONT")) {
        const std::filesystem::path path = install::path_from_utf8(forced);
        std::error_code error;
        const std::filesystem::file_type type = std::filesystem::status(path, error).type();
        // A path that is no regular file is reported and left out, and the system list is tried
        // all the same. A status query that fails gives type none, which prints as not found.
        if (type == std::filesystem::file_type::regular)
            bases.push_back(path);
        else
            std::cout << "[ui] " << env_name("UI_FONT") << " " << forced
                      << (type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::none
                              ? " not found"
                          : type == std::filesystem::file_type::directory ? " is a folder"
                                                                           : " is not a regular file")
                      << std::endl;
    }
    bases.insert(bases.end(), candidates.begin(), candidates.end());
    ImFont* font = add_first_usable_font(io, bases, nullptr);
    if (!font) {
        // Returns before the merge, so Dear ImGui's own font gets no Japanese glyphs added.
        io.Fonts->AddFontDefault();
        std::cout << "[ui] no system font found; using Dear ImGui's own" << std::endl;
        return;
    }
    std::vector<std::filesystem::path> merge = japanese_font_candidates();
    for (const auto& bundled : bundled_fonts()) merge.push_back(bundled);
    ImFontConfig config;
    // Merge mode puts the glyphs into the base font added above. The result can be ignored: if no
    // file of the list loads, the base font stays in use as it is.
    config.MergeMode = true;
    add_first_usable_font(io, merge, &config);
}

}  // namespace halvard::ui
