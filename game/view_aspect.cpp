/*
 * Widens the game's 3D view by putting a host function in place of its projection set-up. The
 * per-flip call first fetches the translated original by running the corpus registration against a
 * collecting runtime, then registers the replacement on the real one. From then on each flip
 * stores the picture's aspect in the shared state, where the replacement reads it before handing
 * over to the original. The same flip keeps the game's scaled float equal to its base float times
 * the aspect. The registration must be set before the first flip that tries the override, because
 * a failed try is final.
 */
#include "game/view_aspect.h"

#include <cmath>
#include <cstdint>
#include <iostream>

#include "kit/settings/env.h"
#include "runtime/corpus_runtime.h"
#include "runtime/runtime.h"

namespace halvard::aspect {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kProjection = 0x08A31148;
constexpr uint32_t kRaceCameraReturn = 0x088402C0;
constexpr uint32_t kBaseFloat = 0x08B1FB18;
constexpr uint32_t kScaledFloat = 0x08B1FB14;
constexpr int kAspectRegister = 13;  // the second float argument
constexpr float kPspAspect = 480.0f / 272.0f;

struct State {
    // State 2 is never left, and state 1 is kept even when the picture returns to the PSP's shape;
    // the replacement then passes its argument through unchanged.
    int override_state = 0;  // 0 not tried, 1 overridden, 2 given up
    corvane::TranslatedFunction body = nullptr;
    float view = kPspAspect;
    // True while the scaled float holds a value written for a wider or narrower picture, so that
    // it is put back exactly once.
    bool widened = false;
    uint64_t race_calls = 0, race_widened = 0, other_calls = 0, other_widened = 0;
    bool trace_time_set = false;
    Clock::time_point next_trace;
    CorpusRegistration registration = nullptr;
    std::function<Clock::time_point()> clock;
};

State& state() {
    static State s;
    return s;
}

bool tracing() {
    // Evaluated once, so a later change of the variable has no effect. Any value starting with 0
    // counts as off.
    static const bool on = [] {
        const char* value = env("TRACE_ASPECT");
        return value != nullptr && value[0] != '\0' && value[0] != '0';
    }();
    return on;
}

// The host API of a registration that only collects: slot 15 keeps the first
// function registered for the projection set-up, slot 16 ignores units.
corvane::TranslatedFunction& captured() {
    static corvane::TranslatedFunction function = nullptr;
    return function;
}
void capture_function(corvane::CorpusRuntime&, uint32_t address, corvane::TranslatedFunction function, const char*) {
    if (address == kProjection && captured() == nullptr) captured() = function;
}
void ignore_unit(corvane::CorpusRuntime&, uint32_t, uint32_t, uint32_t, corvane::TranslatedFunction,
                 corvane::UnitEntry) {}

// Gets the original's host function without touching the real runtime: the registration runs with
// callbacks that keep one address and drop the rest. Null when no registration was set or it never
// names that address.
corvane::TranslatedFunction translated_projection() {
    static corvane::CorpusHostApi api{};
    api.version = corvane::kCorpusAbiVersion;
    api.register_function = capture_function;
    api.register_unit = ignore_unit;
    corvane::CorpusRuntime capture{};
    capture.api = &api;
    // Cleared first, since capture_function keeps only the first match and would otherwise hold on
    // to one from an earlier run.
    captured() = nullptr;
    if (state().registration != nullptr) state().registration(capture);
    return captured();
}

// Stands in for the game's projection set-up. It tells callers apart by the guest return address,
// changes at most the aspect argument, and always ends in the original. An argument that isn't the
// PSP's shape was chosen by the caller and is left alone.
void perspective(corvane::CorpusRuntime& runtime, corvane::AllegrexContext& ctx) {
    State& s = state();
    const bool race = ctx.gpr[corvane::reg::ra] == kRaceCameraReturn;
    ++(race ? s.race_calls : s.other_calls);
    // The race camera builds its own view; only the other callers are widened.
    if (!race && psp_shape(ctx.fpr[kAspectRegister]) && !psp_shape(s.view)) {
        ctx.fpr[kAspectRegister] = s.view;
        ++s.other_widened;
    }
    s.body(runtime, ctx);
}

bool positive_finite(float v) { return std::isfinite(v) && v > 0.0f; }

}  // namespace

// The margin absorbs rounding but still separates near shapes: 480/272 is about 1.7647 and 16:9
// about 1.7778, a difference of 0.013.
bool psp_shape(float aspect) { return std::fabs(aspect - kPspAspect) < 1e-4f; }

void set_corpus_registration(CorpusRegistration registration) { state().registration = registration; }
void set_clock(std::function<Clock::time_point()> clock) { state().clock = std::move(clock); }

void view_aspect_frame(corvane::Runtime& runtime, float aspect) {
    State& s = state();
    if (s.override_state == 2) return;
    if (s.override_state == 0) {
        // Nothing is replaced while the picture has the PSP's shape, and the state stays 0, so the
        // next flip asks again. Tracing installs the override anyway, to count the calls.
        if (psp_shape(aspect) && !tracing()) return;
        // The body has to be in place before the replacement is registered, because perspective
        // calls it without a check.
        s.body = runtime.has_function(kProjection) ? translated_projection() : nullptr;
        if (s.body == nullptr) {
            std::cout << "[aspect] FUN_08a31148 not found among the recompiled functions: the 3D view keeps the "
                         "PSP's shape\n";
            s.override_state = 2;
            return;
        }
        runtime.register_function(kProjection, perspective, "skelda::perspective");
        std::cout << "[aspect] FUN_08a31148 overridden: the 3D view takes the picture's shape\n";
        s.override_state = 1;
    }
    s.view = psp_shape(aspect) ? kPspAspect : aspect;
    corvane::GuestMemory& memory = runtime.memory;
    if (psp_shape(aspect)) {
        if (s.widened) {
            // Back at the PSP's shape, the scaled float is written once with the PSP's ratio;
            // later flips leave the word to the game.
            const float base = std::bit_cast<float>(memory.load32(kBaseFloat));
            memory.store32(kScaledFloat, std::bit_cast<uint32_t>(base * kPspAspect));
            s.widened = false;
        }
    } else {
        // Computed from the base and not from the scaled float, so repeating it each flip doesn't
        // compound: base 2 and aspect 2 store 4 every time.
        const float base = std::bit_cast<float>(memory.load32(kBaseFloat));
        // A base that is zero, negative, infinite or NaN leaves the scaled float as it was.
        if (positive_finite(base)) {
            memory.store32(kScaledFloat, std::bit_cast<uint32_t>(base * aspect));
            s.widened = true;
        }
    }
    if (tracing()) {
        const Clock::time_point now = s.clock ? s.clock() : Clock::now();
        if (!s.trace_time_set) {
            s.next_trace = now;
            s.trace_time_set = true;
        }
        if (now >= s.next_trace) {
            // Counted from now and not from the previous due time, so a long pause brings one line
            // and no burst.
            s.next_trace = now + std::chrono::seconds(1);
            std::cout << "[aspect] calls: race camera " << s.race_calls << " (" << s.race_widened << " widened), other "
                      << s.other_calls << " (" << s.other_widened << " widened); view aspect " << s.view << "\n";
        }
    }
}

}  // namespace halvard::aspect
