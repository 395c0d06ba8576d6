// deps: corvane
// Guest paths are guest-controlled: translating one either refuses it or yields
// a path below the game root with no ".." or "." element.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/error.h"
#include "runtime/runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static corvane::Runtime* runtime = [] {
        auto* rt = new corvane::Runtime(0x2000000);
        rt->set_game_root("/nonexistent-skelda-root");
        return rt;
    }();
    const std::string guest(reinterpret_cast<const char*>(data), size);
    std::filesystem::path result;
    try {
        result = runtime->translate_path(guest);
    } catch (const corvane::Error&) {
        return 0;
    }
    const std::filesystem::path& root = runtime->game_root();
    auto it = result.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++it)
        if (it == result.end() || *it != *r)
            std::abort();
    for (; it != result.end(); ++it)
        if (*it == ".." || *it == "." || it->has_root_directory())
            std::abort();
    return 0;
}
