#include "kit/ui/interface_font.h"

#include "kit/settings/env.h"
#include "kit/settings/resource_paths.h"
#include "kit/settings/user_data.h"

#include <imgui.h>

#include <iostream>
#include <system_error>

namespace halvard::ui {
namespace {

bool regular_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

std::vector<std::filesystem::path> from_utf8(std::initializer_list<const char*> names) {
    std::vector<std::filesystem::path> paths;
    for (const char* name : names) paths.push_back(install::path_from_utf8(name));
    return paths;
}

}  // namespace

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

void load_interface_font(ImGuiIO& io) { load_interface_font(io, interface_font_candidates()); }

void load_interface_font(ImGuiIO& io, const std::vector<std::filesystem::path>& candidates) {
    std::optional<std::filesystem::path> base;
    if (const char* forced = env("UI_FONT")) {
        const std::filesystem::path path = install::path_from_utf8(forced);
        if (regular_file(path))
            base = path;
        else
            std::cout << "[ui] " << env_name("UI_FONT") << " " << forced << " not found" << std::endl;
    }
    if (!base) base = first_font_file(candidates);
    ImFont* font = nullptr;
    if (base) font = io.Fonts->AddFontFromFileTTF(install::path_to_utf8(*base).c_str(), 0.0f);
    if (!font) {
        io.Fonts->AddFontDefault();
        std::cout << "[ui] no system font found; using Dear ImGui's own" << std::endl;
        return;
    }
    std::vector<std::filesystem::path> merge = japanese_font_candidates();
    for (const auto& bundled : bundled_fonts()) merge.push_back(bundled);
    if (const auto japanese = first_font_file(merge)) {
        ImFontConfig config;
        config.MergeMode = true;
        io.Fonts->AddFontFromFileTTF(install::path_to_utf8(*japanese).c_str(), 0.0f, &config);
    }
}

}  // namespace halvard::ui
