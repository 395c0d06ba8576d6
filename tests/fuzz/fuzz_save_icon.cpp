// deps: halvard_ui
// Arbitrary bytes as a save's ICON0.PNG through the save list's capped decode: nothing above
// 512 x 512 is ever decoded, a decoded icon holds all its pixels, and nothing crashes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kit/ui/save_icon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    if (const auto icon = halvard::ui::decode_save_icon(bytes)) {
        if (icon->width < 1 || icon->height < 1 || icon->width > 512 || icon->height > 512) std::abort();
        if (icon->rgba.size() != size_t{icon->width} * icon->height * 4) std::abort();
    }
    return 0;
}
