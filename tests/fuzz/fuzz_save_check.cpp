// deps: halvard_savedata
// A folder offered for import made from fuzzed bytes: a PARAM.SFO of at most
// 64 KiB and a data file named by its SAVEDATA_FILE_LIST, checked with test keys
// made at start: check_save_folder never throws and its problem is one of the
// check's own sentences.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "kit/savedata/param_sfo.h"
#include "kit/savedata/player_keys.h"
#include "kit/savedata/save_check.h"

#include "fuzz_scratch.h"

namespace {

namespace fs = std::filesystem;
namespace sd = halvard::savedata;

// The first call makes the folder and installs the player keys; later calls only return the path.
// It has to run before check_save_folder, so that the check finds the keys in place.
const fs::path& folder() {
    static const fs::path made = [] {
        const fs::path offered = fuzz::scratch_folder("save_check") / "offered";
        fs::create_directories(offered);
        // The key bytes are drawn anew in each process, so a result that depends on them can
        // differ between two runs of the same input.
        std::random_device device;
        sd::PlayerKeys keys;
        for (const std::string& name : sd::key_names())
            for (uint8_t& b : keys[name])
                b = static_cast<uint8_t>(device());
        sd::set_player_keys_for_tests(keys);
        return offered;
    }();
    return made;
}

// Replaces what the file held. The stream is a temporary that closes at the end of the statement,
// so the bytes are handed over before the check opens the file. A size of 0 leaves an empty file.
void write(const fs::path& path, const uint8_t* data, size_t size) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// The length is compared first because the subtraction is unsigned and would wrap for a text
// shorter than the ending.
bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A sentence reworded or added in the check must be changed here too, or the target aborts on it.
bool known_sentence(const std::string& problem) {
    static const char* const fixed[] = {
        "",
        "This folder is not a save: it has no PARAM.SFO.",
        "PARAM.SFO is damaged.",
        "PARAM.SFO does not name the save.",
        "PARAM.SFO is damaged: its protection is missing.",
        "The save is protected in a way Glidewake Skelda Native does not know.",
        "The save is encrypted, as a PSP writes it. Importing it needs the console's keys: add a keys file.",
        "PARAM.SFO is damaged: its hashes do not match.",
        "PARAM.SFO lists no data file.",
        "The save cannot be checked yet: the game has not read its own save. Try again at the title screen.",
    };
    for (const char* sentence : fixed)
        if (problem == sentence)
            return true;
    // Sentences with a variable part are matched by their fixed start or ending only: "DATA.BIN is
    // missing." passes whatever name comes first.
    return (problem.rfind("This save belongs to another game (", 0) == 0 && ends_with(problem, ").")) ||
           ends_with(problem, " is missing.") || ends_with(problem, " is too large.") ||
           ends_with(problem, " is damaged or does not belong to this game: it does not match its hash.") ||
           ends_with(problem, " is damaged: it is too short.");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const fs::path& offered = folder();
    std::error_code ignored;
    // The folder is shared by all inputs, and a data file left under another name would change the
    // next result.
    for (const auto& entry : fs::directory_iterator(offered, ignored))
        fs::remove_all(entry.path(), ignored);
    // First byte: whether a game key is given; next two: PARAM.SFO's length.
    const bool keyed = (data[0] & 1) != 0;
    // Capped by what is left of the input: length bytes 0x10 and 0x01 ask for 272, but an input of
    // 100 bytes gives 97 and leaves the data file empty.
    const size_t split = std::min<size_t>({size - 3, size_t{data[1]} | size_t{data[2]} << 8, 65536});
    write(offered / "PARAM.SFO", data + 3, split);
    // The data file under the first name its list gives, when that is a plain name.
    if (const auto sfo = sd::ParamSfo::parse(std::span<const uint8_t>(data + 3, split))) {
        const std::vector<uint8_t>* list = sfo->binary("SAVEDATA_FILE_LIST");
        // The 32 bytes also keep begin() + 13 inside the list.
        if (list != nullptr && list->size() >= 32) {
            // The name stops at the first zero byte, or after 13 bytes when there is none.
            const auto end = std::find(list->begin(), list->begin() + 13, uint8_t{0});
            const std::string name(list->begin(), end);
            // These tests keep the write directly inside the offered folder. When the name fails
            // them, no data file is written.
            if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos)
                write(offered / name, data + 3 + split, size - 3 - split);
        }
    }
    std::optional<sd::Block> key;
    // Unlike the player keys, this block is the same in each run.
    if (keyed)
        key = sd::Block{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    try {
        const sd::SaveCheck check = sd::check_save_folder(offered, key);
        if (!known_sentence(check.problem))
            std::abort();
        // The flag and the sentence must agree both ways: either one without the other aborts.
        if (check.other_game != (check.problem.rfind("This save belongs to another game (", 0) == 0))
            std::abort();
    } catch (...) {
        std::abort();
    }
    return 0;
}
