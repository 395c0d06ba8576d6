// Loading the faces, the baseline and em size, and the process's font state.

#include "kit/fonts/font_faces.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <sstream>

#include "kit/fonts/font_catalog.h"
#include "kit/fonts/font_file.h"
#include "kit/settings/env.h"
#include "kit/settings/resource_paths.h"
#include "kit/settings/settings.h"
#include "kit/settings/user_data.h"

namespace halvard::fonts {

namespace {

// Characters that reach far up and down, Japanese among them.
constexpr unsigned sample_text[] = {'A',    'H',    'M',    'W',    'b',    'd',    'f',    'g',    'h',
                                    'j',    'k',    'l',    'p',    'q',    'y',    '0',    '1',    '2',
                                    '3',    '4',    '5',    '6',    '7',    '8',    '9',    0x3042, 0x30A2,
                                    0x304C, 0x30AE, 0x88C5, 0x5099, 0x5263, 0x7ADC, 0x9F8D};

// Reads the big-endian unsigned 16-bit em size at byte 18 of the head table. directory_valid has
// already refused values outside 16 to 16384, so for a face that init_face accepted, the divisions
// by this result never meet zero.
float units_per_em(const stbtt_fontinfo& font) {
    return static_cast<float>((uint32_t{font.data[font.head + 18]} << 8) | font.data[font.head + 19]);
}

// The largest height above and depth below the baseline of the sample text, in ems.
void sample_extent(const stbtt_fontinfo& font, float& ascent, float& descent) {
    ascent = 0;
    descent = 0;
    const float em = units_per_em(font);
    for (unsigned code : sample_text) {
        const int glyph = stbtt_FindGlyphIndex(&font, static_cast<int>(code));
        if (glyph == 0) continue;
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        if (!stbtt_GetGlyphBox(&font, glyph, &x0, &y0, &x1, &y1)) continue;
        ascent = std::max(ascent, static_cast<float>(y1) / em);
        // Font coordinates grow upward, so a part below the baseline has a negative y0. With 1000
        // units per em, y0 = -200 gives a descent of 0.2, while a glyph that stays above the
        // baseline gives a negative number that max drops.
        descent = std::max(descent, static_cast<float>(-y0) / em);
    }
}

// Picks the largest em, at most 19 pixels, whose sample text stays half a pixel inside the 20-row
// cell on both sides of the baseline. With baseline 16, ascent 0.88 and descent 0.2, the top
// allows 15.5 / 0.88 = 17.6 and the bottom 3.5 / 0.2 = 17.5, so em becomes 17.5.
void fit_scale(Face& face, int32_t baseline) {
    float ascent = 0, descent = 0;
    sample_extent(face.font, ascent, descent);
    float em = 19;
    if (ascent > 0) em = std::min(19.0f, (static_cast<float>(baseline) - 0.5f) / ascent);
    if (descent > 0 && (20.0f - static_cast<float>(baseline) - 0.5f) / descent < em)
        em = (20.0f - static_cast<float>(baseline) - 0.5f) / descent;
    // The floor wins over the fit: a face with extreme extents keeps 8 pixels per em even if its
    // tallest glyphs then leave the cell.
    if (em < 8) em = 8;
    face.em_pixels = em;
    // Pixels per font unit, so 17.5 pixels over 1000 units gives 0.0175.
    face.scale = em / units_per_em(face.font);
}

// Holds the process's font state by pointer, so that font_set can create it on first use and
// reset_fonts_for_tests can swap in another. No lock guards the slot.
std::unique_ptr<FontSet>& font_set_slot() {
    static std::unique_ptr<FontSet> state;
    return state;
}

}  // namespace

// Maps the file, checks the index against the face count, lets init_face validate and parse the
// face, then names it. `problem` is written only on failure, which load relies on to tell a failed
// face from one it dropped itself.
std::unique_ptr<Face> load_face(const std::string& path, int32_t index, std::string& problem,
                                const CheckStop& stop) {
    auto file = std::make_shared<MappedFile>();
    const std::filesystem::path native = install::path_from_utf8(path);
    if (!file->open(native)) {
        problem = "cannot open " + path;
        return nullptr;
    }
    // The unsigned cast folds two checks into one: an index of -1 becomes 4294967295 and fails the
    // same comparison as an index past the end.
    if (static_cast<uint32_t>(index) >= static_cast<uint32_t>(face_count(file->bytes()))) {
        problem = path + " has no face " + std::to_string(index);
        return nullptr;
    }
    auto face = std::make_unique<Face>();
    if (!init_face(face->font, file->bytes(), index, stop)) {
        // init_face answers false both for a bad font and for a stopped check, so `stop` is asked
        // again to choose the message. It is tested for being empty first, since callers may pass
        // none.
        problem = stop && stop() ? path + ": " + check_stopped
                                 : path + " is not a TrueType or OpenType font stb_truetype can read";
        return nullptr;
    }
    face->name = face_name(face->font, file->bytes());
    if (face->name.empty()) face->name = install::path_to_utf8(native.filename());
    face->value = path;
    face->index = index;
    // The parsed stbtt_fontinfo points into the mapped bytes, so the face must own the mapping for
    // as long as it lives.
    face->file = std::move(file);
    return face;
}

FallbackSources default_fallback_sources() {
    FallbackSources sources;
    sources.paths = {
        "/System/Library/Fonts/ヒラギノ角ゴシック W4.ttc",
        "/System/Library/Fonts/Hiragino Sans GB.ttc",
        "/System/Library/Fonts/AquaKana.ttc",
        "/Library/Fonts/Arial Unicode.ttf",
        "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
        "/usr/share/fonts/truetype/fonts-japanese-gothic.ttf",
        "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
        "/usr/share/fonts/google-noto-cjk/NotoSansCJK-Regular.ttc",
        "/run/host/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
        "/run/host/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
        "/run/host/fonts/google-noto-cjk/NotoSansCJK-Regular.ttc",
        "C:/Windows/Fonts/msgothic.ttc",
        "C:/Windows/Fonts/meiryo.ttc",
        // Debian's small Japanese-capable face, so a plain Linux install has a fallback.
        "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    };
    sources.bundled = true;
    return sources;
}

FontSet::FontSet(FallbackSources sources) : sources_(std::move(sources)) {}

// The flag carries no other data with it, so relaxed order is enough. It has to be set before the
// members are destroyed, because the destructor of pending_ then blocks until the worker returns.
FontSet::~FontSet() { abandoned_.store(true, std::memory_order_relaxed); }

// Copies everything a load needs out of the settings, so that the worker never reads them while
// the menu may be changing them.
FontSet::LoadRequest FontSet::request() const {
    const settings::Settings& current = settings::current();
    LoadRequest request;
    request.font = current.font;
    request.weight = std::min<uint32_t>(current.weight, 2);
    request.fallback_paths = sources_.paths;
    // A fallback already held is reused, so the bundled files are looked up only while there is
    // none. If the lookup throws, the list stays empty and the system paths are still tried.
    if (sources_.bundled && !fallback_) {
        try {
            request.bundled = halvard::bundled_fonts();
        } catch (const std::exception&) {
        }
    }
    return request;
}

// Works on its arguments alone and returns the result for adopt to install. A fallback passed in
// is kept, and both search loops then end at once, so a reload opens just the chosen face.
FontSet::Loaded FontSet::load(const LoadRequest& request, std::unique_ptr<Face> fallback,
                              const std::atomic<bool>* abandoned) {
    const CheckStop stop = [abandoned] { return abandoned->load(std::memory_order_relaxed); };
    Loaded loaded;
    loaded.weight = request.weight;
    loaded.fallback = std::move(fallback);
    std::string ignored;
    for (const std::string& path : request.fallback_paths) {
        if (loaded.fallback || stop()) break;
        // The reason for a failure is thrown away here, since most of these paths belong to other
        // systems and are expected to be absent.
        loaded.fallback = load_face(path, 0, ignored, stop);
    }
    for (const std::filesystem::path& path : request.bundled) {
        if (loaded.fallback || stop()) break;
        loaded.fallback = load_face(install::path_to_utf8(path), 0, ignored, stop);
    }

    // Each line is written in one piece: the first load prints from its worker.
    if (!request.font.empty()) {
        std::string path;
        int32_t index = 0;
        parse_value(request.font, path, index);
        std::string attempt;
        loaded.chosen = load_face(path, index, attempt, stop);
        // Tested before the result is judged, because a stopped check also fills `attempt` and
        // would be reported as a broken font.
        if (stop()) return Loaded{};
        const Face* fb = loaded.fallback.get();
        // When the setting names the very face that serves as fallback, one copy is enough.
        // `attempt` is still empty in that case, so no problem is reported below.
        if (loaded.chosen && fb && fb->value == loaded.chosen->value && fb->index == loaded.chosen->index)
            loaded.chosen.reset();
        if (!loaded.chosen && !attempt.empty()) {
            loaded.problem = attempt;
            std::cout << ("[font] " + loaded.problem + "; using the default font\n") << std::flush;
        }
    }

    // Abandoned part way: a face skipped must not pass for a face missing, nor print.
    if (stop()) return Loaded{};
    const Face* drawing = loaded.chosen ? loaded.chosen.get() : loaded.fallback.get();
    if (drawing == nullptr) {
        std::cout << ("[font] no TrueType font found; the game's text stays blank. Choose one in the menu or set " +
                      env_name("FONT") + "=<path to a .ttf, .otf or .ttc>\n")
                  << std::flush;
        return loaded;
    }

    float ascent = 0, descent = 0;
    sample_extent(drawing->font, ascent, descent);
    // Splits the 20 rows in the ratio of ascent to descent. Ascent 0.88 and descent 0.2 give 20 *
    // 0.88 / 1.08 = 16.3, so row 16. The clamp keeps at least 3 rows below the baseline, and a
    // face with none of the sample characters keeps the default of 16.
    if (ascent + descent > 0) {
        const auto rounded = static_cast<int32_t>(std::lround(20.0f * ascent / (ascent + descent)));
        loaded.baseline = std::clamp(rounded, 10, 17);
    }
    // Both faces are fitted to the drawing face's baseline, so that a glyph borrowed from the
    // fallback sits on the same line as its neighbours.
    if (loaded.chosen) fit_scale(*loaded.chosen, loaded.baseline);
    if (loaded.fallback) fit_scale(*loaded.fallback, loaded.baseline);

    std::ostringstream line;
    line << "Fonts: game text from " << drawing->name << " (" << drawing->value << "), " << drawing->em_pixels
         << " px em, baseline " << loaded.baseline;
    if (loaded.chosen && loaded.fallback) line << "; missing glyphs from " << loaded.fallback->name;
    line << "\n";
    std::cout << line.str() << std::flush;
    return loaded;
}

// Installs a load's result and destroys the previous chosen face. Cached glyph entries hold plain
// pointers to faces, so a caller replacing faces must clear the caches first, as reload does.
void FontSet::adopt(Loaded loaded) {
    loaded_ = true;
    chosen_ = std::move(loaded.chosen);
    fallback_ = std::move(loaded.fallback);
    problem_ = std::move(loaded.problem);
    weight_ = loaded.weight;
    baseline_ = loaded.baseline;
}

void FontSet::load_fonts() { adopt(load(request(), std::move(fallback_), &abandoned_)); }

void FontSet::start_loading() {
    if (loaded_ || pending_.valid()) return;
    loaded_ = true;
    // request() is evaluated here on the calling thread, before the worker starts. From now until
    // adopt runs, fallback_ is empty and the worker owns whatever it held.
    pending_ = std::async(std::launch::async, &FontSet::load, request(), std::move(fallback_), &abandoned_);
}

bool FontSet::ready() {
    ensure_loaded();
    return chosen_ || fallback_;
}

void FontSet::reload() {
    // A first load still running is taken in before anything else. Otherwise its fallback would be
    // searched for again, and its older result would later overwrite the faces loaded here.
    if (pending_.valid()) adopt(pending_.get());
    entries_.clear();
    bitmaps_.clear();
    load_fonts();
    // Raised after the new faces are in place and before the hook runs, so whoever compares
    // generations from the hook already sees the new number.
    generation_.fetch_add(1, std::memory_order_seq_cst);
    if (reload_hook_ != nullptr) reload_hook_();
}

std::string FontSet::active_name() {
    ensure_loaded();
    const Face* face = drawing_face();
    return face ? face->name : std::string();
}

std::string FontSet::fallback_name() {
    ensure_loaded();
    return fallback_ ? fallback_->name : std::string();
}

std::string FontSet::problem() {
    ensure_loaded();
    return problem_;
}

FontSet& font_set() {
    std::unique_ptr<FontSet>& slot = font_set_slot();
    if (!slot) slot = std::make_unique<FontSet>();
    return *slot;
}

// The new state is built before the old one is destroyed, and references obtained earlier from
// font_set() are invalid afterwards. The reload hook is not carried over.
void reset_fonts_for_tests(FallbackSources sources) { font_set_slot() = std::make_unique<FontSet>(std::move(sources)); }

void start_loading() { font_set().start_loading(); }
bool ready() { return font_set().ready(); }
GlyphMetrics metrics(unsigned code) { return font_set().metrics(code); }
GlyphBitmap render(unsigned code, float x, float y) { return font_set().render(code, x, y); }
void reload() { font_set().reload(); }
void set_reload_hook(void (*hook)()) { font_set().set_reload_hook(hook); }
uint64_t generation() { return font_set().generation(); }
std::string active_name() { return font_set().active_name(); }
std::string fallback_name() { return font_set().fallback_name(); }
std::string problem() { return font_set().problem(); }

}  // namespace halvard::fonts
