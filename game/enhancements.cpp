/*
 * Applies the game's optional enhancements from a wrapper around one sceGe_user function. Each
 * call first updates the display rate, then writes the enabled pokes into guest memory, then runs
 * the handler that was bound before. install() has to run after that handler is bound.
 */
#include "game/enhancements.h"

#include <iostream>

#include "game/display_rate.h"
#include "game/race_words.h"
#include "kit/hle/hle_registrar.h"
#include "kit/settings/settings.h"
#include "kit/settings/skelda/skelda_profile.h"
#include "runtime/guest_memory.h"

namespace halvard::enhancements {

namespace {

constexpr const char* kGeModule = "sceGe_user";
constexpr uint32_t kDrawSyncNid = 0xB287BD61;

corvane::HleHandler& previous_draw_sync() {
    static corvane::HleHandler previous;
    return previous;
}

void wrapped_draw_sync(corvane::Runtime& runtime, corvane::AllegrexContext& ctx) {
    // These flags limit each message to the first poke made, while the pokes themselves are
    // repeated as needed.
    static bool sixty_said = false;
    static bool flashes_said = false;
    update_display_rate(&runtime.memory);
    const PokeResult made =
        apply_pokes(runtime.memory, settings::game_option("sixty_fps"), settings::game_option("smooth_flashes"));
    if (made.sixty_fps && !sixty_said) {
        sixty_said = true;
        std::cout << "[skelda] sixty fps: on (game.sixty_fps)\n";
    }
    if (made.smooth_flashes && !flashes_said) {
        flashes_said = true;
        std::cout << "[skelda] smooth flashes: on (game.smooth_flashes)\n";
    }
    previous_draw_sync()(runtime, ctx);
}

}  // namespace

std::span<const GameOption> options() {
    // The rows live with the profile data, which the kit reads without the game layer.
    return skelda_profile().game_options;
}

PokeResult apply_pokes(corvane::GuestMemory& memory, uint32_t sixty_fps, uint32_t smooth_flashes) {
    PokeResult made;
    // The race record is the game's pointer: every range is tested whole, without wrapping.
    if (sixty_fps == 1 && race::in_race(memory)) {
        const uint32_t record = memory.load32(race::kRaceRecordWord);
        // The length covers everything up to and including the flag byte. The flag is written only
        // while it is 0, so the result reports a real change.
        if (race::user_ram_range(record, race::kFrameRateFlag + 1) &&
            memory.load8(record + race::kFrameRateFlag) == 0) {
            memory.store8(record + race::kFrameRateFlag, 1);
            made.sixty_fps = true;
        }
    }
    if (smooth_flashes == 1) {
        const uint32_t record = memory.load32(race::kRaceRecordWord);
        // Needs the flag at 1, which the block above may have set in this same call.
        if (race::user_ram_range(record, race::kFlashWord + 4) && memory.load8(record + race::kFrameRateFlag) == 1) {
            memory.store32(record + race::kFlashWord, 0);
            made.smooth_flashes = true;
        }
    }
    return made;
}

void install(HleRegistrar& registrar) {
    // Keeps a second install() from taking the wrapper as its own previous handler, which would
    // recurse without end.
    static bool taken = false;
    if (!taken) {
        previous_draw_sync() = registrar.bound_function(kGeModule, kDrawSyncNid);
        taken = true;
    }
    if (!previous_draw_sync()) return;
    if (settings::game_option("sixty_fps") == 0) std::cout << "[skelda] sixty fps: off\n";
    if (settings::game_option("smooth_flashes") == 0) std::cout << "[skelda] smooth flashes: off\n";
    // Null means no race is known, so the kernel starts with the PSP's period.
    update_display_rate(nullptr);
    registrar.bind(kGeModule, kDrawSyncNid, wrapped_draw_sync);
}

}  // namespace halvard::enhancements
