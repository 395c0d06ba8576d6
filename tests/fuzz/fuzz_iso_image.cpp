// deps: halvard_io corvane
// Arbitrary bytes as a disc image from sector 16 on (the 32 KiB before the
// volume descriptor hold nothing the reader looks at, and small inputs reach
// the directory walk): open and index it, then look up, list and read every
// entry. Only corvane::Error may come out of opening, and nothing may be
// allocated beyond what the image's own size allows.

#include "kit/io/iso_image.h"
#include "runtime/error.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_scratch.h"

namespace {

// The reader takes a path: one scratch file, rewritten per input.
const std::filesystem::path& scratch() {
    static const std::filesystem::path path = fuzz::scratch_folder("iso_image") / "disc.iso";
    return path;
}

void walk(halvard::IsoImage& iso, const std::string& directory, int depth) {
    if (depth > 20) return;
    for (const std::string& name : iso.list(directory)) {
        const std::string path = directory.empty() ? name : directory + "/" + name;
        const auto entry = iso.find(path);
        if (!entry) continue;
        if (entry->is_directory) {
            walk(iso, path, depth + 1);
        } else {
            uint8_t buffer[512];
            iso.read(uint64_t(entry->lba) * halvard::IsoImage::sector_size, buffer);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<uint8_t> system_area(16 * halvard::IsoImage::sector_size, 0);
    if (FILE* out = std::fopen(scratch().c_str(), "wb")) {
        std::fwrite(system_area.data(), 1, system_area.size(), out);
        std::fwrite(data, 1, size, out);
        std::fclose(out);
    } else {
        return 0;
    }
    try {
        halvard::IsoImage iso(scratch());
        iso.find("");
        walk(iso, "", 0);
        uint8_t tail[64];
        iso.read(iso.size() > 10 ? iso.size() - 10 : 0, tail);
    } catch (const corvane::Error&) {
    }
    return 0;
}
