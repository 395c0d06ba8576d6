/*
 * Searches guest RAM, one camera frame at a time, for words that equal entries of the view matrix
 * or that change in step with yaw or pitch. find_camera passes the RAM to find_basis, then to
 * track once for yaw and once for pitch; their state lives in one static Finder, so results build
 * up across calls. A tracker takes a snapshot, seeds candidates from the next frame, thins them on
 * later ones, and starts again when none are left. Survivors are printed and may get a write
 * watch; the trackers' also go to a report when FIND_CAMERA_OUT names a file.
 */
#include "kit/host/camera_finder.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/host/camera_probe.h"
#include "kit/settings/env.h"
#include "runtime/guest_memory.h"
#include "runtime/replace_file.h"
#include "runtime/runtime.h"

namespace halvard::probe {

namespace {

constexpr uint32_t kRamBase = 0x08000000;
// Most candidates one kind may add in a single seed; reaching it discards that kind for the
// attempt.
constexpr size_t kKindLimit = 400000;
// Above this many survivors after more than three moving frames, the attempt is given up.
constexpr size_t kStandingLimit = 20000;
constexpr int kAttemptLimit = 200;

enum Kind : uint8_t { kFloat = 0, kInt32 = 1, kInt16 = 2 };
enum Flag : uint8_t { kAngle = 0, kRate = 1 };
const char* kind_name(uint8_t kind) { return kind == kFloat ? "float" : kind == kInt32 ? "int32" : "int16"; }
const char* flag_name(uint8_t flag) { return flag == kAngle ? "angle" : "rate"; }

std::string hex(uint32_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

// A word of RAM as a number of its kind; floats that are not finite read as 0.
double read_value(const uint8_t* ram, uint32_t offset, uint8_t kind) {
    if (kind == kInt16) {
        int16_t v;
        std::memcpy(&v, ram + offset, 2);
        return v;
    }
    uint32_t w;
    std::memcpy(&w, ram + offset, 4);
    if (kind == kInt32) return static_cast<int32_t>(w);
    const float f = std::bit_cast<float>(w);
    return std::isfinite(f) ? f : 0.0;
}

// One reading of one RAM word. The offset counts from kRamBase, factor is the word's change
// (angle) or value (rate) per degree, and last is what it held when last read. The same offset can
// appear more than once, under different kinds or flags.
struct Candidate {
    uint32_t offset;
    uint8_t kind;
    uint8_t flag;
    double factor;
    double last;
    uint8_t misses;
};

// Search state for one axis. While started is false the tracker is waiting for, or holding, a
// snapshot; once it is true the candidates are being thinned. The cooldown counts calls to track.
// A new attempt leaves watching set, so a tracker requests at most one write watch in a run.
struct Tracker {
    explicit Tracker(const char* tracker_name) : name(tracker_name) {}
    const char* name;
    bool started = false;
    bool snapshot_held = false;
    float snapshot_movement = 0;
    int cooldown = 0;
    bool watching = false;
    int attempt = 0;
    uint64_t moving_frames = 0;
    std::vector<uint8_t> snapshot;
    std::vector<Candidate> candidates;
};

// Candidates for the view matrix search, kept as three parallel vectors: entry k of offsets, index
// and misses describes the same word, so they must be resized together.
struct Basis {
    bool announced = false;
    bool started = false;
    uint64_t frames = 0;
    bool watching = false;
    std::vector<uint32_t> offsets;
    std::vector<uint8_t> index;
    std::vector<uint8_t> misses;
};

struct Finder {
    Basis basis;
    Tracker yaw{"yaw"};
    Tracker pitch{"pitch"};
    bool have_pitch = false;
    float last_pitch = 0;
};

Finder& finder() {
    static Finder f;
    return f;
}

// Limits the per-degree factor to a plausible size. Integers need at least 3 units per degree: a
// 16-bit full circle gives 65536 / 360, about 182, and passes, while a count of whole degrees
// gives 1 and is refused.
bool acceptable(double f, uint8_t kind) {
    const double a = std::fabs(f);
    return std::isfinite(f) && a >= 0.001 && a <= 1e6 && (kind == kFloat || a >= 3);
}

std::string number(double v, int digits) {
    std::ostringstream text;
    text << std::setprecision(digits) << v;
    return text.str();
}

void watch(uint32_t address, uint32_t size) { corvane::set_write_watch(address, size); }

// Builds the first candidates by comparing the snapshot with RAM one frame later, after a turn of
// x degrees. Each word is tried as all three kinds, at 2-byte steps for int16 and 4-byte steps for
// the others. track calls this only with both movements at 1.5 degrees or more, so the divisions
// by x and x0 never meet zero.
void seed(Tracker& t, const uint8_t* ram, uint32_t size, float x) {
    const double x0 = t.snapshot_movement;
    for (uint8_t kind : {kFloat, kInt32, kInt16}) {
        const uint32_t step = kind == kInt16 ? 2 : 4;
        const size_t before = t.candidates.size();
        bool dropped = false;
        for (uint32_t off = 0; off + step <= size && off + step <= t.snapshot.size(); off += step) {
            const double s = read_value(t.snapshot.data(), off, kind);
            const double v = read_value(ram, off, kind);
            if (v != s) {
                const double f = (v - s) / x;
                if (acceptable(f, kind)) t.candidates.push_back({off, kind, kAngle, f, v, 0});
            }
            // A rate must be proportional to the movement in both frames, within 5%: with
            // movements of 2 and 4 degrees, a word going from 10 to 20 gives 5 per degree each
            // time. That word also changed by 10 over 4 degrees, so it enters as an angle with
            // factor 2.5 as well; later frames decide.
            if (s != 0 && v != 0) {
                const double f = v / x;
                if (acceptable(f, kind) && std::fabs(f - s / x0) <= 0.05 * std::fabs(f))
                    t.candidates.push_back({off, kind, kRate, f, v, 0});
            }
            if (t.candidates.size() - before >= kKindLimit) {
                dropped = true;
                break;
            }
        }
        if (dropped) {
            // Cuts back to the size before this kind began, which keeps the candidates of the
            // kinds already done.
            t.candidates.resize(before);
            std::cout << "[find-camera] " << t.name << ": too many " << kind_name(kind)
                      << " words matched to mean anything; that kind is dropped for this attempt\n";
        }
    }
    t.candidates.shrink_to_fit();
    t.started = true;
    t.moving_frames = 1;
    // The snapshot is as large as guest RAM and is not needed after seeding, so its memory is
    // released.
    t.snapshot.clear();
    t.snapshot.shrink_to_fit();
    t.snapshot_held = false;
    std::cout << "[find-camera] " << t.name << " attempt " << t.attempt << " (" << x << " deg): " << t.candidates.size()
              << " candidates\n";
}

// Advances one axis by one frame, where x is the movement in degrees. Without candidates, two
// qualifying frames in a row are needed: the first is copied as the snapshot and the second goes
// to seed. After that, each qualifying frame tests the candidates against the movement.
void track(Tracker& t, const uint8_t* ram, uint32_t size, float x) {
    if (t.cooldown > 0) {
        --t.cooldown;
        return;
    }
    const float a = std::fabs(x);
    // Starting needs a turn of at least 1.5 degrees, so that real changes stand out; afterwards
    // 0.3 is enough to take part. Turns above 40 degrees in one frame are ignored.
    const bool qualifies = a <= 40 && a >= (t.started ? 0.3f : 1.5f);
    if (!qualifies) {
        if (!t.started) {
            // A snapshot is only comparable with the very next frame, because x covers one frame
            // of movement; a frame that does not qualify therefore voids it.
            t.snapshot_held = false;
            t.snapshot.clear();
        }
        return;
    }
    if (!t.started) {
        if (!t.snapshot_held) {
            t.snapshot.assign(ram, ram + size);
            t.snapshot_held = true;
            t.snapshot_movement = x;
            return;
        }
        seed(t, ram, size, x);
        return;
    }
    const size_t before = t.candidates.size();
    std::vector<Candidate> kept;
    kept.reserve(before);
    for (Candidate c : t.candidates) {
        const double l = read_value(ram, c.offset, c.kind);
        // Smaller turns only refresh the last value and judge nothing, since the expected change
        // would be close to the tolerance.
        if (a >= 1.5f) {
            const double m = c.factor * x;
            // Allows 3% of the expected change plus a fixed slack, which for integers covers
            // rounding. With a factor of 182 and a turn of 2 degrees, m is 364 and the tolerance
            // is 10.92 + 1.5 = 12.42.
            const double tolerance = 0.03 * std::fabs(m) + (c.kind == kFloat ? 1e-5 : 1.5);
            // An angle is judged by its change since the last reading. A rate is judged by its
            // value, and the previous reading may match instead, because the guest can set a rate
            // one frame before the camera shows the movement.
            const bool pass = c.flag == kAngle ? std::fabs(l - c.last - m) <= tolerance
                                               : std::fabs(l - m) <= tolerance || std::fabs(c.last - m) <= tolerance;
            // A pass takes back one earlier miss and a failure adds one; a candidate that fails
            // with two misses standing is dropped. This lets a real angle survive a single wrap,
            // where its change is off by a full circle.
            if (pass) {
                if (c.misses > 0) --c.misses;
            } else if (c.misses >= 2) {
                continue;
            } else {
                ++c.misses;
            }
        }
        c.last = l;
        kept.push_back(c);
    }
    t.candidates = std::move(kept);
    ++t.moving_frames;
    if (t.moving_frames > 3 && t.candidates.size() > kStandingLimit) {
        std::cout << "[find-camera] " << t.name << ": " << t.candidates.size() << " still standing after "
                  << t.moving_frames << " frames, so that movement could not tell them apart; starting over\n";
        // Emptying the list makes the check at the end of this method begin a new attempt.
        t.candidates.clear();
    }
    // Waits until at most six candidates remain, then watches the first of them, with a size that
    // fits its kind.
    if (!t.watching && !t.candidates.empty() && t.candidates.size() <= 6) {
        t.watching = true;
        const Candidate& first = t.candidates.front();
        std::cout << "[find-camera] " << t.name << ": watching guest writes to " << hex(kRamBase + first.offset) << " ("
                  << kind_name(first.kind) << " " << flag_name(first.flag) << ")\n";
        watch(kRamBase + first.offset, first.kind == kInt16 ? 2 : 4);
    }
    if (t.candidates.size() != before) {
        std::cout << "[find-camera] " << t.name << " after " << t.moving_frames << " moving frames (" << x
                  << " deg): " << t.candidates.size() << " left\n";
        if (t.candidates.size() <= 64)
            for (const Candidate& c : t.candidates)
                std::cout << "[find-camera]   " << t.name << " " << kind_name(c.kind) << " " << flag_name(c.flag)
                          << " at " << hex(kRamBase + c.offset) << " value=" << number(c.last, 8)
                          << " per-degree=" << number(c.factor, 8) << "\n";
    }
    // Begins again after 180 further calls, so that a different movement can be sampled. Once the
    // attempt limit is reached, started stays true with an empty list and no new snapshot is
    // taken.
    if (t.candidates.empty() && t.attempt < kAttemptLimit) {
        t.started = false;
        t.snapshot_held = false;
        ++t.attempt;
        t.cooldown = 180;
        std::cout << "[find-camera] " << t.name << ": that one said nothing; waiting for another\n";
    }
}

// Finds words equal to one of nine view matrix entries. The first frame with a turn of 0.3 to 40
// degrees scans all of RAM; later such frames only recheck the words found then, and no second
// full scan follows if they run out.
void find_basis(Basis& b, const uint8_t* ram, uint32_t size, const CameraRecord& camera) {
    const float a = std::fabs(camera.yaw_change);
    if (a < 0.3f || a > 40) return;
    // Elements 3 and 7 are skipped, which leaves the 3 x 3 rotation part of the matrix.
    static constexpr int kElements[9] = {0, 1, 2, 4, 5, 6, 8, 9, 10};
    float numbers[9];
    for (int i = 0; i < 9; ++i) numbers[i] = camera.view[kElements[i]];
    auto matches = [&](uint32_t off, int i) {
        const float basis = numbers[i];
        // Entries near zero match nothing, since zeros and tiny values are common in RAM. A word
        // whose entry passes through this range collects misses meanwhile.
        if (std::fabs(basis) < 0.05f) return false;
        uint32_t w;
        std::memcpy(&w, ram + off, 4);
        const float v = std::bit_cast<float>(w);
        // The tolerance is relative: an entry of 0.5 accepts a difference of up to 0.000005.
        return std::isfinite(v) && std::fabs(v - basis) <= std::fabs(basis) * 1e-5f;
    };
    if (!b.started) {
        for (uint32_t off = 0; off + 4 <= size; off += 4)
            for (int i = 0; i < 9; ++i)
                if (matches(off, i)) {
                    b.offsets.push_back(off);
                    b.index.push_back(static_cast<uint8_t>(i));
                    b.misses.push_back(0);
                    break;
                }
        b.started = true;
        b.frames = 1;
        std::cout << "[find-camera] basis: " << b.offsets.size() << " words hold one of the camera's own numbers\n";
        return;
    }
    if (b.offsets.empty()) return;
    const size_t before = b.offsets.size();
    size_t n = 0;
    // Compacts the three vectors in place. The write index n never passes the read index k, so no
    // unread entry is overwritten. A word goes at a mismatch with three misses standing, and each
    // match takes one miss back.
    for (size_t k = 0; k < b.offsets.size(); ++k) {
        uint8_t misses = b.misses[k];
        if (matches(b.offsets[k], b.index[k])) {
            if (misses > 0) --misses;
        } else if (misses >= 3) {
            continue;
        } else {
            ++misses;
        }
        b.offsets[n] = b.offsets[k];
        b.index[n] = b.index[k];
        b.misses[n] = misses;
        ++n;
    }
    b.offsets.resize(n);
    b.index.resize(n);
    b.misses.resize(n);
    ++b.frames;
    if (n != before) {
        std::cout << "[find-camera] basis after " << b.frames << " frames: " << n << " left\n";
        if (n <= 64)
            for (size_t k = 0; k < n; ++k)
                std::cout << "[find-camera]   basis entry " << int{b.index[k]} << " at " << hex(kRamBase + b.offsets[k])
                          << "\n";
    }
    if (!b.watching && n >= 1 && n <= 6) {
        b.watching = true;
        std::cout << "[find-camera] basis: watching guest writes to " << hex(kRamBase + b.offsets[0]) << "\n";
        watch(kRamBase + b.offsets[0], 4);
    }
}

// Rewrites the whole report from the current candidates of both trackers; without a path it does
// nothing.
void write_report(const Finder& f) {
    const char* path = env("FIND_CAMERA_OUT");
    if (path == nullptr || path[0] == '\0') return;
    std::ostringstream text;
    for (const Tracker* t : {&f.yaw, &f.pitch}) {
        text << "# " << t->name << ": " << t->candidates.size() << " words still tracking, after " << t->moving_frames
             << " moving frames\n";
        for (const Candidate& c : t->candidates)
            text << t->name << " " << kind_name(c.kind) << " " << flag_name(c.flag) << " " << hex(kRamBase + c.offset)
                 << " value=" << number(c.last, 10) << " per_degree=" << number(c.factor, 10) << "\n";
    }
    // Through a new temporary: a reader never sees half a report, and a link, FIFO or device
    // at the name is left as it is. The report is rewritten every 200 moving frames: the
    // reason is said once.
    static bool failure_said = false;
    std::string error;
    if (!corvane::replace_file(path, text.view(), corvane::Durability::quick, &error) && !failure_said) {
        failure_said = true;
        std::cout << "[find-camera] not writing the report: " << error << '\n';
    }
}

}  // namespace

void find_camera(corvane::Runtime& runtime, const CameraRecord& camera) {
    Finder& f = finder();
    const uint32_t size = runtime.memory.size();
    const uint8_t* ram = runtime.memory.raw_pointer(kRamBase, size);
    // The search reads RAM through one host pointer, so it needs the whole range to be contiguous.
    if (ram == nullptr) return;
    if (!f.basis.announced) {
        f.basis.announced = true;
        std::cout << "[find-camera] watching " << size / (1024 * 1024) << " MiB of guest RAM from 0x8000000, as float, "
                  << "int32 and int16\n";
    }
    find_basis(f.basis, ram, size, camera);
    track(f.yaw, ram, size, camera.yaw_change);
    // The record gives pitch as a position, so the change is worked out here. The first call has
    // nothing to compare with and uses 0, which track ignores as too small.
    const float pitch_change = f.have_pitch ? camera.pitch - f.last_pitch : 0.0f;
    f.have_pitch = true;
    f.last_pitch = camera.pitch;
    track(f.pitch, ram, size, pitch_change);
    if (f.yaw.moving_frames % 200 == 0 || f.pitch.moving_frames % 200 == 0) write_report(f);
}

}  // namespace halvard::probe
