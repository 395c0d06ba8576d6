#include "kit/audio/sdl_warm_up.h"

#include <atomic>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <dlfcn.h>
#endif

namespace halvard::audio {

void warm_up_sdl_libraries() {
#if defined(__linux__)
    static std::atomic<bool> started{false};
    if (started.exchange(true))
        return;
    try {
        // Detached: nothing waits for it, and the loader serialises it with SDL's own open.
        // The handle is kept, so the library stays loaded for SDL.
        std::thread([] { dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_LOCAL); }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: SDL loads the library itself when it starts.
    }
#endif
}

}  // namespace halvard::audio
