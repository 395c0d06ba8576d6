// deps: halvard_savedata
// A fuzzed PARAM.SFO and data file in a save folder of a temporary memory stick,
// loaded with test keys made at start: load_save never throws.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "kit/savedata/player_keys.h"
#include "kit/savedata/save_store.h"

#include "fuzz_scratch.h"

namespace {

namespace fs = std::filesystem;
namespace sd = halvard::savedata;

const fs::path& memory_stick() {
    static const fs::path folder = [] {
        const fs::path& path = fuzz::scratch_folder("savedata_load");
        fs::create_directories(path / "ms0" / "PSP" / "SAVEDATA" / "ZKXQ40271P0000");
        std::random_device device;
        sd::PlayerKeys keys;
        for (const std::string& name : sd::key_names()) {
            for (uint8_t& b : keys[name])
                b = static_cast<uint8_t>(device());
        }
        sd::set_player_keys_for_tests(keys);
        return path / "ms0";
    }();
    return folder;
}

void write(const fs::path& path, const uint8_t* data, size_t size) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                    static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const fs::path& ms0 = memory_stick();
    const fs::path folder = ms0 / "PSP" / "SAVEDATA" / "ZKXQ40271P0000";
    // First byte: whether the request has a game key; next two: PARAM.SFO's length.
    const bool keyed = (data[0] & 1) != 0;
    const size_t split = std::min<size_t>(size - 3, size_t{data[1]} | size_t{data[2]} << 8);
    write(folder / "PARAM.SFO", data + 3, split);
    write(folder / "DATA.BIN", data + 3 + split, size - 3 - split);
    sd::SaveFiles files{"ZKXQ40271", "P0000", "DATA.BIN", std::nullopt, false};
    if (keyed)
        files.key = sd::Block{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    try {
        const sd::LoadedSave loaded = sd::load_save(ms0, files);
        if (loaded.status == sd::LoadStatus::ok && !loaded.error.empty())
            std::abort();
    } catch (...) {
        std::abort();
    }
    return 0;
}
