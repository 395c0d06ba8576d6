// deps: halvard_texture_pack halvard_gpu halvard_settings corvane
// Arbitrary bytes as a texture pack's textures.ini and a nested .ini that its [games] section
// may name (the input splits at the first NUL byte: main file, then extra.ini), read with
// TexturePack::inspect. No exception escapes, the error is set exactly when it fails, and the
// image list agrees with the key count.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "kit/gpu/texture_pack/texture_pack.h"

#include "fuzz_scratch.h"

namespace {

namespace fs = std::filesystem;

const fs::path& folder() { return fuzz::scratch_folder("texture_pack_ini"); }

void write(const fs::path& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path& pack = folder();
    const uint8_t* split = std::find(data, data + size, uint8_t{0});
    write(pack / "textures.ini", data, static_cast<size_t>(split - data));
    const uint8_t* nested = split == data + size ? split : split + 1;
    write(pack / "extra.ini", nested, static_cast<size_t>(data + size - nested));

    halvard::gpu::TexturePackInfo info;
    std::string error;
    bool ok = false;
    try {
        ok = halvard::gpu::TexturePack::inspect(pack, "ZKXQ40271", info, error);
    } catch (...) {
        std::abort();
    }
    if (ok != error.empty()) std::abort();
    if (!ok && (info.key_count != 0 || !info.images.empty())) std::abort();
    if (ok && (info.key_count == 0 || info.images.size() > info.key_count)) std::abort();
    if (!std::is_sorted(info.images.begin(), info.images.end())) std::abort();
    if (std::adjacent_find(info.images.begin(), info.images.end()) != info.images.end()) std::abort();
    for (const auto& image : info.images)
        if (image.empty() || image.find("..") != std::string::npos || image.front() == '/') std::abort();
    for (const auto& [key, range] : info.options.hash_ranges)
        if (((key >> 16) & 0xFFFF) < range.width || (key & 0xFFFF) < range.height || range.width == 0 ||
            range.height == 0)
            std::abort();
    return 0;
}
