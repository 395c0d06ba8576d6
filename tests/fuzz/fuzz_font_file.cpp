// deps: halvard_fonts halvard_settings corvane
// Arbitrary bytes as a font file through the face count and the checks that
// stand before stb_truetype; and DejaVu Sans cut to a fuzzed length through
// face loading, measuring and drawing "A". Nothing may crash or read outside
// the file.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kit/fonts/font_faces.h"
#include "kit/fonts/font_file.h"
#include "kit/settings/settings.h"
#include "tests/kit/fonts/font_test_files.h"

#include "fuzz_scratch.h"

namespace {

std::vector<uint8_t>& whole_font() {
    static std::vector<uint8_t> bytes;
    return bytes;
}

std::string& cut_path() {
    static std::string path;
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::ifstream in(font_test::dejavu_sans, std::ios::binary);
    whole_font().assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const std::filesystem::path& folder = fuzz::scratch_folder("font_file");
    ::setenv("SKELDA_DATA_DIR", folder.c_str(), 1);
    cut_path() = (folder / "cut.ttf").string();
    // The font lines of every load would drown the fuzzer's own output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace halvard::fonts;
    if (size > 0 && (data[0] & 1) != 0 && !whole_font().empty()) {
        uint32_t length = 0;
        for (size_t i = 1; i < size && i < 5; ++i) length = (length << 8) | data[i];
        length %= static_cast<uint32_t>(whole_font().size() + 1);
        {
            std::ofstream out(cut_path(), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(whole_font().data()), length);
        }
        std::string problem;
        const auto face = load_face(cut_path(), 0, problem);
        if (!face && problem.empty()) std::abort();
        halvard::settings::current().font = cut_path();
        FontSet fonts(FallbackSources{{}, false});
        const GlyphMetrics m = fonts.metrics('A');
        const GlyphBitmap b = fonts.render('A', size > 5 ? data[5] / 256.0f : 0, size > 6 ? data[6] / 256.0f : 0);
        if (b.pixels.size() != static_cast<size_t>(b.width) * static_cast<size_t>(b.height)) std::abort();
        if (m.found && (m.width > 20 || m.height > 20)) std::abort();
        return 0;
    }
    // A copy of exactly the input's size, so that the sanitizer sees any read past its end.
    const std::vector<uint8_t> file(data, data + size);
    const int32_t faces = face_count(file);
    if (faces < 1) std::abort();
    for (int32_t index = 0; index < faces && index < 4; ++index) {
        const int64_t offset = face_offset(file, index);
        if (offset >= static_cast<int64_t>(size)) std::abort();
    }
    return 0;
}
