// deps: halvard_vulkan
// Arbitrary draw summaries (any key, NaN, infinite and zero-scale matrices, repeated keys,
// empty frames) and thresholds through the matcher over several frames, and arbitrary
// matrices through rigid_motion, rigid_at and blend_eye: every call ends, every match index
// is a newer draw or a marker, and every result is finite or rejected.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kit/gpu/vulkan/draw_matching.h"
#include "fuzz_reader.h"

namespace {

using namespace halvard::gpu::interpolation;

using fuzz::Reader;

// Makes pairs of draw lists from the input, matches them over up to four rounds with one Matcher,
// and hands the camera motion to the rigid motion functions. matrix() starts from the identity and
// overwrites up to seven elements with any float, so many matrices stay close to usable ones.
// frame() computes key_hash and eye_origin from each summary once its matrices are set, and marks
// eligible draws when the list is complete.
Matrix matrix(Reader& in) {
    Matrix m{};
    m[0] = m[5] = m[10] = m[15] = 1.0f;
    const uint8_t changes = in.take<uint8_t>() % 8;
    for (uint8_t i = 0; i < changes; ++i) m[in.take<uint8_t>() % 16] = in.take<float>();
    return m;
}

std::vector<DrawSummary> frame(Reader& in) {
    std::vector<DrawSummary> out(in.take<uint8_t>() % 48);
    for (DrawSummary& s : out) {
        // One byte sets several fields: 0x61 gives address 1, count 1, target 0x04000000,
        // summarized set, and projected and transformed true.
        const uint8_t shape = in.take<uint8_t>();
        s.vertex_address = shape % 6;  // few keys, so they repeat
        s.vertex_count = shape / 64;
        s.target_address = (shape & 0x20) ? 0x04000000 : 0x04100000;
        s.world = matrix(in);
        s.view = matrix(in);
        s.summarized = shape & 1;
        s.key_hash = Matcher::hash_of(s);
        s.eye_origin = Matcher::eye_translation_of(s);
        s.projected = s.transformed = (shape & 0x10) == 0;
    }
    mark_eligible(out, 0x04000000, in.take<uint8_t>() & 1);
    return out;
}

bool finite(const Matrix& m) {
    for (float x : m)
        if (!std::isfinite(x)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    Matcher matcher;
    // Declared outside the loop, so thresholds read in one round stay in force for later rounds
    // that read none.
    CutThresholds limits;
    for (int round = 0; round < 4 && !in.done(); ++round) {
        if (in.take<uint8_t>() & 1) {
            limits.min_matched_fraction = in.take<float>();
            limits.max_turn = in.take<float>();
            limits.max_move = in.take<float>();
            limits.widen_factor = in.take<float>();
            limits.cap_turn = in.take<float>();
            limits.motion_guard = in.take<float>();
        }
        const std::vector<DrawSummary> older = frame(in);
        const std::vector<DrawSummary> newer = frame(in);
        const Matcher::Result& r = matcher.match(older, newer, limits);
        if (r.matches.size() != older.size() || r.matched > older.size()) std::abort();
        // Each older draw has one entry: an index into newer, or -1 or -2 for no index.
        for (int32_t j : r.matches)
            if (j < -2 || j >= int32_t(newer.size())) std::abort();
        if (r.camera_estimated && (!std::isfinite(r.camera_turn) || !finite(r.camera_motion))) std::abort();
        if (r.verdict == nullptr && r.matched == 0) std::abort();

        const RigidMotion motion = rigid_motion(r.camera_estimated ? r.camera_motion : matrix(in));
        const float s = in.take<float>();
        const Matrix at = rigid_at(motion, s);
        // A finite result is demanded only up to 4 in size, since a huge factor may overflow even
        // for a valid motion. An invalid motion must give a finite matrix for any factor, NaN
        // included.
        if (motion.valid && std::isfinite(s) && std::fabs(s) <= 4.0f && !finite(at)) std::abort();
        if (!motion.valid && !finite(rigid_at(motion, s))) std::abort();
        (void)blend_eye(matrix(in), matrix(in), motion, in.take<float>());
        (void)blend_offset(in.take<float>(), in.take<float>(), in.take<float>(), in.take<float>());
    }
    return 0;
}
