/*
 * Finds the stretches in which the game is reading the disc without making sound, and reports how
 * much time running them fast has saved. Disc reads and audio blocks leave timestamps in the
 * detector, and the regular update weighs them against the guards to start, keep up or end a
 * stretch. Audible sound ends one at once, without waiting for the next update. Timestamps are in
 * game time, while savings compare game time with the real clock. One process-wide instance serves
 * the free functions at the end.
 */
#include "kit/io/fast_loading.h"

#include <cstdio>
#include <utility>

#include "kit/kernel/kernel.h"
#include "kit/settings/env.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/settings.h"

namespace halvard::fast_loading {

namespace {

// Both windows are microseconds of game time: a stretch outlives the last read by up to half a
// second, and sound must have been gone for a quarter.
constexpr uint64_t read_window_us = 500'000;
constexpr uint64_t quiet_window_us = 250'000;

void print_stdout(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

const char* reason_name(Reason reason) {
    switch (reason) {
    case Reason::None: return "none";
    case Reason::Off: return "off";
    case Reason::ReadsStopped: return "reads stopped";
    case Reason::Sound: return "sound";
    case Reason::ButtonHeld: return "button held";
    case Reason::Movie: return "movie";
    case Reason::AdHoc: return "ad hoc";
    case Reason::Menu: return "menu";
    case Reason::Profile: return "the game's profile";
    }
    return "?";
}

void Detector::disc_read(uint64_t now) {
    saw_disc_read = true;
    last_disc_read_us = now;
}

// Returns whether the block may be dropped: true only for a silent block during a stretch. An
// audible block ends the stretch and is kept, so the sound that ends it is heard.
bool Detector::audio(uint64_t now, int level) {
    if (level <= 0)
        return active;
    saw_audio = true;
    last_audio_us = now;
    if (active) {
        active = false;
        reason = Reason::Sound;
    }
    return false;
}

// The order of the guards decides which reason is reported when several apply: a held button
// during a movie gives Movie.
bool Detector::update(uint64_t now, const Guards& guards) {
    auto refuse = [this](Reason why) {
        active = false;
        reason = why;
        return false;
    };
    if (!guards.enabled)
        return refuse(Reason::Off);
    if (guards.ad_hoc)
        return refuse(Reason::AdHoc);
    if (guards.movie)
        return refuse(Reason::Movie);
    if (guards.menu)
        return refuse(Reason::Menu);
    if (guards.profile_blocks)
        return refuse(Reason::Profile);
    if (guards.buttons_held)
        return refuse(Reason::ButtonHeld);
    // With the last read at 1,000,000, an update at 1,500,000 still counts and one at 1,500,001
    // does not. The differences are unsigned, so now must not be earlier than a stored time.
    if (saw_disc_read && now - last_disc_read_us <= read_window_us) {
        // Sound exactly 250,000 us old no longer blocks, as the comparison is strict. Without
        // saw_audio, a game that has made no sound yet would be measured against a time that was
        // never set.
        if (saw_audio && now - last_audio_us < quiet_window_us)
            return refuse(Reason::Sound);
        active = true;
        reason = Reason::None;
        return true;
    }
    return refuse(Reason::ReadsStopped);
}

FastLoading::FastLoading(Sources s) : sources(std::move(s)) {
    if (!sources.output)
        sources.output = print_stdout;
}

void FastLoading::note_disc_read() { detector.disc_read(sources.virtual_now()); }

bool FastLoading::note_audio(int peak) {
    const bool was = detector.active;
    const bool drop = detector.audio(sources.virtual_now(), peak);
    // The detector has set its reason by now, so the report names the sound that ended the
    // stretch.
    if (was && !detector.active)
        report_stretch();
    return drop;
}

void FastLoading::update() {
    Guards guards;
    if (sources.settings_allow()) {
        // Asked once, the first time the settings allow fast loading, then kept; a later change of
        // the answer has no effect.
        if (!no_render)
            no_render = sources.no_render();
        guards.enabled = !*no_render;
    }
    guards.buttons_held = buttons_held;
    guards.movie = sources.movie();
    guards.ad_hoc = sources.ad_hoc();
    guards.menu = sources.menu();
    guards.profile_blocks = sources.profile_blocks();

    const bool was = detector.active;
    const uint64_t now = sources.virtual_now();
    detector.update(now, guards);
    // Only the change to active sets the start times, so updates during a stretch do not shorten
    // it.
    if (!was && detector.active) {
        stretch_real_start = sources.real_now();
        stretch_virtual_start = now;
    } else if (was && !detector.active) {
        report_stretch();
    }
}

void FastLoading::report_stretch() {
    const double real = std::chrono::duration<double, std::milli>(sources.real_now() - stretch_real_start).count();
    const double game = static_cast<double>(sources.virtual_now() - stretch_virtual_start) / 1000.0;
    // 3000 ms of game time in 1000 ms real saves 2000 ms; a stretch that ran slower than real time
    // counts as 0, so the total never falls.
    const double saved = game > real ? game - real : 0.0;
    total_saved_ms += saved;
    char line[256];
    std::snprintf(line, sizeof line, "[load] fast %.0f ms of game time in %.0f ms real, %.0f ms saved (%s; %.1f s saved so far)\n",
                  game, real, saved, reason_name(detector.reason), total_saved_ms / 1000.0);
    sources.output(line);
}

namespace {

// A question nobody has filled in is answered no, so it blocks nothing.
bool ask(bool (*question)()) { return question != nullptr && question(); }

FastLoading& process_detector() {
    static FastLoading detector(Sources{
        .virtual_now = [] { return kernel().now_us; },
        .real_now = [] { return Clock::now(); },
        .settings_allow =
            [] {
                const settings::Settings& s = settings::current();
                return s.fast_loading && !s.unthrottled;
            },
        .no_render = [] { return env_set("NO_RENDER"); },
        .movie = [] { return ask(questions().movie); },
        .ad_hoc = [] { return ask(questions().ad_hoc); },
        .menu = [] { return ask(questions().menu); },
        .profile_blocks =
            [] {
                const AllowFastLoading allow = game().allow_fast_loading;
                // A profile without this function does not block; one that has it is asked at
                // every update.
                return allow != nullptr && !allow();
            },
        .output = {},
    });
    return detector;
}

}  // namespace

// The table is read anew at each update, so entries may be filled in after the detector exists.
Questions& questions() {
    static Questions table;
    return table;
}

void note_disc_read() { process_detector().note_disc_read(); }

bool note_audio(int peak) { return process_detector().note_audio(peak); }

void note_buttons(bool held) { process_detector().note_buttons(held); }

void update() { process_detector().update(); }

bool active() { return process_detector().active(); }

}  // namespace halvard::fast_loading
