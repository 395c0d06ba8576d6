// A progress bar's text reads over both parts of the bar: WCAG contrast of its colours over
// the fill and over the track (the track blended on the panel, the panel on black or white),
// and the bar draws the text in those colours, cut where the fill ends.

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

class ProgressBarTest : public ui_test::LayerTest {};

TEST_F(ProgressBarTest, TheTextIsCutInTwoColoursWhereTheFillEnds) {
    float split = 0.0f;
    std::vector<std::pair<ImVec4, uint32_t>> texts;
    frame([&] {
        ui::begin_panel("##test", "Test", "", false);
        ui::begin_content();
        ImDrawList* list = ImGui::GetWindowDrawList();
        const size_t commands = list->CmdBuffer.Size;
        const ImVec2 at = ImGui::GetCursorScreenPos();
        const float width = ImGui::GetContentRegionAvail().x;
        ui::progress_bar(0.5f, "12.5 of 25.0 GB");
        split = at.x + ui::progress_fill_width(0.5f, width, std::round(1.6f * ui::unit()));
        // Each command after the bar's shapes: its clip rectangle and the colour of its first vertex.
        for (int i = static_cast<int>(commands) - 1; i < list->CmdBuffer.Size; ++i) {
            const ImDrawCmd& cmd = list->CmdBuffer[i];
            if (cmd.ElemCount == 0) continue;
            const ImDrawIdx first = list->IdxBuffer[static_cast<int>(cmd.IdxOffset)];
            texts.emplace_back(cmd.ClipRect, list->VtxBuffer[first].col);
        }
        ui::begin_footer();
        ui::end_panel();
    });
    bool dark_left = false, light_right = false;
    for (const auto& [clip, colour] : texts) {
        if (colour == ui::progress_colour::over_fill && std::abs(clip.z - split) < 1.0f) dark_left = true;
        if (colour == ui::progress_colour::over_track && std::abs(clip.x - split) < 1.0f) light_right = true;
    }
    EXPECT_TRUE(dark_left) << "the ink is clipped to the fill";
    EXPECT_TRUE(light_right) << "the text colour is clipped to the track";
}
