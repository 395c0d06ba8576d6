#pragma once
// Runs one of the sound guest programs through SkeldaNative, headless with the WAV dump, and
// reads the WAV files it leaves.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace audio_run {

namespace fs = std::filesystem;

struct Wav {
    std::vector<uint8_t> bytes;
    std::vector<int16_t> left, right;
};

inline Wav read_wav(const fs::path& path) {
    Wav wav;
    std::ifstream in(path, std::ios::binary);
    wav.bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (wav.bytes.size() < 44)
        return wav;
    const size_t frames = (wav.bytes.size() - 44) / 4;
    for (size_t i = 0; i < frames; ++i) {
        int16_t l, r;
        std::memcpy(&l, &wav.bytes[44 + 4 * i], 2);
        std::memcpy(&r, &wav.bytes[46 + 4 * i], 2);
        wav.left.push_back(l);
        wav.right.push_back(r);
    }
    return wav;
}

// What a run in the Vulkan window adds to the headless defaults; empty without a display.
inline std::map<std::string, std::string> windowed() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        return {};
    // The window's SDL video and message-bus connections live as long as the process and are
    // never freed: the sanitizer build's leak check of the windowed child would report them.
    return {{"SKELDA_NO_RENDER", "<unset>"},
            {"SKELDA_SHELL", "vulkan"},
            {"SKELDA_GE_BACKEND", "vulkan"},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
}

// Frames with a sample that is not 0.
inline size_t sounding_frames(const Wav& wav) {
    size_t n = 0;
    for (size_t i = 0; i < wav.left.size(); ++i)
        n += wav.left[i] != 0 || wav.right[i] != 0;
    return n;
}

struct Game {
    test_support::TempFolder folder;
    fs::path game = folder.path() / "game";
    fs::path data = folder.path() / "data";
    fs::path dump = folder.path() / "mix.wav";
    Game(const char* elf, const char* iso) {
        fs::create_directories(game / "ms0");
        fs::create_directories(data);
        fs::copy_file(elf, game / "EBOOT.ELF");
        fs::copy_file(iso, game / "disc.iso");
    }
    // "<unset>" removes a variable.
    test_support::ChildRun run(const std::string& program, std::map<std::string, std::string> extra) {
        std::map<std::string, std::string> env = {{"SKELDA_DATA_DIR", data.string()},
                                                  {"SKELDA_NO_RENDER", "1"},
                                                  {"SKELDA_GE_BACKEND", "null"},
                                                  {"SKELDA_AUDIO_DUMP", dump.string()},
                                                  {"SKELDA_STARVATION_INTERVAL", "0"},
                                                  {"SKELDA_NO_BUSY_CLOCK", "1"},
                                                  {"CORVANE_MAX_DISPATCHES", "50000000"}};
        for (auto& [name, value] : extra)
            env[name] = value;
        return test_support::run_child(program, {game.string()}, env, std::chrono::seconds(120));
    }
};

}  // namespace audio_run
