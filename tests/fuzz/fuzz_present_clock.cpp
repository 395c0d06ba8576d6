// deps: halvard_gpu
// Arbitrary sequences of presents-per-frame changes, flips (targets and times anywhere in the
// 64-bit range, out of order, far apart), takes, resets, vblank periods and governor seconds:
// nothing overflows, take never goes back behind the next index, blend factors stay in [0, 1]
// and the governor's level stays on its ladder.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kit/gpu/present_pacing.h"
#include "fuzz_reader.h"

namespace {

using namespace halvard::gpu::pacing;

using fuzz::Reader;

int64_t period = 16683;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    period = 16683;
    set_vblank_period_source([] { return period; });
    set_game_frame_vblanks(1);
    PresentClock clock = PresentClock::for_game();
    RateGovernor governor = RateGovernor::for_game();
    for (int step = 0; step < 256 && !in.done(); ++step) {
        switch (in.take<uint8_t>() % 8) {
        case 0:
            clock.set_presents_per_frame(in.take<double>());
            break;
        case 1: {
            const int64_t target = in.take<int64_t>();
            clock.flip(target, in.take<int64_t>());
            break;
        }
        case 2: {
            // A flip near the last one, as a game gives them.
            const int64_t target = clock.last_flip_us / 2 + in.take<int32_t>();
            clock.flip(target, target + in.take<int16_t>());
            break;
        }
        case 3: {
            const int64_t before = clock.next_index;
            if (const auto present = clock.take(in.take<int64_t>())) {
                if (clock.next_index <= before) std::abort();
                if (!(present->t >= 0.0f && present->t <= 1.0f)) std::abort();
            }
            break;
        }
        case 4:
            clock.reset();
            break;
        case 5:
            period = in.take<int64_t>();
            set_game_frame_vblanks(in.take<int8_t>());
            break;
        case 6: {
            Second s;
            s.speed = in.take<double>();
            s.spare_ms = in.take<double>();
            s.blended_ms = in.take<double>();
            s.plain_ms = in.take<double>();
            s.present_ms = in.take<double>();
            s.presents = in.take<uint32_t>();
            s.skipped = in.take<uint32_t>();
            s.busy = in.take<uint32_t>();
            governor.update(s);
            break;
        }
        default:
            if (in.take<uint8_t>() & 1) governor.set_requested(in.take<double>());
            else governor.set_automatic(in.take<uint8_t>() & 1);
            break;
        }
        if (governor.level >= governor.ladder.size()) std::abort();
        if (governor.blocked.size() != governor.ladder.size()) std::abort();
        if (clock.next_due() && clock.min_step_us < 1) std::abort();
        (void)clock.delay_us();
        (void)clock.blend_at(in.take<int64_t>());
    }
    set_vblank_period_source({});
    return 0;
}
