// deps: halvard_fonts halvard_settings corvane
// A fuzzed GlyphImage, clip and character drawn with DejaVu Sans and its
// fallback into guest memory: nothing may be written outside rows 0 to
// height - 1 of the buffer, which guard bytes around and between the rows show.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/fonts/font_faces.h"
#include "kit/fonts/font_module.h"
#include "kit/settings/settings.h"
#include "runtime/guest_memory.h"
#include "tests/kit/fonts/font_test_files.h"

#include "fuzz_scratch.h"

namespace {

constexpr uint32_t ram_size = 0x2000000;
constexpr uint32_t ram_start = 0x08000000;
constexpr uint32_t image = 0x08000100;
constexpr uint32_t buffer = 0x08100000;
constexpr uint8_t guard = 0x5A;

// A small set of characters, so the glyph caches stay small over a long run.
constexpr unsigned codes[] = {'A', 'W', 'g', 'j', '|', ' ', '~', 0x3042, 0x88C5, 0x9F8D, 0xFFFF0, 0};

corvane::GuestMemory& memory() {
    static corvane::GuestMemory guest(ram_size);
    return guest;
}

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | (at < size ? data[at++] : 0);
        return v;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::filesystem::path& folder = fuzz::scratch_folder("font_glyph_image");
    ::setenv("SKELDA_DATA_DIR", folder.c_str(), 1);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    halvard::settings::current().font = font_test::dejavu_sans;
    halvard::fonts::ready();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    const uint32_t format = in.u32() % 6;
    const auto x64 = static_cast<int32_t>(in.u32());
    const auto y64 = static_cast<int32_t>(in.u32());
    const uint32_t sizes = in.u32();
    const uint32_t width = sizes & 0xFF;
    const uint32_t height = (sizes >> 8) & 0xFF;
    const uint32_t bytes_per_line = (sizes >> 16) & 0x3FF;
    halvard::fonts::ClipRect clip;
    clip.x = static_cast<int32_t>(in.u32());
    clip.y = static_cast<int32_t>(in.u32());
    clip.width = static_cast<int32_t>(in.u32());
    clip.height = static_cast<int32_t>(in.u32());
    const unsigned code = codes[in.u32() % (sizeof codes / sizeof codes[0])];

    corvane::GuestMemory& guest = memory();
    auto& ram = guest.bytes();
    // RAM is all guard bytes between runs; each run puts back what it may have drawn.
    static const std::vector<uint8_t> reference(ram_size, guard);
    static const bool filled = (std::memset(ram.data(), guard, ram.size()), true);
    (void)filled;
    guest.store32(image, format);
    guest.store32(image + 4, static_cast<uint32_t>(x64));
    guest.store32(image + 8, static_cast<uint32_t>(y64));
    guest.store16(image + 12, static_cast<uint16_t>(width));
    guest.store16(image + 14, static_cast<uint16_t>(height));
    guest.store16(image + 16, static_cast<uint16_t>(bytes_per_line));
    guest.store32(image + 20, buffer);

    halvard::fonts::draw_glyph_image(guest, image, code, clip);
    std::memset(ram.data() + (image - ram_start), guard, 24);

    // The bytes each row may hold: half, one, three or four bytes a pixel. Rows may
    // overlap when the line is shorter than a row.
    const uint64_t row_bytes = format <= 1 ? (width + 1) / 2 : format == 2 ? width : format == 3 ? 3 * width : 4 * width;
    uint64_t checked = 0;
    const uint64_t start = buffer - ram_start;
    auto same = [&](uint64_t from, uint64_t to) {
        if (to > from && std::memcmp(ram.data() + from, reference.data() + from, to - from) != 0) std::abort();
    };
    same(0, start);
    checked = start;
    for (uint64_t y = 0; y < height; ++y) {
        const uint64_t row = start + y * bytes_per_line;
        if (row > checked) same(checked, row);
        checked = std::max(checked, row + row_bytes);
    }
    same(checked, ram.size());
    std::memset(ram.data() + start, guard, checked - start);
    return 0;
}
