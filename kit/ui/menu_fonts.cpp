/*
 * Draws the font part of a menu tab and, while it is open, the list of faces that takes its place.
 * font_rows sets list_open when the Font row is pressed; font_list then draws the faces until one
 * is chosen or back is given, and asks through refocus_font_row that the Font row get the focus
 * again. Changes go into the shared settings, which are saved before the fonts are reloaded. The
 * sample text is rasterised on the CPU into one ImGui texture, redrawn only when its glyph size or
 * the fonts' generation changes. All state is file-level and lives between frames, without locks.
 */
#include "kit/ui/menu_fonts.h"

#include "kit/fonts/font_catalog.h"
#include "kit/fonts/font_faces.h"
#include "kit/settings/settings.h"
#include "kit/settings/user_data.h"
#include "kit/ui/layer.h"
#include "kit/ui/menu_rows.h"
#include "kit/ui/widgets.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>

namespace halvard::ui {
namespace {

// The texture holds one line of text, at most 64 pixels high, the upper limit of
// preview_glyph_size. Each glyph is first laid in a square of kGrid units and then scaled to its
// cell.
constexpr int kWidth = 1024;
constexpr int kHeight = 64;
constexpr int kGrid = 20;

// Latin words, a number and kana and kanji: 42 characters, nine blanks, six full-width.
constexpr char32_t kPreview[] = U"Ready set go pilot lap 2 of 3 start \u304B\u306A\u30AB\u30CA\u6F22\u5B57";
// std::size counts the closing zero, hence the minus one. A new sample text needs this count and
// the comment above changed with it.
static_assert(std::size(kPreview) - 1 == 42);

// While set, font_list takes its faces from here instead of fonts::catalog; null means no
// override.
std::vector<fonts::CatalogEntry> (*catalog_override)(bool& complete) = nullptr;
bool list_open = false;
// Set as the list closes and used up by the next font_rows, because the Font row is not drawn
// while the list is.
bool refocus_font_row = false;
// Asks the list to focus the chosen face. It lasts for one drawing of the list, whether or not
// that face was found.
bool focus_selected = false;
// The value of the face that had the focus when last drawn: drawn at every frame, in view or
// not, so the focus stays on it through resizes and the view can be brought back to it.
std::string focused_value;
// The first row had the focus at the last frame.
bool first_row_focused = false;

// ImGui keeps a bare pointer to the registered texture, so it must be unregistered from its
// context before this owner frees it. The glyph size of 0 can match no real size, which is at
// least 8, so a fresh texture gets drawn.
struct Preview {
    std::unique_ptr<ImTextureData> texture;
    ImGuiContext* context = nullptr;
    int glyph_size = 0;
    uint64_t generation = ~uint64_t{0};
    int drawn_width = 0;
};
Preview preview;

// Adds a glyph's 8-bit coverage to the grid, keeping the stronger value where two bitmaps overlap:
// 128 over 64 leaves about 0.5, not their sum. Pixels that fall outside the grid are dropped, so a
// glyph may overhang its square.
void blend(float (&grid)[kGrid][kGrid], const fonts::GlyphBitmap& bitmap, int column, int row) {
    for (int y = 0; y < bitmap.height; ++y)
        for (int x = 0; x < bitmap.width; ++x) {
            const int gx = column + x;
            const int gy = row + y;
            if (gx < 0 || gy < 0 || gx >= kGrid || gy >= kGrid) continue;
            const float v = bitmap.pixels[static_cast<size_t>(y * bitmap.width + x)] / 255.0f;
            grid[gy][gx] = std::max(grid[gy][gx], v);
        }
}

// Bilinear reading between grid points: gx 2.25 takes three quarters of column 2 and one quarter
// of column 3. Points outside count as empty, which fades the edges. floor matters for negative
// positions: -0.25 must give cell -1 with weight 0.75, where a plain cast would give cell 0 and a
// negative weight.
float sample(const float (&grid)[kGrid][kGrid], float gy, float gx) {
    const auto at = [&](int y, int x) { return y < 0 || x < 0 || y >= kGrid || x >= kGrid ? 0.0f : grid[y][x]; };
    const int y0 = static_cast<int>(std::floor(gy));
    const int x0 = static_cast<int>(std::floor(gx));
    const float fy = gy - static_cast<float>(y0);
    const float fx = gx - static_cast<float>(x0);
    const float top = at(y0, x0) * (1 - fx) + at(y0, x0 + 1) * fx;
    const float bottom = at(y0 + 1, x0) * (1 - fx) + at(y0 + 1, x0 + 1) * fx;
    return top * (1 - fy) + bottom * fy;
}

// Needs a texture already created at kWidth by kHeight in RGBA32. It clears the whole of it first,
// so a smaller size leaves nothing of the last drawing behind.
void draw_preview(ImTextureData& texture, int e) {
    uint8_t* pixels = texture.Pixels;
    std::memset(pixels, 0, static_cast<size_t>(kWidth) * kHeight * 4);
    int x = 0;
    for (size_t i = 0; kPreview[i] != 0; ++i) {
        const uint32_t c = kPreview[i];
        const int cell = preview_cell_width(c, e);
        // Only whole cells are drawn. At e = 44 the 36 half cells take 792 pixels and five full
        // ones 220, ending at 1012; the sixth would end at 1056 and is left out.
        if (x + cell > kWidth) break;
        if (c == U' ') {
            x += cell;
            continue;
        }
        float grid[kGrid][kGrid] = {};
        const fonts::GlyphMetrics m = fonts::metrics(c);
        if (m.found && m.width >= 1) {
            // Puts the baseline at grid row 16: a glyph whose top is 14 starts at row 2.
            const int row = 16 - m.top;
            if (cell == e) {
                const fonts::GlyphBitmap b = fonts::render(c, 0.0f, 0.0f);
                blend(grid, b, m.left + b.left, row + b.top);
            } else {
                // Half-width glyphs are centred by their width, ignoring m.left, and rendered
                // twice at different offsets. The grid keeps the maximum of both, which widens the
                // strokes before 20 columns are squeezed into half a cell.
                const int centre = (kGrid - m.width) / 2;
                const fonts::GlyphBitmap b = fonts::render(c, 0.0f, 0.0f);
                blend(grid, b, centre + b.left, row + b.top);
                const fonts::GlyphBitmap shifted = fonts::render(c, 0.515625f, 0.0f);
                blend(grid, shifted, centre + shifted.left - 1, row + shifted.top);
            }
        }
        for (int oy = 0; oy < e && oy < kHeight; ++oy)
            for (int ox = 0; ox < cell; ++ox) {
                const float gy = (static_cast<float>(oy) + 0.5f) * 22.0f / static_cast<float>(e) - 0.5f;
                const float gx = (static_cast<float>(ox) + 0.5f) * 20.0f / static_cast<float>(cell) - 0.5f;
                const float a = std::clamp(sample(grid, gy, gx), 0.0f, 1.0f);
                uint8_t* p = pixels + (static_cast<size_t>(oy) * kWidth + static_cast<size_t>(x + ox)) * 4;
                // The colour is plain white and the coverage goes into alpha, so the text colour
                // can be applied as a tint when the image is drawn.
                p[0] = p[1] = p[2] = 255;
                p[3] = static_cast<uint8_t>(a * 255.0f + 0.5f);
            }
        x += cell;
    }
    preview.drawn_width = x;
}

// Makes and registers the texture on first use and again when another ImGui context is current,
// since registration belongs to one context. Resetting the glyph size makes preview_row fill the
// new pixels.
ImTextureData& preview_texture() {
    ImGuiContext* context = ImGui::GetCurrentContext();
    if (!preview.texture || preview.context != context) {
        preview.texture = std::make_unique<ImTextureData>();
        preview.texture->Create(ImTextureFormat_RGBA32, kWidth, kHeight);
        std::memset(preview.texture->Pixels, 0, static_cast<size_t>(kWidth) * kHeight * 4);
        ImGui::RegisterUserTexture(preview.texture.get());
        preview.context = context;
        preview.glyph_size = 0;
    }
    return *preview.texture;
}

void preview_row() {
    const float s = Layer::get().size;
    // Lengths are given for a text size of 20 and scaled to the layer's: at size 30, d(24) is 36.
    const auto d = [&](float k) { return std::round(s / 20.0f * k); };
    const int e = preview_glyph_size(ImGui::GetIO().DisplaySize.y);
    ImTextureData& texture = preview_texture();
    const uint64_t generation = fonts::generation();
    if (e != preview.glyph_size || generation != preview.generation) {
        draw_preview(texture, e);
        preview.glyph_size = e;
        preview.generation = generation;
        // A texture the renderer already holds must be told to upload the new pixels. One still
        // waiting to be created is uploaded whole at its creation, and its status must stay as it
        // is.
        if (texture.Status == ImTextureStatus_OK) {
            ImTextureRect all{0, 0, static_cast<unsigned short>(kWidth), static_cast<unsigned short>(kHeight)};
            texture.Updates.push_back(all);
            texture.UpdateRect = all;
            texture.UsedRect = all;
            texture.SetStatus(ImTextureStatus_WantUpdates);
        }
    }
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const float height = static_cast<float>(e) + d(20);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(width, height));
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(ImVec2(min.x + d(16), min.y + d(4)), ImVec2(min.x + width - d(16), min.y + height - d(4)),
                        0x5A000000, d(6));
    // A narrow window crops the text instead of shrinking it: 512 shown pixels end at texture
    // coordinate 0.5. If the margins leave nothing, no image is drawn.
    const float shown = std::min(width - d(48), static_cast<float>(preview.drawn_width));
    if (shown > 0)
        list->AddImage(texture.GetTexRef(), ImVec2(min.x + d(24), min.y + d(10)),
                       ImVec2(min.x + d(24) + shown, min.y + d(10) + static_cast<float>(e)), ImVec2(0, 0),
                       ImVec2(shown / kWidth, static_cast<float>(e) / kHeight), colour::text);
}

}  // namespace

// A height of 1080 gives 55.6, so 56; 720 gives 37; 2160 would give 111 and is held at 64, the
// texture's height.
int preview_glyph_size(float display_height) {
    const int e = static_cast<int>(std::lround(display_height / 272.0f * 14.0f));
    return std::clamp(e, 8, 64);
}

int preview_cell_width(uint32_t c, int e) {
    // Halving rounds down, so at e = 37 a Latin letter gets 18 pixels and a kanji 37.
    const bool half = c < 0x250 || (c >= 0xFF61 && c <= 0xFF9F);
    return half ? e / 2 : e;
}

std::string_view weight_name(uint32_t weight) {
    static constexpr std::string_view names[] = {"Regular", "Bold", "Heavy"};
    return names[std::min<uint32_t>(weight, 2)];
}

int preview_drawn_width() { return preview.drawn_width; }
// Null until the preview has first been drawn. The pointer lasts only until the texture is
// replaced or reset.
const uint8_t* preview_pixels() { return preview.texture ? preview.texture->Pixels : nullptr; }

void reset_font_rows_for_tests() {
    catalog_override = nullptr;
    list_open = false;
    refocus_font_row = false;
    focus_selected = false;
    focused_value.clear();
    first_row_focused = false;
    // Must come before the assignment below, which frees the texture. It is unregistered only if
    // the current context is the one it was registered with.
    if (preview.texture && preview.context == ImGui::GetCurrentContext() && preview.context)
        ImGui::UnregisterUserTexture(preview.texture.get());
    preview = Preview{};
}

bool font_list_open() { return list_open; }

void set_font_catalog_for_tests(std::vector<fonts::CatalogEntry> (*catalog)(bool& complete)) {
    catalog_override = catalog;
}

void font_rows() {
    fonts::start_catalog();
    settings::Settings& s = settings::current();
    section("Text");
    dump_row("[font rows]");
    const std::string problem = fonts::problem();
    std::string value;
    // An empty setting means the default font and is named so even when a problem is reported; the
    // problem's text still joins the help below.
    if (s.font.empty())
        value = "Default";
    else if (!problem.empty())
        value = "Default (chosen font unreadable)";
    else
        value = fonts::active_name();
    std::string help = "The font the game's text is drawn with. Characters it lacks, such as Japanese in a Latin "
                       "font, come from the default: " +
                       fonts::fallback_name() + ".";
    if (!problem.empty()) help += "\n" + problem;
    // The request has to precede the row it is meant for, and is cleared so that the focus is
    // moved only once.
    if (refocus_font_row) {
        focus_next_row();
        refocus_font_row = false;
    }
    if (value_row("Font", value, row_options("text.font", help))) {
        list_open = true;
        focus_selected = true;
        focused_value.clear();
        first_row_focused = false;
        // The list opens at its top, its header in view unless the chosen face is further down.
        scroll_content_to_top();
    }
    // A stored weight above 2 is shown as Heavy and stepped from there, so 7 and a step of 1 gives
    // Regular.
    const uint32_t shown = std::min<uint32_t>(s.weight, 2);
    const int step = choice_row("Weight", weight_name(shown),
                                row_options("text.weight",
                                            "Thickens the strokes of the game's text. The game squeezes Latin "
                                            "letters to half width, which thins them; Bold makes up for it."));
    if (step != 0) {
        // Wraps both ways: 2 + 1 gives 0, and 0 - 1 leaves -1 after the first remainder, which the
        // added 3 turns into 2.
        s.weight = static_cast<uint32_t>(((static_cast<int>(shown) + step) % 3 + 3) % 3);
        settings::save();
        fonts::reload();
    }
    preview_row();
    const std::string folder = fonts::user_font_folder();
    RowOptions open;
    open.help = "Fonts put in this folder (.ttf, .otf, .ttc) are listed first under Font: " + folder;
    if (button_row("Open the fonts folder", open, colour::text)) {
        if (folder.empty()) {
            // Without a user data folder there is no fonts folder to show (never the file system's root).
            std::cout << "[menu] cannot open the fonts folder: the user data folder is unknown" << std::endl;
        } else {
            // The error_code form reports failure without throwing. An existing folder is no
            // error, and the folder is opened whatever the result.
            std::error_code ignored;
            std::filesystem::create_directories(install::path_from_utf8(folder), ignored);
            open_folder(folder);
        }
    }
}

// Closing with back draws nothing but still returns true, so the caller can tell that the list
// used up the request.
bool font_list(bool back) {
    if (!list_open) return false;
    if (back) {
        list_open = false;
        refocus_font_row = true;
        return true;
    }
    settings::Settings& s = settings::current();
    const float u = Layer::get().size;
    const float indent = std::round(u / 20.0f * 16);
    // Taken before the header is drawn; the scrolling below needs the header's top in content
    // coordinates.
    const float header_top = ImGui::GetCursorPosY();
    section("Font");
    ImGui::Indent(indent);
    paragraph("The game's text changes as soon as you choose. Characters a font lacks come from the default; fonts "
              "in the fonts folder are listed first.",
              colour::muted);
    ImGui::Unindent(indent);
    ImGui::Dummy(ImVec2(0, std::round(u / 20.0f * 4)));
    bool complete = false;
    const std::vector<fonts::CatalogEntry> entries =
        catalog_override ? catalog_override(complete) : fonts::catalog(complete);
    // An optional, because the empty string is a real choice, the default font. Applying it waits
    // until all rows are drawn, so they all compare against the same setting.
    std::optional<std::string> chosen;
    const auto row = [&](const char* id, const std::string& name, const char* tag, const std::string& value) {
        const bool selected = value == s.font;
        if (selected && focus_selected) {
            focus_next_row();
            focus_selected = false;
        }
        if (list_row(id, name, tag, ListIcon::None, selected)) chosen = value;
        // Asks about the last item drawn, so nothing may come between list_row and this call.
        const bool focused = ImGui::IsItemFocused();
        if (focused) focused_value = value;
        return focused;
    };
    // This row stays outside the clipper and is drawn at each frame. Its value is empty, so
    // focusing it clears focused_value and the clipper no longer has to include a face for it.
    const bool first_focused = row("##default", "Default: " + fonts::fallback_name(), "Japanese", "");
    // The first row shows the header above it as it takes the focus and at every Up on it, as
    // far as the view holds both.
    const bool up = ImGui::IsKeyPressed(ImGuiKey_UpArrow) || ImGui::IsKeyPressed(ImGuiKey_GamepadDpadUp) ||
                    ImGui::IsKeyPressed(ImGuiKey_GamepadLStickUp);
    if (first_focused && (!first_row_focused || up)) {
        // The least scroll that keeps the row whole, and the most that keeps the header whole;
        // the row comes first.
        const float pad = ImGui::GetCurrentWindow()->WindowPadding.y;
        // Turns a screen position into a content position: bottom 400, window at 100 and scroll 50
        // give 350. With padding 8, height 300 and the header at 20, least is 58 and most 12, so
        // the row wins and the scroll becomes 58. At height 400, least is 0 and the scroll is held
        // to 12.
        const float first_bottom = ImGui::GetItemRectMax().y - ImGui::GetWindowPos().y + ImGui::GetScrollY();
        const float least = std::max(first_bottom + pad - ImGui::GetWindowHeight(), 0.0f);
        const float most = header_top - pad;
        ImGui::SetScrollY(least > most ? least : std::clamp(ImGui::GetScrollY(), least, most));
    }
    first_row_focused = first_focused;
    // A catalog can hold many thousands of faces: only the rows in view are drawn, the chosen one
    // when it is to take the focus, and the focused one wherever the view is.
    ImGuiListClipper clipper;
    // No row height is given, so the clipper measures the first row and takes the others to be
    // equally high. Extra rows must be included before the first Step.
    clipper.Begin(static_cast<int>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string& value = entries[i].value;
        if ((focus_selected && value == s.font) || (!focused_value.empty() && value == focused_value))
            clipper.IncludeItemByIndex(static_cast<int>(i));
    }
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            const fonts::CatalogEntry& entry = entries[static_cast<size_t>(i)];
            const char* tag = entry.user && entry.japanese ? "Your font, Japanese"
                              : entry.user                 ? "Your font"
                              : entry.japanese             ? "Japanese"
                                                           : "Latin";
            // The rows share one label, so the index keeps their ImGui identities apart even for
            // faces of the same name.
            ImGui::PushID(i);
            row("##font", entry.name, tag, entry.value);
            ImGui::PopID();
        }
    }
    // Dropped even if the chosen face was not listed, so a face that turns up later in the search
    // cannot pull the focus away from the user.
    focus_selected = false;
    if (!complete) {
        ImGui::Indent(indent);
        paragraph("Looking for installed fonts\xE2\x80\xA6", colour::muted);
        ImGui::Unindent(indent);
    }
    // The setting is stored and saved before the reload. The list then closes, and the next
    // font_rows puts the focus back on the Font row.
    if (chosen) {
        s.font = *chosen;
        settings::save();
        fonts::reload();
        list_open = false;
        refocus_font_row = true;
    }
    return true;
}

}  // namespace halvard::ui
