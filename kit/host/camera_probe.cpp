/*
 * Runs the per-frame memory probes that settings turn on: writing fixed floats, finding and
 * overwriting words that hold a given value, and finding 16-bit fields that move by a given step.
 * camera_frame is the entry point; it runs the pokes first and then, if the camera source delivers
 * a valid record, the searches that depend on camera movement. Each probe reads its settings on
 * first use and keeps them, with its results, in a function-local static, so later changes to
 * those settings have no effect.
 */
#include "kit/host/camera_probe.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "kit/hle/hle_helpers.h"
#include "kit/host/camera_finder.h"
#include "kit/settings/env.h"
#include "runtime/guest_memory.h"
#include "runtime/runtime.h"

namespace halvard::probe {

namespace {

constexpr uint32_t kRamBase = 0x08000000;
// Counted in calls of a probe, not in time; a full pass over RAM is too slow to repeat every
// frame.
constexpr uint64_t kScanEvery = 900;

// Holds the source in a function-local static, so it exists before its first use whatever the
// order of static initialisation. It starts out empty, and camera_frame checks for that.
CameraSource& camera_source() {
    static CameraSource source;
    return source;
}

// Treats a setting that is present but empty as not set.
const char* nonempty(const char* name) {
    const char* value = env(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

std::string hex(uint32_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

// All of guest RAM as one host run, or nothing.
const uint8_t* ram(const corvane::GuestMemory& memory) { return memory.raw_pointer(kRamBase, memory.size()); }

// The guest stores a probe makes: only where the whole word lies in guest memory.
void store32(corvane::GuestMemory& memory, uint32_t address, uint32_t value) {
    if (memory.contains(address, 4)) memory.store32(address, value);
}

// State of the float search. read marks that the settings were looked up; places holds the
// addresses from the latest scan and is reused on each frame until the next one.
struct FloatFinder {
    bool read = false;
    std::optional<float> value, poke;
    uint64_t calls = 0, scans = 0;
    std::vector<uint32_t> places;
};

// The same for whole numbers. With wide set, the scan goes in 2-byte steps and compares 16-bit
// values.
struct IntFinder {
    bool read = false;
    std::optional<int32_t> value, poke;
    bool wide = false;
    uint64_t calls = 0, scans = 0;
    std::vector<uint32_t> places;
};

// State of the step search, which goes through three stages: waiting for a snapshot, the first
// comparison, then thinning. Candidates pair an offset from kRamBase with the value last read
// there.
struct StepFinder {
    bool read = false;
    std::optional<int32_t> step;
    bool snapshot_taken = false;
    std::vector<uint8_t> snapshot;
    bool first_pass_done = false;
    std::vector<std::pair<uint32_t, int16_t>> candidates;
    uint64_t passes = 0;
};

void print_places(std::ostream& out, const std::vector<uint32_t>& places, size_t limit) {
    for (size_t i = 0; i < places.size() && i < limit; ++i) out << " " << hex(places[i]);
}

}  // namespace

void set_camera_source(CameraSource source) { camera_source() = std::move(source); }

// Reads a list of address:value pairs separated by commas. "0x8804000:1.5,0x8804010:2" gives two
// pokes; base 0 lets the address be hex or decimal. Parsing stops at the first malformed part and
// keeps the pairs before it, and a trailing comma is accepted.
std::vector<FloatPoke> parse_poke_floats(const std::string& text) {
    std::vector<FloatPoke> pokes;
    const char* p = text.c_str();
    while (*p != '\0') {
        char* end = nullptr;
        const unsigned long address = std::strtoul(p, &end, 0);
        if (end == p || *end != ':') break;
        p = end + 1;
        const float value = std::strtof(p, &end);
        if (end == p) break;
        pokes.push_back({static_cast<uint32_t>(address), value});
        p = end;
        if (*p == ',') ++p;
        else if (*p != '\0') break;
    }
    return pokes;
}

// Returns the guest addresses of all aligned words with exactly this bit pattern. Floats are
// therefore compared by bits, so a search for 0.0 does not find -0.0. The result is empty if RAM
// is not available as one run.
std::vector<uint32_t> find_words(const corvane::GuestMemory& memory, uint32_t word) {
    std::vector<uint32_t> found;
    const uint8_t* bytes = ram(memory);
    if (bytes == nullptr) return found;
    const uint32_t size = memory.size();
    for (uint32_t off = 0; off + 4 <= size; off += 4) {
        uint32_t v;
        std::memcpy(&v, bytes + off, 4);
        if (v == word) found.push_back(kRamBase + off);
    }
    return found;
}

void poke_floats(corvane::Runtime& runtime) {
    // Parsed and filtered once, with the runtime of the first call; the stores below rely on that
    // range check and do not repeat it.
    static const std::vector<FloatPoke> pokes = [&] {
        std::vector<FloatPoke> kept;
        const char* text = nonempty("POKE_FLOAT");
        if (text == nullptr) return kept;
        for (const FloatPoke& poke : parse_poke_floats(text)) {
            // A poke the guest could not store would end the run at the first frame: leave it out.
            if (!runtime.memory.contains(poke.address, 4)) {
                std::cout << "[poke] " << hex(poke.address) << " is outside guest memory; left out\n";
                continue;
            }
            std::cout << "[poke] " << hex(poke.address) << " <- " << poke.value << " every frame\n";
            kept.push_back(poke);
        }
        return kept;
    }();
    for (const FloatPoke& poke : pokes) runtime.memory.store32(poke.address, std::bit_cast<uint32_t>(poke.value));
}

// Decides which matches may be written. A single match is used as it is, but several need
// POKE_WHICH, because unrelated data can hold the same value. With three places, index 2 selects
// the last, while 3 is out of range and writes nothing. Messages go through log_once because this
// runs every frame.
std::vector<uint32_t> chosen_places(const std::vector<uint32_t>& places, const char* what) {
    if (places.size() <= 1) return places;
    const std::string variable = env_name("POKE_WHICH");
    const char* which = env("POKE_WHICH");
    const std::string n = std::to_string(places.size());
    if (which == nullptr || which[0] == '\0') {
        log_once(std::string("poke-which-") + what,
                 std::string("[poke] ") + what + " matches " + n + " places; set " + variable +
                     " to an index (0-based) to write one of them, or to 'all' to write every one, which will also "
                     "write whatever else holds that value");
        return {};
    }
    if (std::strcmp(which, "all") == 0) {
        log_once(std::string("poke-all-") + what, std::string("[poke] writing all ") + n + " places that match " +
                                                      what + "; anything else holding that value is being overwritten too");
        return places;
    }
    const unsigned long long index = std::strtoull(which, nullptr, 0);
    if (index < places.size()) return {places[index]};
    log_once(std::string("poke-range-") + what,
             std::string("[poke] ") + variable + "=" + which + " is past the " + n + " places that match " + what);
    return {};
}

// Scans for the bits of FIND_FLOAT and, if POKE_FOUND is set, writes that value to the chosen
// matches on each call, using the list from the latest scan.
void find_and_poke_copies(corvane::Runtime& runtime) {
    static FloatFinder f;
    if (!f.read) {
        f.read = true;
        if (const char* v = nonempty("FIND_FLOAT")) f.value = std::strtof(v, nullptr);
        if (const char* v = nonempty("POKE_FOUND")) f.poke = std::strtof(v, nullptr);
    }
    if (!f.value) return;
    // The counter starts at 0, so the very first call scans, and then every 900th after it.
    if (f.calls++ % kScanEvery == 0) {
        f.places = find_words(runtime.memory, std::bit_cast<uint32_t>(*f.value));
        std::ostringstream line;
        line << "[find-float] scan " << f.scans++ << ": " << *f.value << " appears at " << f.places.size() << " places";
        print_places(line, f.places, f.places.size());
        std::cout << line.str() << "\n";
    }
    if (f.poke && !f.places.empty())
        for (uint32_t place : chosen_places(f.places, "that float"))
            store32(runtime.memory, place, std::bit_cast<uint32_t>(*f.poke));
}

// Whole-number counterpart of find_and_poke_copies, with its own scan loop because it can also
// compare 16-bit halves.
void find_and_poke_int32(corvane::Runtime& runtime) {
    static IntFinder f;
    if (!f.read) {
        f.read = true;
        if (const char* v = nonempty("FIND_INT32")) f.value = static_cast<int32_t>(std::strtoll(v, nullptr, 0));
        if (const char* v = nonempty("POKE_INT32")) f.poke = static_cast<int32_t>(std::strtoll(v, nullptr, 0));
        // Being present is enough here, even with an empty value, unlike the two settings above.
        f.wide = env("FIND_INT16_WIDE") != nullptr;
    }
    if (!f.value) return;
    if (f.calls++ % kScanEvery == 0) {
        f.places.clear();
        if (const uint8_t* bytes = ram(runtime.memory)) {
            const uint32_t size = runtime.memory.size();
            const uint32_t step = f.wide ? 2 : 4;
            for (uint32_t off = 0; off + step <= size; off += step) {
                int32_t v;
                if (f.wide) {
                    int16_t h;
                    std::memcpy(&h, bytes + off, 2);
                    // Sign-extends the half, so the value sought must be signed as well: 0xFFFF is
                    // found as -1 and not as 65535.
                    v = h;
                } else {
                    std::memcpy(&v, bytes + off, 4);
                }
                if (v == *f.value) f.places.push_back(kRamBase + off);
            }
        }
        std::ostringstream line;
        line << "[find-int32] scan " << f.scans++ << ": " << *f.value << " at " << f.places.size() << " places";
        // Prints at most 24 addresses, as a small whole number can match a great many places; the
        // count still covers them all.
        print_places(line, f.places, 24);
        std::cout << line.str() << "\n";
    }
    if (f.poke && !f.places.empty()) {
        for (uint32_t place : chosen_places(f.places, "that whole number")) {
            if (f.wide) {
                // Stores only the low 16 bits, which leaves the neighbouring half of the word
                // untouched.
                if (runtime.memory.contains(place, 2))
                    runtime.memory.store16(place, static_cast<uint16_t>(*f.poke));
            } else {
                store32(runtime.memory, place, static_cast<uint32_t>(*f.poke));
            }
        }
    }
}

// Looks for 16-bit fields that move by exactly FIND_STEP, up or down, while the camera turns. The
// first turning frame is copied, the next one is compared with it to get the candidates, and each
// later call drops those that move by some other amount.
void find_step_field(corvane::Runtime& runtime, float yaw_change) {
    static StepFinder s;
    if (!s.read) {
        s.read = true;
        if (const char* v = nonempty("FIND_STEP")) s.step = static_cast<int32_t>(std::strtoll(v, nullptr, 0));
    }
    if (!s.step) return;
    const uint8_t* bytes = ram(runtime.memory);
    if (bytes == nullptr) return;
    const uint32_t size = runtime.memory.size();
    const bool turning = std::fabs(yaw_change) >= 1.5f;
    const int16_t step = static_cast<int16_t>(*s.step);
    auto half = [&](uint32_t off) {
        int16_t v;
        std::memcpy(&v, bytes + off, 2);
        return v;
    };
    auto moved = [&](int16_t now, int16_t before) {
        // The difference is cut to 16 bits so that a wrapping field still counts: from 32760 to
        // -32766 is -65526, which becomes 10.
        const int16_t d = static_cast<int16_t>(now - before);
        return d == step || d == static_cast<int16_t>(-step);
    };
    if (!s.snapshot_taken) {
        if (turning) {
            s.snapshot.assign(bytes, bytes + size);
            s.snapshot_taken = true;
        }
        return;
    }
    if (!s.first_pass_done) {
        // The snapshot is kept through still frames here, so the comparison waits for the next
        // turning frame however long that takes.
        if (!turning) return;
        for (uint32_t off = 0; off + 2 <= size && off + 2 <= s.snapshot.size(); off += 2) {
            int16_t before;
            std::memcpy(&before, s.snapshot.data() + off, 2);
            const int16_t now = half(off);
            if (moved(now, before)) s.candidates.emplace_back(off, now);
        }
        s.snapshot.clear();
        s.snapshot.shrink_to_fit();
        s.first_pass_done = true;
        ++s.passes;
        std::ostringstream line;
        line << "[find-step] " << s.candidates.size() << " fields moved by exactly " << *s.step;
        if (s.candidates.size() <= 24)
            for (const auto& [off, v] : s.candidates) line << " " << hex(kRamBase + off);
        std::cout << line.str() << "\n";
        return;
    }
    if (s.candidates.empty()) return;
    const size_t before = s.candidates.size();
    std::vector<std::pair<uint32_t, int16_t>> kept;
    for (const auto& [off, last] : s.candidates) {
        const int16_t now = half(off);
        // Standing still is allowed, since the camera may have stopped. Any other change removes
        // the field at once, with no misses forgiven, and this also applies on frames without a
        // turn.
        if (now == last || moved(now, last)) kept.emplace_back(off, now);
    }
    kept.shrink_to_fit();
    s.candidates = std::move(kept);
    if (s.candidates.size() != before) {
        ++s.passes;
        std::ostringstream line;
        line << "[find-step] " << s.candidates.size() << " left after " << s.passes << " turning frames";
        if (s.candidates.size() <= 24)
            for (const auto& [off, v] : s.candidates) line << " " << hex(kRamBase + off);
        std::cout << line.str() << "\n";
    }
}

// Runs all probes for one frame. The pokes come before the camera check, so they work without a
// camera source and the searches below see memory with the pokes applied.
void camera_frame(corvane::Runtime& runtime, uint32_t) {
    poke_floats(runtime);
    find_and_poke_int32(runtime);
    find_and_poke_copies(runtime);
    if (!camera_source()) return;
    const std::optional<CameraRecord> camera = camera_source()();
    // The searches compare memory with the camera's movement, so a frame without a valid record is
    // skipped for them.
    if (!camera || !camera->valid) return;
    find_step_field(runtime, camera->yaw_change);
    // Looked up once, on the first frame that gets this far.
    static const bool find = env("FIND_CAMERA") != nullptr;
    if (find) find_camera(runtime, *camera);
}

}  // namespace halvard::probe
