// sceLibFont from the host fonts. No handle is checked and nothing is
// allocated: every library and font handle the game holds is the same one.

#include "kit/fonts/font_module.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <iostream>

#include "kit/fonts/font_faces.h"
#include "kit/fonts/glyph_cache_descriptor.h"
#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "kit/settings/env.h"
#include "kit/settings/game_profile.h"
#include "runtime/error.h"

namespace halvard {

namespace fonts {

namespace {

using corvane::AllegrexContext;
using corvane::GuestMemory;
using corvane::Runtime;
namespace reg = corvane::reg;

constexpr uint32_t library_handle = 0x00F0F000;
// Must not be 0, because sceFontOpen answers 0 when no face could be loaded.
constexpr uint32_t font_handle = 0x00F0F100;

// What redraw_game_text needs in order to reach into the game: the guest address of its glyph
// cache, 0 until find_glyph_cache recognises it, and the memory that address belongs to.
struct ModuleState {
    uint32_t glyph_cache = 0;
    GuestMemory* memory = nullptr;
};

ModuleState& module_state() {
    static ModuleState state;
    return state;
}

bool tracing() {
    // Read once, at the first call, so changing the variable later has no effect.
    static const bool on = env_set("TRACE_FONT");
    return on;
}

// Messages longer than 511 characters are cut. The arguments are evaluated even when tracing is
// off, so callers that read guest memory for them test tracing() first.
[[gnu::format(printf, 1, 2)]] void trace_font(const char* format, ...) {
    if (!tracing()) return;
    char message[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::fprintf(stderr, "[font] %s\n", message);
}

float load_float(const GuestMemory& memory, uint32_t address) { return std::bit_cast<float>(memory.load32(address)); }

// Reports success through the game's error pointer; a game that passed 0 wants no report.
void store_error(GuestMemory& memory, uint32_t address) {
    if (address != 0) memory.store32(address, 0);
}

// A 64-bit address of a glyph buffer pixel: one past 32 bits is outside guest
// memory, and must not wrap around into it.
uint32_t pixel_address(uint64_t address, uint64_t bytes) {
    // Tests the last byte and not just the first: a 4-byte pixel at 0xFFFFFFFE would end at
    // 0x100000001, so it throws instead of wrapping to the start of memory.
    if (address + bytes - 1 > 0xFFFFFFFFull) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(address));
        throw corvane::Error(std::string("Guest memory access outside PSP RAM/EDRAM at ") + text);
    }
    return static_cast<uint32_t>(address);
}

void sceFontNewLib(Runtime& runtime, AllegrexContext& ctx) {
    GuestMemory& memory = runtime.memory;
    const uint32_t params = ctx.gpr[reg::a0];
    // The parameter block is read for the trace alone, so without tracing a call does not touch
    // it.
    if (params != 0 && tracing())
        trace_font("NewLib params=%08X userData=%08X numFonts=%u cache=%08X alloc=%08X free=%08X ra=%08X", params,
                   memory.load32(params), memory.load32(params + 4), memory.load32(params + 8),
                   memory.load32(params + 12), memory.load32(params + 16), ctx.gpr[reg::ra]);
    store_error(memory, ctx.gpr[reg::a1]);
    kernel().finish(ctx, library_handle);
}

void sceFontDoneLib(Runtime&, AllegrexContext& ctx) {
    trace_font("DoneLib lib=%08X", ctx.gpr[reg::a0]);
    kernel().finish(ctx, 0);
}

void sceFontGetNumFontList(Runtime& runtime, AllegrexContext& ctx) {
    trace_font("GetNumFontList lib=%08X", ctx.gpr[reg::a0]);
    store_error(runtime.memory, ctx.gpr[reg::a1]);
    // One font is reported whatever the host has, which matches the index 0 that
    // sceFontFindOptimumFont answers.
    kernel().finish(ctx, 1);
}

// The requested style is traced but does not influence the choice: the answer is index 0, the one
// font there is.
void sceFontFindOptimumFont(Runtime& runtime, AllegrexContext& ctx) {
    GuestMemory& memory = runtime.memory;
    const uint32_t style = ctx.gpr[reg::a1];
    if (style != 0 && tracing()) {
        // The two names are read within their 64-byte fields, terminated or not.
        const std::string name = read_cstring(memory, style + 32, 64);
        const std::string file = read_cstring(memory, style + 96, 64);
        trace_font("FindOptimumFont style=%08X h=%g v=%g hres=%g vres=%g weight=%g family=%u style=%u sub=%u "
                   "lang=%u region=%u country=%u name='%s' file='%s' attr=%08X ra=%08X",
                   style, load_float(memory, style), load_float(memory, style + 4), load_float(memory, style + 8),
                   load_float(memory, style + 12), load_float(memory, style + 16), memory.load16(style + 20),
                   memory.load16(style + 22), memory.load16(style + 24), memory.load16(style + 26),
                   memory.load16(style + 28), memory.load16(style + 30), name.c_str(), file.c_str(),
                   memory.load32(style + 160), ctx.gpr[reg::ra]);
    }
    store_error(memory, ctx.gpr[reg::a2]);
    kernel().finish(ctx, 0);
}

void sceFontOpen(Runtime& runtime, AllegrexContext& ctx) {
    trace_font("Open lib=%08X index=%u mode=%u ra=%08X", ctx.gpr[reg::a0], ctx.gpr[reg::a1], ctx.gpr[reg::a2],
               ctx.gpr[reg::ra]);
    store_error(runtime.memory, ctx.gpr[reg::a3]);
    // ready() waits for a first load still running, so the game learns here whether there is a
    // face to draw with. The index and mode are not looked at.
    kernel().finish(ctx, ready() ? font_handle : 0);
}

void sceFontClose(Runtime&, AllegrexContext& ctx) {
    trace_font("Close font=%08X", ctx.gpr[reg::a0]);
    kernel().finish(ctx, 0);
}

void store_fixed(GuestMemory& memory, uint32_t address, float pixels) {
    // Fixed point with 6 fractional bits: 15 is stored as 960 and -5 as -320, which is 0xFFFFFEC0.
    // The step through int32_t is needed because converting a negative float straight to unsigned
    // is undefined.
    memory.store32(address, static_cast<uint32_t>(static_cast<int32_t>(pixels * 64)));
}

void sceFontGetFontInfo(Runtime& runtime, AllegrexContext& ctx) {
    GuestMemory& memory = runtime.memory;
    const uint32_t info = ctx.gpr[reg::a1];
    // Without a face the game's block is left as it was.
    if (info != 0 && ready()) {
        // The numbers describe the 20-pixel cell and not the loaded face, so they hold after a
        // reload even if the game asked just once. Each is written twice, in 1/64 pixel units from
        // byte 0 and as a float from byte 40.
        static constexpr float values[10] = {20, 20, 15, -5, 0, 15, 10, 15, 20, 20};
        for (uint32_t i = 0; i < 10; ++i) {
            store_fixed(memory, info + 4 * i, values[i]);
            memory.store32(info + 40 + 4 * i, std::bit_cast<uint32_t>(values[i]));
        }
        memory.store16(info + 80, 20);
        memory.store16(info + 82, 20);
        memory.store32(info + 84, 65536);
        memory.store32(info + 88, 0);
    }
    trace_font("GetFontInfo font=%08X info=%08X max=%dx%d ascender=%d ra=%08X", ctx.gpr[reg::a0], info, 20, 20, 15,
               ctx.gpr[reg::ra]);
    kernel().finish(ctx, 0);
}

void sceFontGetCharInfo(Runtime& runtime, AllegrexContext& ctx) {
    GuestMemory& memory = runtime.memory;
    const uint32_t code = ctx.gpr[reg::a1];
    const uint32_t info = ctx.gpr[reg::a2];
    if (info != 0) {
        // Without a face the metrics are all zero, yet the record is still filled in, so the game
        // does not work from whatever its buffer held before.
        const GlyphMetrics m = ready() ? metrics(code) : GlyphMetrics{};
        auto word = [&](uint32_t offset, int32_t value) { memory.store32(info + offset, static_cast<uint32_t>(value)); };
        word(0, m.width);
        word(4, m.height);
        word(8, m.left);
        word(12, m.top);
        // The words above are whole pixels, and from here on they are 1/64 pixels: a width of 13
        // is also stored as 832.
        word(16, m.width * 64);
        word(20, m.height * 64);
        // These two are 15 and -5 pixels in 1/64 units, the same pair that sceFontGetFontInfo
        // reports, so they must change together.
        word(24, 960);
        word(28, -320);
        word(32, m.left * 64);
        word(36, m.top * 64);
        word(40, 0);
        word(44, m.top * 64);
        // The advance keeps its fraction: 10.5 pixels becomes 672. Multiplying after the cast
        // would lose the half pixel.
        word(48, static_cast<int32_t>(m.advance * 64));
        word(52, 1280);
        memory.store16(info + 56, 0);
        memory.store16(info + 58, 0);
        trace_font("GetCharInfo code=%04X w=%d h=%d left=%d top=%d adv=%.2f%s ra=%08X", code, m.width, m.height,
                   m.left, m.top, static_cast<double>(m.advance), m.found ? "" : " missing", ctx.gpr[reg::ra]);
    }
    kernel().finish(ctx, 0);
}

// Recognises the game's own glyph cache from the state of one particular call: the return address
// must match, a given register must hold the base, and the cell size and table size found there
// must agree with the descriptor. If any test fails nothing is recorded, and the next call tries
// again.
void find_glyph_cache(GuestMemory& memory, const AllegrexContext& ctx) {
    ModuleState& state = module_state();
    const GlyphCacheDescriptor* d = game().glyph_cache;
    // Once found, the address is kept and the later calls return here.
    if (state.glyph_cache != 0 || d == nullptr) return;
    if (ctx.gpr[reg::ra] != d->return_address) return;
    // The remainder keeps the descriptor's register number inside the 32 general registers.
    const uint32_t base = ctx.gpr[d->address_register % 32];
    // The table has two bytes per entry. Checking its whole range here is what lets
    // redraw_game_text write to it later without checks of its own.
    if (!memory.contains(base, uint64_t{d->table_offset} + 2 * uint64_t{d->table_entries})) return;
    // The probed bytes are checked too, so the probe itself can never fault.
    if (!memory.contains(base + d->cell_width_offset, 1) || !memory.contains(base + d->cell_height_offset, 1) ||
        !memory.contains(base + d->size_offset, 2))
        return;
    if (memory.load8(base + d->cell_width_offset) != 20 || memory.load8(base + d->cell_height_offset) != 20) return;
    // The division is an integer one and its rounding is part of the rule: with an addend of 4 and
    // a factor of 2, 256 / 24 gives 10 and the size must be 2 * 10 * 12 = 240.
    const uint64_t expected = uint64_t{d->size_factor} * (256 / (uint64_t{d->size_addend} + 20)) * 12;
    if (memory.load16(base + d->size_offset) != expected) return;
    state.glyph_cache = base;
    trace_font("game glyph cache at %08X", base);
}

void trace_glyph_image(const GuestMemory& memory, uint32_t image, uint32_t code, uint32_t ra) {
    // Returns before the image record is read, since those loads serve the trace alone.
    if (!tracing()) return;
    trace_font("GetCharGlyphImage code=%04X fmt=%u x64=%d y64=%d buf=%ux%u bpl=%u at=%08X ra=%08X", code,
               memory.load32(image), static_cast<int32_t>(memory.load32(image + 4)),
               static_cast<int32_t>(memory.load32(image + 8)), memory.load16(image + 12), memory.load16(image + 14),
               memory.load16(image + 16), memory.load32(image + 20), ra);
}

void sceFontGetCharGlyphImage(Runtime& runtime, AllegrexContext& ctx) {
    GuestMemory& memory = runtime.memory;
    const uint32_t code = ctx.gpr[reg::a1];
    const uint32_t image = ctx.gpr[reg::a2];
    if (image != 0) trace_glyph_image(memory, image, code, ctx.gpr[reg::ra]);
    // Recorded before the search, so that whenever a cache address is known, the memory to reach
    // it is known too.
    module_state().memory = &memory;
    find_glyph_cache(memory, ctx);
    if (image != 0 && ready()) draw_glyph_image(memory, image, code, ClipRect{});
    kernel().finish(ctx, 0);
}

// The clip rectangle arrives in the four registers after the image pointer, and the casts allow
// negative origins. This call does not look for the glyph cache; that is left to the unclipped
// one.
void sceFontGetCharGlyphImage_Clip(Runtime& runtime, AllegrexContext& ctx) {
    const uint32_t code = ctx.gpr[reg::a1];
    const uint32_t image = ctx.gpr[reg::a2];
    const ClipRect clip{static_cast<int32_t>(ctx.gpr[reg::a3]), static_cast<int32_t>(ctx.gpr[reg::t0]),
                        static_cast<int32_t>(ctx.gpr[reg::t1]), static_cast<int32_t>(ctx.gpr[reg::t2])};
    trace_font("GetCharGlyphImage_Clip code=%04X clip=%d,%d %dx%d ra=%08X", code, clip.x, clip.y, clip.width,
               clip.height, ctx.gpr[reg::ra]);
    if (image != 0 && ready()) draw_glyph_image(runtime.memory, image, code, clip);
    kernel().finish(ctx, 0);
}

}  // namespace

// Reads the game's image record, renders the glyph at the fractional part of its position and
// merges the coverage into the guest buffer. Each pixel keeps the larger of the old and new value,
// so a glyph drawn over the edge of its neighbour does not erase it.
void draw_glyph_image(GuestMemory& memory, uint32_t image, unsigned code, const ClipRect& clip) {
    const uint32_t format = memory.load32(image);
    const auto x64 = static_cast<int32_t>(memory.load32(image + 4));
    const auto y64 = static_cast<int32_t>(memory.load32(image + 8));
    const int64_t buffer_width = memory.load16(image + 12);
    const int64_t buffer_height = memory.load16(image + 14);
    const uint64_t bytes_per_line = memory.load16(image + 16);
    const uint64_t buffer = memory.load32(image + 20);
    if (buffer == 0) return;

    // Arithmetic shifts round toward minus infinity.
    const int32_t gx = x64 >> 6;
    const int32_t gy = y64 >> 6;
    // The fraction is taken from the rounded-down position, so it lies in 0 to 1 for negative
    // positions too: x64 = -10 gives gx = -1 and fx = 54 / 64 = 0.84375.
    const float fx = static_cast<float>(x64 - 64 * gx) / 64.0f;
    const float fy = static_cast<float>(y64 - 64 * gy) / 64.0f;
    const GlyphBitmap bitmap = render(code, fx, fy);
    if (bitmap.pixels.empty() || bitmap.height == 0) return;

    // Summed in 64 bits, so an extreme position from the game cannot overflow into the visible
    // area.
    const int64_t x0 = int64_t{gx} + bitmap.left;
    const int64_t y0 = int64_t{gy} + bitmap.top;
    for (int32_t r = 0; r < bitmap.height; ++r) {
        const int64_t y = y0 + r;
        // Rows outside the buffer or the clip are skipped. The clip test subtracts its origin from
        // y, so origin plus height is never formed, and a height of zero or less draws nothing.
        if (y < 0 || y >= buffer_height || y < clip.y || y - clip.y >= clip.height) continue;
        for (int32_t c = 0; c < bitmap.width; ++c) {
            const uint8_t v = bitmap.pixels[static_cast<size_t>(r) * bitmap.width + c];
            // Uncovered pixels are not written at all. In the 32-bit format this matters, because
            // a write would turn the pixel's colour white.
            if (v == 0) continue;
            const int64_t x = x0 + c;
            if (x < 0 || x >= buffer_width || x < clip.x || x - clip.x >= clip.width) continue;
            const uint64_t line = buffer + static_cast<uint64_t>(y) * bytes_per_line;
            const auto ux = static_cast<uint64_t>(x);
            if (format == 0 || format == 1) {
                const uint32_t address = pixel_address(line + ux / 2, 1);
                const uint8_t old = memory.load8(address);
                // Two pixels share a byte. Format 0 puts the even x in the low half and format 1
                // in the high half, so x = 5 lands in the high half for format 0 and in the low
                // half for format 1.
                const bool high = (format == 0) == ((ux & 1) != 0);
                const uint8_t shift = high ? 4 : 0;
                // Keeps the top four bits of the coverage. Drawing 0xB7 into the high half of 0x43
                // compares 0xB with 4 and leaves 0xB3, with the other pixel untouched.
                const uint8_t nibble = std::max<uint8_t>((old >> shift) & 0xF, v >> 4);
                memory.store8(address, static_cast<uint8_t>((old & ~(0xF << shift)) | (nibble << shift)));
            } else if (format == 2) {
                const uint32_t address = pixel_address(line + ux, 1);
                memory.store8(address, std::max(memory.load8(address), v));
            } else if (format == 3) {
                // The range check covers all three bytes, since the two stores after the first add
                // to an address that was already narrowed to 32 bits.
                const uint32_t address = pixel_address(line + 3 * ux, 3);
                // The three bytes get the same value, and the first one stands for all of them
                // when the old pixel is compared.
                const uint8_t m = std::max(memory.load8(address), v);
                memory.store8(address, m);
                memory.store8(address + 1, m);
                memory.store8(address + 2, m);
            } else {
                // Any other format value is treated as four bytes per pixel.
                const uint32_t address = pixel_address(line + 4 * ux, 4);
                const uint32_t alpha = std::max<uint32_t>(memory.load32(address) >> 24, v);
                // Coverage goes into the top byte as alpha and the colour is forced to white: 0x80
                // over an empty pixel gives 0x80FFFFFF.
                memory.store32(address, (alpha << 24) | 0x00FFFFFF);
            }
        }
    }
}

// Runs as the reload hook, after the new faces are in place. It overwrites the table of the game's
// glyph cache so that the glyphs cached there are drawn again, and it prints which of the three
// cases applied.
void redraw_game_text() {
    const GlyphCacheDescriptor* d = game().glyph_cache;
    ModuleState& state = module_state();
    if (d == nullptr) {
        std::cout << "[font] the new font applies to text the game draws from now on\n" << std::flush;
        return;
    }
    // Both are filled in by sceFontGetCharGlyphImage, so before a recognised call there is no
    // address to write to.
    if (state.glyph_cache == 0 || state.memory == nullptr) {
        std::cout << "[font] the game has not drawn any text yet; nothing to redraw\n" << std::flush;
        return;
    }
    for (uint32_t i = 0; i < d->table_entries; ++i)
        state.memory->store16(state.glyph_cache + d->table_offset + 2 * i, 0xFFFF);
    std::cout << "[font] the game redraws its text with the new font\n" << std::flush;
}

// Forgets the cache address together with the memory pointer, so a test with its own guest memory
// does not write through a stale one.
void reset_font_module_for_tests() { module_state() = ModuleState{}; }

}  // namespace fonts

void register_font(HleRegistrar& r) {
    // The faces load (and print their line) beside the rest of the start-up; the first
    // call that measures or draws a character waits for them.
    fonts::start_loading();
    // The hook is stored in the current font state, so a state created later by
    // reset_fonts_for_tests does not have it until this is called again.
    fonts::set_reload_hook(fonts::redraw_game_text);
    const char* module = "sceLibFont";
    r.add(module, "sceFontNewLib", fonts::sceFontNewLib);
    r.add(module, "sceFontDoneLib", fonts::sceFontDoneLib);
    r.add(module, "sceFontGetNumFontList", fonts::sceFontGetNumFontList);
    r.add(module, "sceFontFindOptimumFont", fonts::sceFontFindOptimumFont);
    r.add(module, "sceFontOpen", fonts::sceFontOpen);
    r.add(module, "sceFontClose", fonts::sceFontClose);
    r.add(module, "sceFontGetFontInfo", fonts::sceFontGetFontInfo);
    r.add(module, "sceFontGetCharInfo", fonts::sceFontGetCharInfo);
    r.add(module, "sceFontGetCharGlyphImage", fonts::sceFontGetCharGlyphImage);
    r.add(module, "sceFontGetCharGlyphImage_Clip", fonts::sceFontGetCharGlyphImage_Clip);
}

}  // namespace halvard
