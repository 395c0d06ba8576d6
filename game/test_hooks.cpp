/*
 * Runs the test instruments that environment switches turn on: pinned random seeds, replayed frame
 * times, call traces, watches on guest memory and a shield refill. Installation binds the HLE
 * wrappers; the per-flip function then replaces guest functions through the runtime, prints what
 * is watched and refills the shield. The race clock file is parsed once and shared: its seeds go
 * to the srand replacement, its times to the timer wrapper, and the srand call from race setup is
 * what starts the time replay. State kept between flips holds the found player object and the last
 * printed texts, so unchanged lines are not repeated.
 */
#include "game/test_hooks.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "corpus/generated_abi.h"
#include "game/race_words.h"
#include "game/test_switch_texts.h"
#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "kit/settings/env.h"
#include "runtime/read_regular_file.h"
#include "runtime/runtime.h"
#include "runtime/vfpu_dot.h"

namespace halvard::test_hooks {

namespace {

namespace reg = corvane::reg;

constexpr uint32_t kSrand = 0x088E0558;
constexpr uint32_t kRand = 0x088E0568;
constexpr uint32_t kTeamPick = 0x0880E160;
constexpr uint32_t kRaceSetup = 0x08860150;
constexpr uint32_t kRandomState = 0x08AB1A6C;  // P; the state is the word at P + 88
constexpr uint32_t kGameClock = 0x08B17C18;    // Q; its clock is the float at Q + 68
constexpr uint32_t kFrameTimerReturn = 0x08804428;
constexpr uint32_t kShipType = 0x08AC259C;
constexpr uint32_t kShipObjectSize = 1164;  // the furthest field read is O + 1160
constexpr uint32_t kGrid = 0x08B71FF0;
constexpr uint32_t kGridStride = 448;
constexpr uint64_t kLargestClockFile = 1 << 20;

// Unset, empty and any text beginning with 0 count as off, so "0" and "01" are off while "1", "2"
// and "yes" are on.
bool switch_on(const char* name) {
    const char* value = env(name);
    return value != nullptr && value[0] != '\0' && value[0] != '0';
}

// The width 8 comes from the argument list, so 31 prints as 0x0000001F: ten characters and the
// terminator, within the buffer.
std::string hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", 8, value);
    return text;
}

std::string f3(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(value));
    return text;
}

uint64_t clock_now() { return kernel().now_us; }

struct RaceClock {
    bool active = false;
    std::string path;
    RaceClockFile file;
};

RaceClock& race_clock() {
    // Parsed at the first call and kept for the process, as the srand and timer replacements read
    // it by reference on later calls. An early return leaves a clock without seeds or times, so
    // callers need no separate error path.
    static RaceClock clock = [] {
        RaceClock c;
        const char* path = env("TEST_RACE_CLOCK");
        if (path == nullptr || path[0] == '\0') return c;
        c.path = path;
        // Only a regular file of a sane size, opened without waiting: a FIFO or a device would
        // block or never end.
        std::vector<uint8_t> bytes;
        corvane::RegularFileReader in;
        if (!in.open(path, kLargestClockFile) || !in.read_all(bytes)) {
            std::cout << "[skelda] " << env_name("TEST_RACE_CLOCK") << "=" << c.path << ": cannot read it ("
                      << in.why() << "); ignored\n";
            return c;
        }
        const std::string text(bytes.begin(), bytes.end());
        c.file = parse_race_clock(text);
        // A single frame time does not count: the first entry is only the reference the later ones
        // are measured from, so it takes two to give one answer.
        c.active = c.file.team_seed || c.file.race_seed || c.file.frame_times.size() >= 2;
        if (!c.active)
            std::cout << "[skelda] " << env_name("TEST_RACE_CLOCK") << "=" << c.path
                      << " holds no seed and no frame times; ignored\n";
        // VFPU_DOT is read at the first flip, so it is applied after this.
        corvane::AllegrexContext::vfpu_dot_mode() = 1;
        return c;
    }();
    return clock;
}

// `position` is the next entry to answer with and starts at 1, as entry 0 is the reference. `base`
// is the last answer given before the replay began. `last_answer` and `last_clock` are the latest
// answer and the kernel clock at that same call.
struct FrameTimer {
    corvane::HleHandler previous;
    bool replaying = false;
    size_t position = 1;
    uint64_t base = 0;
    uint64_t last_answer = 0;
    uint64_t last_clock = 0;
    bool ran_out_said = false;
};

FrameTimer& frame_timer() {
    static FrameTimer timer;
    return timer;
}

void wrap_frame_timer(corvane::Runtime& runtime, corvane::AllegrexContext& ctx) {
    FrameTimer& t = frame_timer();
    // The return address picks out one call site. Other callers go to the previous handler, so
    // they neither see replayed times nor use up entries.
    if (ctx.gpr[reg::ra] != kFrameTimerReturn) {
        t.previous(runtime, ctx);
        return;
    }
    const uint64_t now = clock_now();
    const std::vector<uint64_t>& frames = race_clock().file.frame_times;
    uint64_t answer = now;
    if (t.replaying) {
        if (t.position < frames.size()) {
            // Only the distance from entry 0 is replayed, moved onto `base`: with entries 1000,
            // 17683 and 34366 and a base of 500000, the answers are 516683 and 533366.
            answer = frames[t.position] + t.base - frames[0];
            ++t.position;
        } else {
            if (!t.ran_out_said) {
                t.ran_out_said = true;
                std::cout << "[skelda] frame times: the replay ran out at t=" << now << "; the port's own from here\n";
            }
            // On from the last replayed answer by the clock's advance, without a jump.
            answer = now + t.last_answer - t.last_clock;
        }
    }
    // Recorded outside a replay too, so race setup finds a current answer to use as its base. When
    // the entries run out, an answer of 533366 given at clock 540000 is followed by 549366 at
    // clock 556000.
    t.last_answer = answer;
    t.last_clock = now;
    kernel().finish64(ctx, answer);
}

void trace_call(const corvane::HleHandler& body, const std::string& label, corvane::Runtime& runtime,
                corvane::AllegrexContext& ctx) {
    // Arguments and clock are taken before the call, since the handler may overwrite the registers
    // and let time pass; v0 is read after it, as it holds the result.
    const uint32_t a[4] = {ctx.gpr[reg::a0], ctx.gpr[reg::a0 + 1], ctx.gpr[reg::a0 + 2], ctx.gpr[reg::a0 + 3]};
    const uint64_t clock = clock_now();
    body(runtime, ctx);
    std::ostringstream line;
    line << std::hex << "[call] " << label << " a0=" << a[0] << " a1=" << a[1] << " a2=" << a[2] << " a3=" << a[3]
         << " v0=" << ctx.gpr[reg::v0] << std::dec << " t=" << clock << "\n";
    std::cout << line.str();
}

// The pinned srand and counting rand stand in for the game's own functions and reach
// guest memory as translated code does, through the corpus runtime's view.
void pinned_srand(corvane::CorpusRuntime& runtime, corvane::AllegrexContext& ctx) {
    const RaceClock& clock = race_clock();
    uint32_t seed = ctx.gpr[reg::a0];
    const uint32_t caller = ctx.gpr[reg::ra];
    // The return address tells the two pinned calls apart. A call from elsewhere, or a seed the
    // file does not give, leaves the pin empty and the game's own seed in use.
    const std::optional<uint32_t>& pin = caller == kTeamPick    ? clock.file.team_seed
                                         : caller == kRaceSetup ? clock.file.race_seed
                                                                : std::optional<uint32_t>{};
    if (pin) {
        std::cout << "[skelda] srand from " << hex8(caller) << " t=" << clock_now() << " seed " << hex8(seed)
                  << " pinned to " << hex8(*pin) << "\n";
        seed = *pin;
    }
    if (caller == kRaceSetup && clock.file.frame_times.size() >= 2) {
        FrameTimer& t = frame_timer();
        // Each race setup starts the replay again at entry 1. Taking the last answer as the base
        // lets the game's time go on from where it stood instead of jumping back, for a second
        // race in the same run as well.
        t.replaying = true;
        t.position = 1;
        t.base = t.last_answer;
        t.ran_out_said = false;
        std::cout << "[skelda] frame times replayed from here: " << clock.file.frame_times.size() - 1 << " answers\n";
    }
    const uint32_t state = corvane::gen::load32(runtime.view, kRandomState);
    // This body runs in place of the guest function, so it has to leave the registers and memory
    // itself: the state pointer in a1, the seed at state + 88, and pc set to ra so that the guest
    // goes on at its caller.
    ctx.gpr[reg::a0 + 1] = state;
    corvane::gen::store32(runtime.view, state + 88, seed);
    ctx.pc = ctx.gpr[reg::ra];
}

struct RandCallers {
    std::vector<std::pair<uint32_t, uint64_t>> list;
};
RandCallers& rand_callers() {
    static RandCallers callers;
    return callers;
}

void counting_rand(corvane::CorpusRuntime& runtime, corvane::AllegrexContext& ctx) {
    auto& list = rand_callers().list;
    const uint32_t caller = ctx.gpr[reg::ra];
    // Calls in a row from one place share an entry, which keeps their order: callers A, A, B, A
    // become A*2, B*1, A*1.
    if (!list.empty() && list.back().first == caller) ++list.back().second;
    else list.emplace_back(caller, 1);
    const uint32_t state_at = corvane::gen::load32(runtime.view, kRandomState);
    const uint32_t s = corvane::gen::load32(runtime.view, state_at + 88);
    // One step of a linear congruential generator, modulo 2^32 through unsigned overflow. The full
    // word is stored as the next state and only the returned value loses its top bit: state 2
    // gives 2207042835 in memory and 59559187 in v0.
    const uint32_t product = s * 1103515245u;
    const uint32_t next = product + 12345u;
    ctx.gpr[reg::a0] = state_at;
    ctx.gpr[reg::a0 + 2] = s;
    corvane::gen::store32(runtime.view, state_at + 88, next);
    ctx.gpr[reg::a0 + 1] = next;
    ctx.gpr[reg::v0] = next & 0x7FFFFFFF;
    // lo takes the product before 12345 is added, as a multiply instruction would leave it.
    ctx.lo = product;
    ctx.pc = ctx.gpr[reg::ra];
}

// The switches as read at the first flip, with what must last between flips: which guest functions
// are already replaced, the cached player object (0 for none), the flip of the last search and the
// texts last printed.
struct Watches {
    bool read = false;
    bool trace_rand = false, watch_ship = false, watch_grid = false, no_damage = false;
    const char* watch_rand = nullptr;
    std::vector<uint32_t> words;
    bool srand_pinned = false, rand_counted = false;
    bool rand_printed = false;
    uint32_t last_rand = 0;
    uint32_t player = 0;
    uint64_t last_search = 0;
    std::string ship_text;
    std::string grid_text[8];
};

Watches& watches() {
    static Watches w;
    return w;
}

// A word of the game's objects, only where the whole field lies in user RAM.
bool field(const corvane::GuestMemory& memory, uint32_t base, uint32_t offset, uint32_t& out) {
    // The end is summed in 64 bits because 32 would wrap: base 0xFFFFFFF0 plus offset 60 would
    // come out as 0x2C. On false, `out` keeps its old value, so callers preset it or test the
    // result.
    if (!race::user_ram_range(base, offset + 4) || uint64_t{base} + offset + 4 > race::kUserRamEnd) return false;
    out = memory.load32(base + offset);
    return true;
}

float as_float(uint32_t word) { return std::bit_cast<float>(word); }

bool player_object(const corvane::GuestMemory& memory, uint32_t o) {
    // The check of o + 1160 comes before the plain byte load at o + 204, so the range is already
    // known to reach past that byte. The slot must be below 8 because it later selects one of the
    // eight grid entries.
    uint32_t type = 0, lives = 0, slot = 0;
    return field(memory, o, 60, type) && type == kShipType && field(memory, o, 1160, lives) && lives <= 1 &&
           memory.load8(o + 204) == 0 && field(memory, o, 1152, slot) && slot < 8;
}

// The race grid's slot k: its words all lie at fixed addresses inside RAM.
std::string grid_text(const corvane::GuestMemory& memory, uint32_t k, bool with_kmh, float shield, bool with_shield) {
    // Slot 7 starts at 0x08B71FF0 + 7 * 448 = 0x08B72C30. Callers must keep k below 8, since these
    // loads go through no range check here.
    const uint32_t g = kGrid + kGridStride * k;
    auto f = [&](uint32_t offset) { return as_float(memory.load32(g + offset)); };
    const float vx = f(0), vy = f(4), vz = f(8);
    std::string text = "clock=" + f3(f(60)) + " pos=" + f3(f(32)) + "," + f3(f(36)) + "," + f3(f(40)) +
                       " vel=" + f3(vx) + "," + f3(vy) + "," + f3(vz);
    // The speed is the length of the velocity times 3.6, so a velocity of 30, 40, 0 prints
    // kmh=180.000.
    if (with_kmh) text += " kmh=" + f3(std::sqrt(vx * vx + vy * vy + vz * vz) * 3.6f);
    text += " dist=" + f3(f(56)) + " lap=" + std::to_string(memory.load32(g + 48));
    if (with_shield) text += " shield=" + f3(shield);
    return text;
}

}  // namespace

bool install(HleRegistrar& registrar) {
    RaceClock& clock = race_clock();
    const RaceClockFile& file = clock.file;
    if (clock.active) {
        std::cout << "[skelda] TEST SWITCH: race clock (" << env_name("TEST_RACE_CLOCK") << "=" << clock.path
                  << ": the AI team pick's seed " << (file.team_seed ? hex8(*file.team_seed) : "-")
                  << ", the race's seed " << (file.race_seed ? hex8(*file.race_seed) : "-") << ", "
                  << (file.frame_times.empty() ? 0 : file.frame_times.size() - 1)
                  << " frame times; a scorecard instrument, never for play)\n";
    }
    constexpr uint32_t kSystemTimeWide = 0x82BC5777;
    if (file.frame_times.size() >= 2) {
        // Wrapped before the call traces are set up, so a trace of this function shows the
        // replayed answer. With no handler bound, nothing is wrapped, as calls from other sites
        // would have nowhere to go.
        corvane::HleHandler previous = registrar.bound_function("ThreadManForUser", kSystemTimeWide);
        if (previous) {
            frame_timer().previous = std::move(previous);
            registrar.bind("ThreadManForUser", kSystemTimeWide, wrap_frame_timer);
        }
    }
    if (switch_on("TEST_NO_DAMAGE"))
        std::cout << "[skelda] TEST SWITCH: no damage (" << env_name("TEST_NO_DAMAGE")
                  << "=1: the player's shield is refilled every flip; a sweep instrument, never for play)\n";
    if (const char* traces = env("TRACE_CALLS"); traces != nullptr && traces[0] != '\0') {
        for (const TracedCall& call : parse_trace_calls(traces)) {
            // Takes the handler bound at this point, wrappers from above included, and moves it
            // into the new one, which then owns the body it calls.
            corvane::HleHandler body = registrar.bound_function(call.module, call.nid);
            if (!body) {
                std::cout << "[skelda] TRACE_CALLS: nothing bound for " << call.item << "\n";
                continue;
            }
            registrar.bind(call.module, call.nid,
                           [body = std::move(body), label = call.label](corvane::Runtime& runtime,
                                                                        corvane::AllegrexContext& ctx) {
                               trace_call(body, label, runtime, ctx);
                           });
        }
    }
    const bool unlock_switch = switch_on("TEST_UNLOCK_ALL");
    // The file's value wins over the switch when it gives one: unlocked 0 in the file with the
    // switch on returns false, and the line below reports the difference.
    const bool unlock = file.unlocked.value_or(unlock_switch);
    if (file.unlocked && *file.unlocked != unlock_switch)
        std::cout << "[skelda] " << env_name("TEST_RACE_CLOCK") << ": unlocked " << (unlock ? 1 : 0)
                  << " (the reference's route), so sceKernelGetGPI returns " << (unlock ? 1 : 0) << "\n";
    if (unlock)
        std::cout << "[skelda] TEST SWITCH: unlock all (" << env_name("TEST_UNLOCK_ALL")
                  << "=1: sceKernelGetGPI returns 1, which the frontend's lock checks read as everything unlocked; a "
                     "sweep instrument, never for play)\n";
    return unlock;
}

void flip(corvane::Runtime& runtime, uint64_t n) {
    Watches& w = watches();
    const corvane::GuestMemory& memory = runtime.memory;
    if (!w.read) {
        w.read = true;
        w.trace_rand = switch_on("TRACE_RAND");
        w.watch_ship = switch_on("WATCH_SHIP");
        w.watch_grid = switch_on("WATCH_GRID");
        w.no_damage = switch_on("TEST_NO_DAMAGE");
        if (switch_on("WATCH_RAND")) w.watch_rand = env("WATCH_RAND");
        if (const char* words = env("WATCH_WORDS"); words != nullptr) {
            for (uint32_t address : parse_watch_words(words)) {
                // A word the guest cannot read would end the run at every flip: leave it out.
                if (memory.contains(address, 4)) w.words.push_back(address);
                else std::cout << "[skelda] " << env_name("WATCH_WORDS") << ": " << hex8(address)
                               << " is outside guest memory; left out\n";
            }
        }
        if (const char* dot = env("VFPU_DOT"); dot != nullptr && dot[0] != '\0') corvane::set_vfpu_dot_mode_from(dot);
    }
    // Installation gets only the registrar, so guest functions are replaced here, where a runtime
    // is at hand; the flag keeps it to one registration.
    if (race_clock().active && !w.srand_pinned) {
        w.srand_pinned = true;
        runtime.register_function(kSrand, pinned_srand, "skelda_test_srand");
    }
    if (w.trace_rand) {
        if (!w.rand_counted) {
            w.rand_counted = true;
            runtime.register_function(kRand, counting_rand, "skelda_trace_rand");
        }
        // Holds the calls made since the previous flip and is emptied once printed, so counts do
        // not carry over; a flip without calls prints nothing.
        auto& list = rand_callers().list;
        if (!list.empty()) {
            std::ostringstream line;
            line << "[skelda] rand calls frame " << n << ":";
            for (const auto& [caller, count] : list) line << " " << hex8(caller) << "*" << count;
            std::cout << line.str() << "\n";
            list.clear();
        }
    }
    if (!w.words.empty()) {
        std::ostringstream line;
        line << "[skelda] words frame " << n << " t=" << clock_now() << ":";
        for (uint32_t address : w.words) line << " " << hex8(memory.load32(address));
        std::cout << line.str() << "\n";
    }
    if (w.watch_rand != nullptr) {
        uint32_t state = 0;
        const uint32_t p = memory.load32(kRandomState);
        if (field(memory, p, 88, state)) {
            // The value "2" prints at each flip; other values that count as on print the first
            // state read and then only changes.
            const bool every = std::string(w.watch_rand) == "2";
            if (!w.rand_printed || state != w.last_rand || every) {
                w.rand_printed = true;
                w.last_rand = state;
                uint32_t clock_bits = 0;
                const uint32_t q = memory.load32(kGameClock);
                if (!field(memory, q, 68, clock_bits)) clock_bits = 0;
                std::cout << "[skelda] rand frame " << n << " t=" << clock_now() << " state=" << hex8(state)
                          << " clock=" << f3(as_float(clock_bits)) << " (" << hex8(clock_bits) << ")\n";
            }
        }
    }
    // What follows needs the player object or the grid, so without these switches the search
    // through memory is not reached.
    if (!w.watch_ship && !w.no_damage && !w.watch_grid) return;

    // The game may have reused the memory since the last flip, so the type word is checked again
    // before the cached address is relied on.
    if (w.player != 0) {
        uint32_t type = 0;
        if (!field(memory, w.player, 60, type) || type != kShipType) w.player = 0;
    }
    // The search walks user RAM word by word, so it runs at most once in 30 flips: with no player
    // found, at flips 30, 60 and 90. A player lost at flip 200 after a last search at 90 is looked
    // for at once.
    if (w.player == 0 && n >= w.last_search + 30) {
        w.last_search = n;
        // Only objects that fit wholly below the end of user RAM are looked at.
        for (uint32_t o = race::kUserRamStart; uint64_t{o} + kShipObjectSize <= race::kUserRamEnd; o += 4) {
            // The single type word is compared first, so the fuller check runs only on addresses
            // that match it.
            if (memory.load32(o + 60) != kShipType || !player_object(memory, o)) continue;
            w.player = o;
            std::cout << "[skelda] ship frame " << n << " player object " << hex8(o) << " index "
                      << memory.load32(o + 1152) << "\n";
            break;
        }
    }
    const uint32_t o = w.player;
    uint32_t slot = 0;
    const bool known = o != 0 && field(memory, o, 1152, slot);
    // The slot is tested again because the check of the cached object covers only its type word,
    // and the slot may have changed since the search.
    if (w.watch_ship && known && slot < 8) {
        uint32_t shield = 0;
        field(memory, o, 248, shield);
        const std::string text = grid_text(memory, slot, true, as_float(shield), true);
        if (text != w.ship_text) {
            w.ship_text = text;
            std::cout << "[skelda] ship frame " << n << " t=" << clock_now() << " " << text << "\n";
        }
    }
    if (w.watch_grid) {
        if (o != 0) {
            for (uint32_t k = 0; k < 8; ++k) {
                const std::string text = grid_text(memory, k, false, 0, false);
                if (text != w.grid_text[k]) {
                    w.grid_text[k] = text;
                    std::cout << "[skelda] grid frame " << n << " k=" << k << " " << text << "\n";
                }
            }
        } else {
            // Forgetting the old texts makes all eight slots print again once a player object is
            // found.
            for (std::string& text : w.grid_text) text.clear();
        }
    }
    if (w.no_damage && o != 0) {
        uint32_t s = 0, t = 0, full = 0;
        // Follows two pointers, o + 200 to s and s + 116 to t, then reads the full shield at t +
        // 132. Each step is range-checked, so a pointer not yet set ends the chain without a stray
        // read.
        if (field(memory, o, 200, s) && field(memory, s, 116, t) && field(memory, t, 132, full)) {
            const float v = as_float(full);
            // Comes after the ship line, which therefore shows the shield before the refill. The
            // value is copied as raw bits, and only when finite and above 0; 252 bytes from o
            // cover the word written at o + 248.
            if (std::isfinite(v) && v > 0 && race::user_ram_range(o, 252))
                runtime.memory.store32(o + 248, full);
        }
    }
}

}  // namespace halvard::test_hooks
