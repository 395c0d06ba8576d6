#include "kit/ui/text_fit.h"

#include <imgui.h>

#include <cfloat>
#include <vector>

namespace halvard::ui {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
// The share of the room the start keeps; the end, which tells names apart, has the rest.
constexpr float kStartShare = 0.35f;

float width_of(std::string_view text, float size) {
    return ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
}

// The byte offsets where code points begin, and the text's end.
std::vector<size_t> code_point_starts(std::string_view text) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    starts.push_back(text.size());
    return starts;
}

}  // namespace

std::string fit_text(std::string_view text, float width, float font_size) {
    const float size = font_size > 0.0f ? font_size : ImGui::GetFontSize();
    if (width_of(text, size) <= width) return std::string(text);
    const float room = width - width_of(kEllipsis, size);
    if (room <= 0.0f) return width_of(kEllipsis, size) <= width ? std::string(kEllipsis) : std::string();
    const std::vector<size_t> starts = code_point_starts(text);
    const size_t points = starts.size() - 1;
    // The most code points from the start within `limit`, found by halving.
    const auto longest_start = [&](float limit) {
        size_t lo = 0, hi = points;
        while (lo < hi) {
            const size_t mid = (lo + hi + 1) / 2;
            if (width_of(text.substr(0, starts[mid]), size) <= limit)
                lo = mid;
            else
                hi = mid - 1;
        }
        return lo;
    };
    const size_t head = longest_start(kStartShare * room);
    const std::string_view start = text.substr(0, starts[head]);
    const float left = room - width_of(start, size);
    // The most code points from the end within what the start left, never reaching into it.
    size_t lo = 0, hi = points - head;
    while (lo < hi) {
        const size_t mid = (lo + hi + 1) / 2;
        if (width_of(text.substr(starts[points - mid]), size) <= left)
            lo = mid;
        else
            hi = mid - 1;
    }
    // Widths add up glyph by glyph; should the whole still pass, the end gives a code point.
    std::string shown;
    for (;; --lo) {
        shown.assign(start);
        shown += kEllipsis;
        shown += text.substr(starts[points - lo]);
        if (lo == 0 || width_of(shown, size) <= width) break;
    }
    return shown;
}

}  // namespace halvard::ui
