#pragma once
// The faces that draw the game's text: the one the text.font setting names
// and a Japanese fallback found once per process. Every character is measured
// and drawn for a cell 20 pixels high with a baseline worked out from the
// drawing face, thickened by text.weight, and cached until the next reload.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <stb/stb_truetype.h>

#include "kit/fonts/font_structure_check.h"
#include "kit/fonts/mapped_file.h"

namespace halvard::fonts {

struct GlyphMetrics {
    int32_t width = 0;   // bitmap width in pixels, weight columns included
    int32_t height = 0;  // bitmap height in pixels
    int32_t left = 0;    // x of the bitmap's left column in the 20-pixel cell
    int32_t top = 0;     // rows of the bitmap above a baseline fixed at 16
    float advance = 0;   // horizontal advance in pixels
    bool found = false;  // some loaded face has the character
};

struct GlyphBitmap {
    std::vector<uint8_t> pixels;  // 8-bit coverage, row-major, width bytes per row
    int32_t width = 0;
    int32_t height = 0;
    int32_t left = 0;  // offsets of the top-left corner from the glyph box origin
    int32_t top = 0;
};

struct Face {
    std::shared_ptr<MappedFile> file;
    stbtt_fontinfo font{};
    std::string name;   // full name, or the file name when the face has none
    std::string value;  // the path text it was loaded from
    int32_t index = 0;
    float scale = 0;  // pixels per font unit
    float em_pixels = 0;
};

// A face from a UTF-8 path and a face index, or null with `problem` set (also when `stop`
// ended its structure check).
std::unique_ptr<Face> load_face(const std::string& path, int32_t index, std::string& problem,
                                const CheckStop& stop = {});

// Where the fallback face is looked for, in order.
struct FallbackSources {
    std::vector<std::string> paths;
    bool bundled = true;  // then the application's own font files
};
FallbackSources default_fallback_sources();

// The font state. The program has one (the functions below); tests make their own.
class FontSet {
public:
    explicit FontSet(FallbackSources sources = default_fallback_sources());
    // A first load still running is told to give up: its result would go unused, and a
    // large face's structure check would hold up the program's exit.
    ~FontSet();
    FontSet(const FontSet&) = delete;
    FontSet& operator=(const FontSet&) = delete;

    // Starts the first load on a worker, so the faces' structure checks (a few ms for a
    // large CJK face) run beside the start-up; every operation below waits for it.
    void start_loading();
    bool ready();
    GlyphMetrics metrics(unsigned code);
    GlyphBitmap render(unsigned code, float x, float y);
    void reload();
    void set_reload_hook(void (*hook)()) { reload_hook_ = hook; }
    uint64_t generation() const { return generation_.load(); }
    std::string active_name();
    std::string fallback_name();
    std::string problem();
    int32_t baseline() const { return baseline_; }

private:
    struct GlyphEntry {
        const Face* face = nullptr;
        int glyph = 0;
        uint32_t weight = 0;
        float scale = 0;
        GlyphMetrics metrics;
        int32_t x0 = 0;
        int32_t y0 = 0;
    };

    // What a load reads from the settings and the fallback sources, taken on the main thread.
    struct LoadRequest {
        std::string font;
        uint32_t weight = 0;
        std::vector<std::string> fallback_paths;
        std::vector<std::filesystem::path> bundled;
    };
    // What a load finds. Made without touching the font state, so the first one can run on a worker.
    struct Loaded {
        std::unique_ptr<Face> chosen;
        std::unique_ptr<Face> fallback;
        std::string problem;
        uint32_t weight = 0;
        int32_t baseline = 16;
    };

    void ensure_loaded() {
        if (pending_.valid())
            adopt(pending_.get());
        else if (!loaded_)
            load_fonts();
    }
    void load_fonts();
    LoadRequest request() const;
    // Gives up between glyphs once `abandoned` is set, and then answers nothing loaded and prints nothing.
    static Loaded load(const LoadRequest& request, std::unique_ptr<Face> fallback,
                       const std::atomic<bool>* abandoned);
    void adopt(Loaded loaded);
    const GlyphEntry& glyph_entry(unsigned code);
    const Face* drawing_face() const { return chosen_ ? chosen_.get() : fallback_.get(); }

    FallbackSources sources_;
    bool loaded_ = false;
    std::unique_ptr<Face> chosen_;
    std::unique_ptr<Face> fallback_;
    std::string problem_;
    uint32_t weight_ = 0;
    int32_t baseline_ = 16;
    std::unordered_map<unsigned, GlyphEntry> entries_;
    std::unordered_map<uint64_t, GlyphBitmap> bitmaps_;
    std::atomic<uint64_t> generation_{0};
    std::set<unsigned> missing_;
    void (*reload_hook_)() = nullptr;
    // Set by the destructor; read by the worker, which it outlives.
    std::atomic<bool> abandoned_{false};
    // Last, so that it is destroyed first: its destructor waits for a load still running.
    std::future<Loaded> pending_;
};

// The process's font state, made on first use.
FontSet& font_set();
// Tests only: replaces the process's font state with a fresh one over `sources`.
void reset_fonts_for_tests(FallbackSources sources = default_fallback_sources());

void start_loading();
bool ready();
GlyphMetrics metrics(unsigned code);
GlyphBitmap render(unsigned code, float x, float y);
void reload();
void set_reload_hook(void (*hook)());
uint64_t generation();
std::string active_name();
std::string fallback_name();
std::string problem();

}  // namespace halvard::fonts
