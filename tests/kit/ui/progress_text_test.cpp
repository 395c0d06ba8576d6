// A progress bar's text reads over both parts of the bar: WCAG contrast of its colours over
// the fill and over the track (the track blended on the panel, the panel on black or white),
// and the bar draws each pixel of its text in the colour that reads on what lies under it,
// along the fill's round end too.

#include "ui_test_shell.h"

#include "kit/ui/widgets.h"

#include <gmock/gmock.h>
#include <imgui_internal.h>

#include <cmath>

using namespace halvard;

namespace {

struct Rgb {
    double r, g, b;
};

// Dear ImGui packs alpha, blue, green, red from the top byte down.
Rgb rgb(uint32_t c) { return {double(c & 0xFF), double((c >> 8) & 0xFF), double((c >> 16) & 0xFF)}; }
double alpha(uint32_t c) { return double(c >> 24) / 255.0; }
Rgb over(uint32_t top, Rgb below) {
    const Rgb t = rgb(top);
    const double a = alpha(top);
    return {t.r * a + below.r * (1 - a), t.g * a + below.g * (1 - a), t.b * a + below.b * (1 - a)};
}

double luminance(Rgb c) {
    const auto channel = [](double v) {
        v /= 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

double contrast(Rgb a, Rgb b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace

TEST(ProgressText, ReadsAtFourAndAHalfToOneOverFillAndTrack) {
    const uint32_t panel = ImGui::ColorConvertFloat4ToU32(ui::make_style(1.0f, 16.0f).Colors[ImGuiCol_WindowBg]);
    for (const Rgb beneath : {Rgb{0, 0, 0}, Rgb{255, 255, 255}}) {
        const Rgb track = over(ui::colour::track, over(panel, beneath));
        const Rgb fill = over(ui::colour::accent, track);
        EXPECT_GE(contrast(over(ui::progress_colour::over_fill, fill), fill), 4.5);
        EXPECT_GE(contrast(over(ui::progress_colour::over_track, track), track), 4.5);
    }
    // The text colour alone, as it was over the fill, fails: the two colours are needed.
    EXPECT_LT(contrast(rgb(ui::colour::text), rgb(ui::colour::accent)), 4.5);
}

class ProgressBarTest : public ui_test::LayerTest {
protected:
    void TearDown() override {
        shell.resize(1280, 720);
        LayerTest::TearDown();
    }
};

namespace {

// A glyph's box as drawn, in its ink, cut to its draw command's clip rectangle.
struct Glyph {
    ImVec2 min, max;
    uint32_t ink;
};

// The glyph quads of both inks drawn into `list` from index `first` on.
std::vector<Glyph> glyphs_from(const ImDrawList* list, int first) {
    std::vector<Glyph> out;
    const auto ink = [](uint32_t c) { return c == ui::progress_colour::over_fill || c == ui::progress_colour::over_track; };
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
        const int begin = std::max(first, static_cast<int>(cmd.IdxOffset));
        const int end = static_cast<int>(cmd.IdxOffset + cmd.ElemCount);
        for (int i = begin; i + 6 <= end; i += 3) {
            const auto at = [&](int k) { return static_cast<int>(cmd.VtxOffset) + list->IdxBuffer[i + k]; };
            const int v = at(0);
            // A glyph is a quad of two triangles over four vertices in a row.
            if (at(1) != v + 1 || at(2) != v + 2 || at(3) != v || at(4) != v + 2 || at(5) != v + 3) continue;
            const uint32_t c = list->VtxBuffer[v].col;
            if (!ink(c) || list->VtxBuffer[v + 2].col != c) continue;
            const ImVec2 a = list->VtxBuffer[v].pos, b = list->VtxBuffer[v + 2].pos;
            out.push_back({ImVec2(std::max(a.x, cmd.ClipRect.x), std::max(a.y, cmd.ClipRect.y)),
                           ImVec2(std::min(b.x, cmd.ClipRect.z), std::min(b.y, cmd.ClipRect.w)), c});
            i += 3;
        }
    }
    return out;
}

// Whether p lies inside the convex outline, and how far it is from its nearest edge.
std::pair<bool, float> inside(const std::vector<ImVec2>& outline, ImVec2 p) {
    bool in = true;
    float nearest = 1e9f;
    for (size_t i = 0; i < outline.size(); ++i) {
        const ImVec2 a = outline[i], b = outline[(i + 1) % outline.size()];
        const float dx = b.x - a.x, dy = b.y - a.y;
        const float length = std::sqrt(dx * dx + dy * dy);
        if (length < 1e-4f) continue;
        // Dear ImGui's outlines run clockwise on the screen, whose y grows downwards.
        const float side = (dx * (p.y - a.y) - dy * (p.x - a.x)) / length;
        if (side < 0.0f) in = false;
        const float t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (length * length), 0.0f, 1.0f);
        const float ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
        nearest = std::min(nearest, std::sqrt(ex * ex + ey * ey));
    }
    return {in, nearest};
}

}  // namespace

// Wherever the fill ends, in its round cap too, every pixel of the text's glyph boxes carries
// the ink that reads on what lies under its middle: the fill, as Dear ImGui outlines it, or
// the track. Pixels on the fill's smoothed edge are either.
TEST_F(ProgressBarTest, EachGlyphPixelHasTheInkThatReadsOnWhatLiesUnderIt) {
    const uint32_t panel = ImGui::ColorConvertFloat4ToU32(ui::make_style(1.0f, 16.0f).Colors[ImGuiCol_WindowBg]);
    const Rgb track = over(ui::colour::track, over(panel, Rgb{0, 0, 0}));
    const Rgb fill = over(ui::colour::accent, track);
    for (const auto& [width, height] : {std::pair{1280, 720}, {480, 272}}) {
        shell.resize(width, height);
        for (const float fraction : {0.3f, 0.42f, 0.47f, 0.5f, 0.53f, 0.58f, 0.7f}) {
            std::vector<Glyph> glyphs;
            std::vector<ImVec2> outline;
            frame([&] {
                ui::begin_panel("##test", "Test", "", false);
                ui::begin_content();
                ImDrawList* list = ImGui::GetWindowDrawList();
                const int first = list->IdxBuffer.Size;
                const ImVec2 at = ImGui::GetCursorScreenPos();
                const float bar = ImGui::GetContentRegionAvail().x;
                const float h = std::round(1.6f * ui::unit());
                ui::progress_bar(fraction, "62%   1234 MB of 2000 MB");
                glyphs = glyphs_from(list, first);
                ImDrawList scratch(ImGui::GetDrawListSharedData());
                scratch.PathRect(at, ImVec2(at.x + ui::progress_fill_width(fraction, bar, h), at.y + h), 0.5f * h);
                outline.assign(scratch._Path.begin(), scratch._Path.end());
                ui::begin_footer();
                ui::end_panel();
            });
            ASSERT_GT(glyphs.size(), 10u);
            int checked = 0, wrong = 0;
            std::string first_wrong;
            for (const Glyph& g : glyphs) {
                for (float y = std::ceil(g.min.y - 0.5f) + 0.5f; y < g.max.y; y += 1.0f) {
                    for (float x = std::ceil(g.min.x - 0.5f) + 0.5f; x < g.max.x; x += 1.0f) {
                        const auto [in_fill, edge] = inside(outline, ImVec2(x, y));
                        if (edge < 0.75f) continue;
                        const Rgb beneath = in_fill ? fill : track;
                        ++checked;
                        if (contrast(over(g.ink, beneath), beneath) >= 4.5) continue;
                        if (wrong++ == 0)
                            first_wrong = std::to_string(x) + "," + std::to_string(y) + (in_fill ? " over the fill" : " over the track");
                    }
                }
            }
            EXPECT_GT(checked, 100);
            EXPECT_EQ(wrong, 0) << width << "x" << height << " at " << fraction << ": " << wrong << " of " << checked
                                << " glyph pixels in the wrong ink, first " << first_wrong;
        }
    }
}
