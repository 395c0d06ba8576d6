// deps: halvard_ui halvard_fonts halvard_settings corvane
// Valid fonts with lying fields: the input picks DejaVu Sans, WenQuanYi Micro Hei or
// one of the tests' small CFF fonts (the plain one, the CID-keyed one) and lists edits of the fields inside it (the table
// directory, a table, the cmap subtable stb_truetype reads, one glyph, one loca entry),
// each setting, adding to or pointing a field past its table or the file. The edited
// file is loaded as the game's font, measured and drawn in Latin, kana and kanji,
// scanned by the catalog, and loaded and drawn as the interface font. Nothing may
// crash, hang or read outside the file; a refused face says the sentence for it.
//
// An edit is 8 bytes: region, offset (24 bits), operation, value (24 bits). The first
// input byte picks the font (and with bit 4 the catalog scan, with bits 6-7 the weight).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <imgui.h>
#include <stb/stb_truetype.h>

#include "kit/fonts/font_catalog.h"
#include "kit/fonts/font_faces.h"
#include "kit/fonts/font_file.h"
#include "kit/fonts/font_structure_check.h"
#include "kit/settings/settings.h"
#include "kit/ui/interface_font.h"
#include "kit/ui/texture_requests.h"
#include "tests/kit/fonts/font_test_files.h"

#include "fuzz_scratch.h"

namespace {

namespace fs = std::filesystem;
using Font = std::vector<uint8_t>;

constexpr unsigned sample[] = {'A', 'H', 'g', 'j', '0', 0xC5, 0x20AC, 0x3042, 0x30A2, 0x30FC, 0x88C5, 0x9F8D, 0x1F600};

size_t& base_index() {
    static size_t index = 0;
    return index;
}

std::vector<Font>& bases() {
    static std::vector<Font> fonts;
    return fonts;
}

// Per base font, the glyphs the sample characters draw: the ones an edit of one glyph picks.
std::vector<std::vector<uint32_t>>& kept_glyphs() {
    static std::vector<std::vector<uint32_t>> glyphs;
    return glyphs;
}

fs::path& folder() {
    static fs::path path;
    return path;
}

Font read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t get(const Font& f, uint64_t at, uint32_t width) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; ++i) v = (v << 8) | (at + i < f.size() ? f[at + i] : 0);
    return v;
}

void put(Font& f, uint64_t at, uint32_t width, uint32_t value) {
    for (uint32_t i = 0; i < width; ++i)
        if (at + i < f.size()) f[at + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

struct Region {
    uint64_t start = 0;
    uint64_t length = 0;
};

// The first face's table directory start (a collection's first offset).
uint64_t face_start(const Font& f) { return std::memcmp(f.data(), "ttcf", 4) == 0 ? get(f, 12, 4) : 0; }

Region table(const Font& f, uint32_t n) {
    const uint64_t start = face_start(f);
    const uint32_t tables = get(f, start + 4, 2);
    if (tables == 0) return {};
    const uint64_t record = start + 12 + 16 * uint64_t{n % tables};
    return {get(f, record + 8, 4), get(f, record + 12, 4)};
}

Region named(const Font& f, const char* tag) {
    const uint64_t start = face_start(f);
    const uint32_t tables = get(f, start + 4, 2);
    for (uint32_t i = 0; i < tables; ++i) {
        const uint64_t record = start + 12 + 16 * uint64_t{i};
        if (record + 4 <= f.size() && std::memcmp(f.data() + record, tag, 4) == 0)
            return {get(f, record + 8, 4), get(f, record + 12, 4)};
    }
    return {};
}

// The region an edit works in; every read here stays inside the buffer.
Region region(const Font& f, uint32_t kind, uint32_t offset) {
    switch (kind % 6) {
    case 0: {
        const uint64_t start = face_start(f);
        return {start, 12 + 16 * uint64_t{get(f, start + 4, 2)}};
    }
    case 1:
        return table(f, kind / 6);
    case 2: {  // the last Unicode cmap subtable, as stb_truetype picks it
        const Region cmap = named(f, "cmap");
        uint64_t chosen = 0;
        for (uint32_t i = 0; i < get(f, cmap.start + 2, 2) && i < 64; ++i) {
            const uint64_t r = cmap.start + 4 + 8 * i;
            const uint32_t platform = get(f, r, 2), encoding = get(f, r + 2, 2);
            if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10))) chosen = get(f, r + 4, 4);
        }
        return {cmap.start + chosen, 64};
    }
    case 3: {  // one glyph of glyf, by loca
        const Region loca = named(f, "loca"), glyf = named(f, "glyf");
        const bool wide = get(f, named(f, "head").start + 50, 2) == 1;
        const std::vector<uint32_t>& kept = kept_glyphs()[base_index()];
        if (kept.empty()) return {};
        const uint32_t g = kept[(offset >> 8) % kept.size()];
        const uint64_t at = wide ? get(f, loca.start + 4 * g, 4) : 2 * uint64_t{get(f, loca.start + 2 * g, 2)};
        return {glyf.start + at, 256};
    }
    case 4:
        return named(f, "loca");
    default:
        return {0, f.size()};
    }
}

// Empties every glyph of each face's glyf but those the sample characters and the
// catalog's test need (and their components), in place: loca still climbs, the file
// stays valid, and checking it no longer costs a pass over thousands of outlines.
void thin_out(Font& f, std::vector<uint32_t>& kept) {
    const int faces = std::max(stbtt_GetNumberOfFonts(f.data()), 1);
    for (int face = 0; face < faces; ++face) {
        const int start = stbtt_GetFontOffsetForIndex(f.data(), face);
        stbtt_fontinfo info{};
        if (start < 0 || !stbtt_InitFont(&info, f.data(), start) || info.glyf == 0) continue;
        std::vector<bool> keep(info.numGlyphs, false);
        std::vector<uint32_t> pending = {0};
        for (unsigned code : sample) pending.push_back(static_cast<uint32_t>(stbtt_FindGlyphIndex(&info, code)));
        const bool wide = info.indexToLocFormat == 1;
        auto loca = [&](uint32_t g) {
            return wide ? get(f, info.loca + 4 * uint64_t{g}, 4) : 2 * get(f, info.loca + 2 * uint64_t{g}, 2);
        };
        while (!pending.empty()) {
            const uint32_t g = pending.back();
            pending.pop_back();
            if (g >= keep.size() || keep[g]) continue;
            keep[g] = true;
            kept.push_back(g);
            const uint64_t at = info.glyf + uint64_t{loca(g)};
            if (loca(g) == loca(g + 1) || static_cast<int16_t>(get(f, at, 2)) >= 0) continue;
            for (uint64_t c = at + 10, flags = 32; (flags & 32) != 0;) {
                flags = get(f, c, 2);
                pending.push_back(get(f, c + 2, 2));
                c += 4 + ((flags & 1) ? 4 : 2) + ((flags & 8) ? 2 : (flags & 64) ? 4 : (flags & 128) ? 8 : 0);
            }
        }
        for (uint32_t g = static_cast<uint32_t>(info.numGlyphs); g-- > 0;) {
            if (keep[g]) continue;
            const uint32_t next = loca(g + 1);
            if (wide)
                put(f, info.loca + 4 * uint64_t{g}, 4, next);
            else
                put(f, info.loca + 2 * uint64_t{g}, 2, next / 2);
        }
    }
}

void apply(Font& f, const uint8_t* e) {
    const uint32_t kind = e[0];
    const uint32_t offset = (uint32_t{e[1]} << 16) | (uint32_t{e[2]} << 8) | e[3];
    const uint32_t op = e[4];
    const uint32_t value = (uint32_t{e[5]} << 16) | (uint32_t{e[6]} << 8) | e[7];
    const Region r = region(f, kind, offset);
    static constexpr uint32_t widths[] = {1, 2, 4, 2};
    const uint32_t width = widths[op & 3];
    const uint64_t at = r.start + (r.length > 0 ? (kind % 6 == 3 ? offset & 0xFF : offset) % r.length : 0);
    const uint32_t old = get(f, at, width);
    switch ((op >> 2) & 7) {
    case 0: put(f, at, width, value); break;
    case 1: put(f, at, width, old + static_cast<uint32_t>(static_cast<int8_t>(value))); break;
    case 2: put(f, at, width, static_cast<uint32_t>(r.length + static_cast<int8_t>(value))); break;
    case 3: put(f, at, width, static_cast<uint32_t>(f.size() - (value & 0xFF))); break;
    case 4: put(f, at, width, 0xFFFFFFFFu); break;
    case 5: put(f, at, width, 0); break;
    case 6: put(f, at, width, old ^ (1u << (value % (8 * width)))); break;
    default:  // a copy of another field of the region, as a lying offset often is
        put(f, at, width, get(f, r.start + (r.length > 0 ? value % r.length : 0), width));
        break;
    }
}


void draw_interface(const fs::path& path) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(640, 480);
    io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    std::string problem;
    ImFont* font = halvard::ui::add_interface_font_file(io, path, nullptr, problem);
    if (font == nullptr && problem.empty()) std::abort();
    if (font == nullptr) io.Fonts->AddFontDefault();
    for (float size : {16.0f, 72.0f}) {
        ImGui::NewFrame();
        ImGui::PushFont(nullptr, size);
        ImGui::Text("AHgj0 \xE2\x82\xAC \xE3\x81\x82\xE3\x82\xA2\xE3\x83\xBC \xE8\xA3\x85\xE9\xBE\x8D");
        ImGui::PopFont();
        ImGui::Render();
        halvard::ui::answer_texture_requests(ImGui::GetDrawData());
    }
    ImGui::DestroyContext();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string sources[] = {font_test::dejavu_sans, font_test::microhei, SKELDA_FONT_TEST_DATA "/tiny_cff.otf",
                                   SKELDA_FONT_TEST_DATA "/tiny_cff_cid.otf"};
    for (const std::string& path : sources) {
        bases().push_back(read(path));
        kept_glyphs().emplace_back();
        Font& base = bases().back();
        if (base.size() < 16) continue;
        thin_out(base, kept_glyphs().back());
        // A base the checks refuse would leave the fuzzer nothing to find.
        for (int32_t face = 0; face < halvard::fonts::face_count(base); ++face) {
            const int64_t offset = halvard::fonts::face_offset(base, face);
            if (offset < 0 || !halvard::fonts::face_structure_problem(base, static_cast<uint64_t>(offset)).empty()) {
                std::fprintf(stderr, "%s is refused\n", path.c_str());
                std::abort();
            }
        }
    }
    // Each run writes megabytes of edited fonts: they go with the process, and a killed run's
    // go with the next run.
    folder() = fuzz::scratch_folder("font_structure");
    ::setenv("SKELDA_DATA_DIR", folder().c_str(), 1);
    // The font lines of every load would drown the fuzzer's own output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halvard::fonts;
    if (size < 1 || size > 1 + 8 * 64) return -1;
    base_index() = data[0] % bases().size();
    Font font = bases()[base_index()];
    if (font.size() < 16) return -1;
    for (size_t at = 1; at + 8 <= size; at += 8) apply(font, data + at);

    const fs::path fonts_folder = folder() / "fonts";
    fs::create_directories(fonts_folder);
    static const char* const names[] = {"edited.ttf", "edited.ttc", "edited.otf", "edited_cid.otf"};
    const fs::path path = fonts_folder / names[data[0] % bases().size()];
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(font.data()), static_cast<std::streamsize>(font.size()));
    }

    halvard::settings::current().font = path.string();
    halvard::settings::current().weight = data[0] >> 6;
    FontSet fonts(FallbackSources{{}, false});
    const std::string problem = fonts.problem();
    if (!problem.empty() && problem != path.string() + " is not a TrueType or OpenType font stb_truetype can read" &&
        problem.find(" has no face ") == std::string::npos)
        std::abort();
    for (unsigned code : sample) {
        const GlyphMetrics m = fonts.metrics(code);
        if (m.found && (m.width > 20 || m.height > 20)) std::abort();
        const GlyphBitmap b = fonts.render(code, 0.25f, 0.5f);
        if (b.pixels.size() != static_cast<size_t>(b.width) * static_cast<size_t>(b.height)) std::abort();
    }

    // The catalog takes the same checks over every face: one input in two is enough.
    if ((data[0] & 0x10) != 0) {
        std::vector<CatalogEntry> entries;
        std::set<std::string> seen;
        scan_font_folder(fonts_folder.string(), true, entries, seen);
        // A face the game's font refuses is no face the catalog may list.
        if (!problem.empty())
            for (const CatalogEntry& e : entries)
                if (e.path == path.string() && e.index == 0) std::abort();
    }

    draw_interface(path);
    return 0;
}
