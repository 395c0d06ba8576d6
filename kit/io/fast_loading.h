#pragma once
// Fast loading: once per vblank, decides whether the game is in a stretch that may run faster
// than real time (the disc is being read, nothing audible plays, no guard stands against it).
// While it is, the kernel lets virtual time run up to sixteen times faster than real time, the
// audio output drops silent blocks and the shell is told that it fast-forwards. The end of a
// stretch prints one "[load] fast" line with the real time it saved.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace halvard::fast_loading {

enum class Reason : uint32_t {
    None = 0,          // fast loading is active
    Off = 1,           // switched off by the settings or by the absence of rendering
    ReadsStopped = 2,  // no disc read in the last 500 ms
    Sound = 3,         // something audible played in the last 250 ms
    ButtonHeld = 4,
    Movie = 5,
    AdHoc = 6,
    Menu = 7,
    Profile = 8,  // the game profile's hook refuses
};

// The reason's text; "?" for a value above 8.
const char* reason_name(Reason reason);

struct Guards {
    bool enabled = false;
    bool buttons_held = false;
    bool movie = false;
    bool ad_hoc = false;
    bool menu = false;
    bool profile_blocks = false;
};

// The rule table over virtual time in microseconds.
struct Detector {
    bool saw_disc_read = false;
    uint64_t last_disc_read_us = 0;
    bool saw_audio = false;
    uint64_t last_audio_us = 0;
    bool active = false;
    Reason reason = Reason::ReadsStopped;

    void disc_read(uint64_t now);
    // True when fast loading is active and the block was silent (the caller drops it).
    bool audio(uint64_t now, int level);
    // The first rule that applies decides; answers the new `active`.
    bool update(uint64_t now, const Guards& guards);
};

using Clock = std::chrono::steady_clock;

// Where the stretches' inputs come from; the process's detector reads the kernel, the
// settings, the environment, the movie, ad hoc and menu state and the game profile.
struct Sources {
    std::function<uint64_t()> virtual_now;
    std::function<Clock::time_point()> real_now;
    std::function<bool()> settings_allow;  // fast_loading on and unthrottled off
    std::function<bool()> no_render;       // asked once, the first time the settings allow
    std::function<bool()> movie;
    std::function<bool()> ad_hoc;
    std::function<bool()> menu;
    std::function<bool()> profile_blocks;
    std::function<void(const std::string& line)> output;
};

// The detector with its feeds and the stretch reports. The process has one; tests make
// their own over sources of their choosing.
class FastLoading {
public:
    explicit FastLoading(Sources sources);

    void note_disc_read();
    bool note_audio(int peak);
    void note_buttons(bool held) { buttons_held = held; }
    void update();
    bool active() const { return detector.active; }
    const Detector& state() const { return detector; }
    double saved_ms() const { return total_saved_ms; }

private:
    void report_stretch();

    Sources sources;
    Detector detector;
    bool buttons_held = false;
    std::optional<bool> no_render;
    Clock::time_point stretch_real_start{};
    uint64_t stretch_virtual_start = 0;
    double total_saved_ms = 0;
};

// What the process's detector asks of the floors above it: whether a movie plays, ad hoc
// play is on and the menu is open over the game. Each is filled by its owner when it is
// installed; an empty one answers false.
struct Questions {
    bool (*movie)() = nullptr;
    bool (*ad_hoc)() = nullptr;
    bool (*menu)() = nullptr;
};
Questions& questions();

// The feeds and questions of the process's detector.
// One read of a file on the disc image.
void note_disc_read();
// One audio block's peak after volume; true when the block is to be dropped.
bool note_audio(int peak);
// On every pad sample: whether any button is held.
void note_buttons(bool held);
// One step, once per vblank.
void update();
// Whether loading may now run faster than real time.
bool active();

}  // namespace halvard::fast_loading
