/*
 * Decides which draws of two successive frames are the same object and supplies the matrix
 * arithmetic to place them in between. Draws are first reduced by summarize, then mark_eligible
 * chooses those that take part, and Matcher::match pairs them, estimates the camera motion and
 * gives a verdict. The camera motion can then go through rigid_motion into blend_eye, which moves
 * a draw along a screw path. A Matcher carries its last verdict and camera motion into the next
 * call, so frame pairs should reach it in order.
 */
#include "kit/gpu/vulkan/draw_matching.h"

#include <algorithm>
#include <cmath>
#include <cstddef>


namespace halvard::gpu::interpolation {
namespace {

using Vec3 = std::array<float, 3>;

constexpr float kDegrees = 57.29577951308232f;
// Farther than any scene reaches: motions beyond it are not followed.
constexpr float kFarthest = 1e15f;

float dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
float length(const Vec3& a) { return std::sqrt(dot(a, a)); }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec3 column(const Matrix& m, int c) { return {m[4 * c], m[4 * c + 1], m[4 * c + 2]}; }
Vec3 translation(const Matrix& m) { return {m[12], m[13], m[14]}; }

Matrix identity() {
    Matrix m{};
    m[0] = m[5] = m[10] = m[15] = 1.0f;
    return m;
}

// m × (x, y, z, 1), the first three rows.
Vec3 transform_point(const Matrix& m, const Vec3& p) {
    return {m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12], m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13],
            m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]};
}

// The angle of a rotation part with each column normalised; 180 for a degenerate column.
float rotation_degrees(const Matrix& m) {
    const float l0 = length(column(m, 0)), l1 = length(column(m, 1)), l2 = length(column(m, 2));
    // The negated comparisons also catch NaN lengths, which a plain less-than would let through.
    if (!(l0 >= 1e-12f) || !(l1 >= 1e-12f) || !(l2 >= 1e-12f)) return 180.0f;
    // The trace of a rotation is 1 + 2 cos(angle): a quarter turn has trace 1, so the cosine is 0
    // and the result 90. The clamp keeps rounding from pushing acos out of its domain.
    const float c = std::clamp((m[0] / l0 + m[5] / l1 + m[10] / l2 - 1.0f) * 0.5f, -1.0f, 1.0f);
    return std::acos(c) * kDegrees;
}

// Mixes the same fields that Key compares, so equal keys hash equally. Collisions are harmless
// because the table compares whole keys.
uint64_t hash_key(const Matcher::Key& key) {
    uint64_t h = 0x14650FB0739D0383ull;
    for (const uint32_t field : {key.vertex_address, key.index_address, key.vertex_type, key.texture_address,
                                 key.vertex_count, uint32_t(key.primitive)})
        h = (h ^ field) * 0x100000001B3ull;
    return h;
}

}  // namespace

Matrix viewport_into_clip(const DrawCall& draw, float sx, float sy) {
    Matrix v{};
    v[10] = 1.0f;
    v[15] = 1.0f;
    const ViewportState& vp = draw.viewport;
    // Through draws and viewports with a zero scale have no usable mapping and get only the
    // scaling by sx and sy.
    if (!draw.through && vp.scale_x != 0.0f && vp.scale_y != 0.0f) {
        v[0] = sx * 2.0f * vp.scale_x / 480.0f;
        v[5] = sy * 2.0f * vp.scale_y / 272.0f;
        // The centre is first made relative to the screen: centre 2048 with offset 1808 gives 240,
        // which maps to 0, the middle of the 480 pixels.
        v[12] = sx * (2.0f * (vp.center_x - vp.offset_x) / 480.0f - 1.0f);
        v[13] = sy * (2.0f * (vp.center_y - vp.offset_y) / 272.0f - 1.0f);
    } else {
        v[0] = sx;
        v[5] = sy;
    }
    return v;
}

// A plain product: matching and blending need no bit-exact GE arithmetic, and the fused
// steps of the GE product cost a library call each where the CPU has no FMA.
Matrix multiply(const Matrix& a, const Matrix& b) {
    // The product applies b first and a second. It is built in a separate matrix, so the result
    // may be assigned back to an operand.
    Matrix out;
    for (int c = 0; c < 4; ++c) {
        const float b0 = b[4 * c], b1 = b[4 * c + 1], b2 = b[4 * c + 2], b3 = b[4 * c + 3];
        for (int r = 0; r < 4; ++r) out[4 * c + r] = a[r] * b0 + a[4 + r] * b1 + a[8 + r] * b2 + a[12 + r] * b3;
    }
    return out;
}

// Element 11 is the weight of eye depth in the clip w. Near zero, w does not change with depth and
// there is no perspective.
bool is_orthographic(const Matrix& m) { return std::fabs(m[11]) < 1e-6f; }

DrawSummary summarize(const DrawCall& draw, float sx, float sy) {
    DrawSummary s;
    s.vertex_address = draw.vertex_address;
    s.index_address = draw.index_address;
    s.vertex_type = draw.vertex_type;
    // A disabled texture counts as address 0, so an address left over in the state cannot keep two
    // equal draws apart.
    s.texture_address = draw.texture.enabled ? draw.texture.address : 0;
    s.vertex_count = draw.vertex_count;
    s.primitive = draw.primitive;
    s.target_address = draw.target_address;
    std::copy(std::begin(draw.world), std::end(draw.world), s.world.begin());
    std::copy(std::begin(draw.view), std::end(draw.view), s.view.begin());
    Matrix projection;
    std::copy(std::begin(draw.projection), std::end(draw.projection), projection.begin());
    // The viewport mapping is multiplied in front of the projection, so its offsets are scaled by
    // w and come out right after the division by w.
    s.clip = multiply(viewport_into_clip(draw, sx, sy), projection);
    s.transformed = !draw.through && !draw.clear_mode;
    s.projected = s.transformed && !(std::fabs(projection[11]) <= 1e-6f);
    s.skinned = !draw.through && ((draw.vertex_type >> 9) & 3u) != 0;
    const float* w = draw.world;
    const float* v = draw.view;
    // The translation column of view × world, which is where the object's origin lands in eye
    // space. The motion guard in match compares these points.
    for (int r = 0; r < 3; ++r)
        s.eye_origin[r] = v[r] * w[12] + v[4 + r] * w[13] + v[8 + r] * w[14] + v[12 + r] * w[15];
    // The key is read from the summary itself, so its fields must be filled before this line.
    s.key_hash = hash_key(Matcher::key_of(s));
    s.summarized = 1;
    return s;
}

// Sets the flag that match reads on both lists. Summaries start out ineligible, so a list that
// skips this step pairs nothing.
void mark_eligible(std::vector<DrawSummary>& summaries, uint32_t address, bool include_flat) {
    for (DrawSummary& s : summaries)
        s.eligible = s.target_address == address && (s.projected || (include_flat && s.transformed));
}

// Treats the bottom row as 0, 0, 0, 1 and does not read it. The 3 x 3 part is inverted through its
// cofactors, then the translation is carried through that inverse and negated.
bool affine_inverse(const Matrix& m, Matrix& out) {
    const float a = m[0], b = m[4], c = m[8];
    const float d = m[1], e = m[5], f = m[9];
    const float g = m[2], h = m[6], i = m[10];
    const float A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
    const float det = a * A + b * B + c * C;
    // Written as a negated comparison so that a NaN determinant is refused too. The limit depends
    // on scale: a uniform scale of 0.001 gives 1e-9 and passes, one of 0.00001 gives 1e-15 and
    // fails.
    if (!(std::fabs(det) > 1e-12f) || !std::isfinite(det)) return false;
    const float inv = 1.0f / det;
    Matrix r{};
    // Row-major cofactors transposed into the column-major result.
    r[0] = A * inv;
    r[1] = B * inv;
    r[2] = C * inv;
    r[4] = -(b * i - c * h) * inv;
    r[5] = (a * i - c * g) * inv;
    r[6] = -(a * h - b * g) * inv;
    r[8] = (b * f - c * e) * inv;
    r[9] = -(a * f - c * d) * inv;
    r[10] = (a * e - b * d) * inv;
    const float tx = m[12], ty = m[13], tz = m[14];
    r[12] = -(r[0] * tx + r[4] * ty + r[8] * tz);
    r[13] = -(r[1] * tx + r[5] * ty + r[9] * tz);
    r[14] = -(r[2] * tx + r[6] * ty + r[10] * tz);
    r[15] = 1.0f;
    // Assigned last, so m and out may be the same matrix.
    out = r;
    return true;
}

// Summing the cosines between matching columns gives the trace of the relative rotation, and the
// angle follows from it as in rotation_degrees. Column lengths are divided out, so scale does not
// count as turning.
float rotation_angle_degrees(const Matrix& a, const Matrix& b) {
    float sum = 0.0f;
    for (int c = 0; c < 3; ++c) {
        const Vec3 ac = column(a, c), bc = column(b, c);
        const float lengths = length(ac) * length(bc);
        if (!(lengths >= 1e-12f)) return 180.0f;
        sum += dot(ac, bc) / lengths;
    }
    const float cosine = std::clamp((sum - 1.0f) * 0.5f, -1.0f, 1.0f);
    return std::acos(cosine) * kDegrees;
}

Matrix blend_linear(const Matrix& a, const Matrix& b, float t) {
    Matrix m;
    for (int i = 0; i < 16; ++i) m[i] = a[i] + (b[i] - a[i]) * t;
    return m;
}

// Plain blending shortens turning axes. Halfway between two unit axes 90 degrees apart the blend
// is 0.707 long; the wanted length is 1, so the column is scaled by 1.414.
Matrix blend_affine(const Matrix& a, const Matrix& b, float t) {
    Matrix m = blend_linear(a, b, t);
    for (int c = 0; c < 3; ++c) {
        const float blended = length(column(m, c));
        // Opposite axes can cancel at the middle. Such a column has no direction to rescale and
        // stays as blended.
        if (!(blended >= 1e-12f)) continue;
        const float wanted = (1.0f - t) * length(column(a, c)) + t * length(column(b, c));
        const float scale = wanted / blended;
        for (int r = 0; r < 3; ++r) m[4 * c + r] *= scale;
    }
    return m;
}

// With limit 0.5 and t 0.5, going from 0.1 to 0.3 gives 0.2, while going from 0.9 to 0.0 stays at
// 0.9. A NaN difference fails the comparison and also holds a.
float blend_offset(float a, float b, float t, float limit) {
    return std::fabs(b - a) < limit ? a + (b - a) * t : a;
}

// Turns a matrix into a screw by way of a quaternion. Each early return before valid is set hands
// back a motion that rigid_at treats as identity and blend_eye replaces by blend_affine.
RigidMotion rigid_motion(const Matrix& m) {
    RigidMotion motion;
    for (const float x : m) {
        if (!std::isfinite(x)) return motion;
    }
    Matrix inverse;
    if (!affine_inverse(m, inverse)) return motion;
    Vec3 cols[3];
    for (int c = 0; c < 3; ++c) {
        cols[c] = column(m, c);
        const float l = length(cols[c]);
        if (!(l >= 1e-12f)) return motion;
        // Scale is removed from the columns used for the rotation, but the stored inverse is that
        // of m with its scale.
        for (float& x : cols[c]) x /= l;
    }
    // R(r, c) = cols[c][r].
    const auto R = [&cols](int r, int c) { return double(cols[c][r]); };
    double w, x, y, z;
    const double trace = R(0, 0) + R(1, 1) + R(2, 2);
    // The four branches compute the same quaternion. Each one divides by its largest safely known
    // component, because dividing by one near zero, such as w close to a half turn, would magnify
    // rounding.
    if (trace > 0) {
        // A quarter turn about z has trace 1, so s is 2.828 and both w and z come out as 0.707.
        const double s = std::sqrt(trace + 1.0) * 2.0;
        w = 0.25 * s;
        x = (R(2, 1) - R(1, 2)) / s;
        y = (R(0, 2) - R(2, 0)) / s;
        z = (R(1, 0) - R(0, 1)) / s;
    } else if (R(0, 0) > R(1, 1) && R(0, 0) > R(2, 2)) {
        const double s = std::sqrt(std::max(1.0 + R(0, 0) - R(1, 1) - R(2, 2), 0.0)) * 2.0;
        w = (R(2, 1) - R(1, 2)) / s;
        x = 0.25 * s;
        y = (R(0, 1) + R(1, 0)) / s;
        z = (R(0, 2) + R(2, 0)) / s;
    } else if (R(1, 1) > R(2, 2)) {
        const double s = std::sqrt(std::max(1.0 + R(1, 1) - R(0, 0) - R(2, 2), 0.0)) * 2.0;
        w = (R(0, 2) - R(2, 0)) / s;
        x = (R(0, 1) + R(1, 0)) / s;
        y = 0.25 * s;
        z = (R(1, 2) + R(2, 1)) / s;
    } else {
        const double s = std::sqrt(std::max(1.0 + R(2, 2) - R(0, 0) - R(1, 1), 0.0)) * 2.0;
        w = (R(1, 0) - R(0, 1)) / s;
        x = (R(0, 2) + R(2, 0)) / s;
        y = (R(1, 2) + R(2, 1)) / s;
        z = 0.25 * s;
    }
    if (!std::isfinite(w) || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return motion;
    // A quaternion and its negative are the same rotation. Keeping w at zero or above selects the
    // shorter way round, at most 180 degrees.
    if (w < 0) {
        w = -w;
        x = -x;
        y = -y;
        z = -z;
    }
    const double v = std::sqrt(x * x + y * y + z * z);
    motion.translation = translation(m);
    for (const float c : motion.translation) {
        if (!(std::fabs(c) <= kFarthest)) return motion;
    }
    motion.inverse = inverse;
    motion.valid = true;
    // With practically no turn there is no axis to divide out, so the motion becomes a pure slide
    // with the default axis and a zero pivot.
    if (v < 1e-6) {
        motion.angle = 0.0f;
        motion.slide = motion.translation;
        return motion;
    }
    // atan2 of both parts stays accurate for tiny angles, where acos of a w near 1 loses most
    // digits.
    const double angle = 2.0 * std::atan2(v, w);
    motion.angle = float(angle);
    motion.axis = {float(x / v), float(y / v), float(z / v)};
    const Vec3& axis = motion.axis;
    const Vec3& t = motion.translation;
    const float along = dot(axis, t);
    // Only the part of the translation along the axis is a real slide; the rest comes from turning
    // about an axis that misses the origin.
    motion.slide = {axis[0] * along, axis[1] * along, axis[2] * along};
    const Vec3 perpendicular = {t[0] - motion.slide[0], t[1] - motion.slide[1], t[2] - motion.slide[2]};
    const Vec3 turned = cross(axis, perpendicular);
    const float cot = float(1.0 / std::tan(angle / 2.0));
    // The fixed point of the turn. For a quarter turn about z with translation (2, 0, 0) the
    // cotangent is 1 and the pivot (1, 1, 0): it turns to (-1, 1, 0), and the translation brings
    // it back.
    for (int i = 0; i < 3; ++i) motion.pivot[i] = 0.5f * (perpendicular[i] + turned[i] * cot);
    // A tiny turn with a far translation puts the axis beyond any scene: no motion to follow.
    for (int i = 0; i < 3; ++i) {
        if (!(std::fabs(motion.pivot[i]) <= kFarthest)) motion.valid = false;
    }
    return motion;
}

// The motion at fraction s: 0 gives identity, 1 the whole turn and slide. An invalid motion gives
// identity for any s.
Matrix rigid_at(const RigidMotion& motion, float s) {
    if (!motion.valid) return identity();
    const float angle = s * motion.angle;
    const float c = std::cos(angle), sn = std::sin(angle), k = 1.0f - c;
    const float x = motion.axis[0], y = motion.axis[1], z = motion.axis[2];
    Matrix m = identity();
    // Rodrigues' rotation, column-major.
    m[0] = c + x * x * k;
    m[1] = y * x * k + z * sn;
    m[2] = z * x * k - y * sn;
    m[4] = x * y * k - z * sn;
    m[5] = c + y * y * k;
    m[6] = z * y * k + x * sn;
    m[8] = x * z * k + y * sn;
    m[9] = y * z * k - x * sn;
    m[10] = c + z * z * k;
    const Vec3& p = motion.pivot;
    // Turning about the pivot p equals rotating about the origin and then moving by p - R p. The
    // slide is added in proportion to s.
    for (int r = 0; r < 3; ++r)
        m[12 + r] = p[r] - (m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2]) + s * motion.slide[r];
    return m;
}

Matrix blend_eye(const Matrix& a, const Matrix& b, const RigidMotion& motion, float t) {
    // A draw with equal matrices moves with the camera, like something held in front of it.
    // Applying the camera motion would swing it away in the middle of the blend.
    if (a == b) return a;
    if (!motion.valid) return blend_affine(a, b, t);
    // Removing the camera motion from b leaves the object's own movement, which is blended plainly
    // before the partial camera motion is put back. For a still object inverse × b equals a, so
    // only the camera path remains; with a motion free of scale, t = 1 arrives at b.
    return multiply(rigid_at(motion, t), blend_affine(a, multiply(motion.inverse, b), t));
}

Matcher::Key Matcher::key_of(const DrawSummary& s) {
    return {s.vertex_address, s.index_address, s.vertex_type, s.texture_address, s.vertex_count, s.primitive};
}

uint64_t Matcher::KeyHash::operator()(const Key& key) const { return hash_key(key); }

uint64_t Matcher::hash_of(const DrawSummary& s) { return hash_key(key_of(s)); }

std::array<float, 3> Matcher::eye_translation_of(const DrawSummary& s) {
    return translation(multiply(s.view, s.world));
}

// Runs in a fixed order: pairing, camera estimate, motion guard, verdict. The returned reference
// points at the member result, which the next call overwrites.
const Matcher::Result& Matcher::match(const std::vector<DrawSummary>& older, const std::vector<DrawSummary>& newer,
                                      const CutThresholds& limits) {
    Result& r = result_;
    // The vector is taken out before the reset and put back afterwards, so its allocation is
    // reused from frame to frame.
    std::vector<int32_t> matches = std::move(r.matches);
    r = Result{};
    matches.assign(older.size(), -1);
    r.matches = std::move(matches);
    shared_.assign(older.size(), 0);
    links_.assign(newer.size(), -1);

    size_t eligible = 0;
    for (const DrawSummary& s : newer) eligible += s.eligible ? 1 : 0;
    // A power of two lets the mask replace a modulo. At least twice as many slots as eligible
    // draws leaves empty ones, which is what ends the probe loops below. 100 eligible draws get
    // 256 slots.
    size_t slot_count = 64;
    while (slot_count < 2 * eligible) slot_count *= 2;
    slots_.assign(slot_count, Slot{});
    const size_t mask = slot_count - 1;
    // A summary without a stored hash is hashed here; both ways must give the same value, or equal
    // draws would start probing at different slots.
    auto hash = [](const DrawSummary& s) { return s.summarized ? s.key_hash : hash_of(s); };

    for (size_t i = 0; i < newer.size(); ++i) {
        const DrawSummary& s = newer[i];
        if (!s.eligible) continue;
        ++r.eligible_newer;
        const Key key = key_of(s);
        for (size_t at = hash(s) & mask;; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (slot.first < 0) {
                slot = {key, int32_t(i), int32_t(i), int32_t(i)};
                break;
            }
            if (slot.key == key) {
                // Repeats of a key are chained through links_ in draw order, with the slot
                // remembering the first, the last and the next one still free.
                links_[size_t(slot.last)] = int32_t(i);
                slot.last = int32_t(i);
                break;
            }
        }
    }

    for (size_t k = 0; k < older.size(); ++k) {
        const DrawSummary& s = older[k];
        if (!s.eligible) continue;
        ++r.eligible_older;
        if (r.eligible_newer == 0) continue;
        const Key key = key_of(s);
        for (size_t at = hash(s) & mask;; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            // Nothing is removed from the table, so an empty slot proves that the key does not
            // occur in the newer frame.
            if (slot.first < 0) break;
            if (!(slot.key == key)) continue;
            // Repeats pair up in order, the first older draw with the first newer one. With three
            // older and two newer draws of a key, the third older one keeps -1.
            if (slot.next_free >= 0) {
                const int32_t j = slot.next_free;
                r.matches[k] = j;
                shared_[k] = slot.first != slot.last;
                slot.next_free = links_[size_t(j)];
                ++r.matched;
            }
            break;
        }
    }

    // The camera: the median by angle of the motions that carry matched objects from the
    // older eye space into the newer one.
    candidates_.clear();
    // Thins the samples evenly when many draws match: 1000 pairs give a stride of 3 and at most
    // 334 candidates.
    const uint32_t stride = std::max<uint32_t>(1, r.matched / 256);
    uint32_t seen = 0;
    for (size_t k = 0; k < older.size(); ++k) {
        const int32_t j = r.matches[k];
        if (j < 0) continue;
        if (seen++ % stride != 0) continue;
        const Matrix a = multiply(older[k].view, older[k].world);
        const Matrix b = multiply(newer[size_t(j)].view, newer[size_t(j)].world);
        Matrix a_inverse;
        if (!affine_inverse(a, a_inverse)) continue;
        // For an object at rest in the world this is the camera's motion alone, since the world
        // matrix cancels out. A moving object adds its own movement.
        const Matrix motion = multiply(b, a_inverse);
        const float angle = rotation_degrees(motion);
        // A matrix that is no number gives no candidate (and would break the ordering).
        if (!std::isfinite(angle) || !std::all_of(motion.begin(), motion.end(), [](float x) { return std::isfinite(x); }))
            continue;
        candidates_.push_back({angle, uint32_t(candidates_.size()), motion});
    }
    if (!candidates_.empty()) {
        // The middle candidate is little affected by moving objects while they are the minority,
        // unlike an average. Equal angles are ordered by position, which makes the choice
        // repeatable.
        const auto middle = candidates_.begin() + std::ptrdiff_t(candidates_.size() / 2);
        std::nth_element(candidates_.begin(), middle, candidates_.end(), [](const Candidate& x, const Candidate& y) {
            return x.angle < y.angle || (x.angle == y.angle && x.order < y.order);
        });
        r.camera_estimated = true;
        r.camera_turn = middle->angle;
        r.camera_motion = middle->motion;
        r.camera_move = length(translation(middle->motion));
    }

    // Checks each pair against the camera estimate: an object whose origin lands too far from the
    // predicted place was probably paired with a different one.
    if (r.camera_estimated && limits.motion_guard > 0.0f) {
        for (size_t k = 0; k < older.size(); ++k) {
            const int32_t j = r.matches[k];
            if (j < 0) continue;
            const Vec3 predicted = transform_point(r.camera_motion, older[k].eye_origin);
            const Vec3& actual = newer[size_t(j)].eye_origin;
            const float d = length({predicted[0] - actual[0], predicted[1] - actual[1], predicted[2] - actual[2]});
            // A distance that is no number cannot be judged: the pair is not blended.
            if (!(d <= limits.motion_guard)) {
                // matched is not lowered here, so the fraction test below judges the pairs found
                // by key, including those the guard drops.
                r.matches[k] = -2;
                ++r.rejected;
                if (shared_[k]) ++r.rejected_shared;
                if (d > r.rejected_motion_max) r.rejected_motion_max = d;
            } else if (d > r.kept_motion_max) {
                r.kept_motion_max = d;
            }
        }
    }

    float turn_limit = limits.max_turn;
    float move_limit = limits.max_move;
    // After a pair that passed, a steady fast camera gets more room. With the default limits a
    // last turn of 20 degrees allows 6 + 1.5 × 20 = 36, while one of 10 would give 21 and is
    // raised to 30.
    if (last_good) {
        // The inner max keeps the upper bound from falling below the lower one, which std::clamp
        // requires.
        turn_limit = std::clamp(limits.widen_turn + limits.widen_factor * last_turn, limits.max_turn,
                                std::max(limits.cap_turn, limits.max_turn));
        move_limit = std::clamp(limits.widen_move + limits.widen_factor * last_move, limits.max_move,
                                std::max(limits.cap_move, limits.max_move));
    }

    if (r.eligible_newer == 0 || r.matched == 0) {
        r.verdict = "nothing to blend";
    } else if (double(limits.min_matched_fraction) * std::max(r.eligible_newer, r.eligible_older) > r.matched) {
        r.verdict = "few draws match";
    } else if (r.camera_estimated && r.camera_turn > turn_limit) {
        r.verdict = "camera turned";
    } else if (r.camera_estimated && r.camera_move > move_limit) {
        r.verdict = "camera moved";
    }
    if (r.verdict != nullptr) {
        r.continued = false;
        // A rejected pair ends the widening, so the next one is judged by the plain limits again.
        last_good = false;
    } else {
        last_good = true;
        // Compared with the unwidened limits, so it marks pairs that needed the extra room.
        // Without an estimate both values are 0.
        r.continued = r.camera_turn > limits.max_turn || r.camera_move > limits.max_move;
    }
    // Stored after the verdict because the limits above need the previous pair's values.
    last_turn = r.camera_estimated ? r.camera_turn : 0.0f;
    last_move = r.camera_estimated ? r.camera_move : 0.0f;
    return r;
}

}  // namespace halvard::gpu::interpolation
