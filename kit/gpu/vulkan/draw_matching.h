#pragma once
// Draw matching for in-between frames: a compact summary of every recorded draw, a matcher
// that pairs each draw of the older frame with the same draw of the newer one, estimates the
// camera's motion between them and judges whether the two frames may be blended, and the
// small 4 x 4 toolkit the blends use (column-major: element 4c + r is row r of column c).
// Plain data and arithmetic, no GPU.

#include <array>
#include <cstdint>
#include <vector>

#include "kit/gpu/draw_call.h"

namespace halvard::gpu::interpolation {

using Matrix = std::array<float, 16>;

struct DrawSummary {
    uint32_t vertex_address = 0;
    uint32_t index_address = 0;
    uint32_t vertex_type = 0;
    uint32_t texture_address = 0;
    uint32_t vertex_count = 0;
    uint8_t primitive = 0;
    uint32_t target_address = 0;
    uint8_t summarized = 0;  // key_hash and eye_origin are valid
    uint64_t key_hash = 0;
    std::array<float, 3> eye_origin{};
    uint8_t projected = 0;    // transformed, with a projection that divides by depth
    uint8_t transformed = 0;  // not through mode and not a clear
    uint8_t eligible = 0;
    uint8_t skinned = 0;
    Matrix world{};
    Matrix view{};
    Matrix clip{};  // the viewport's mapping into the screen's clip space × projection
};
static_assert(sizeof(DrawSummary) == 248, "a summary is 248 bytes");

// The limits of a blendable pair of frames; a game profile may give its own.
struct CutThresholds {
    float min_matched_fraction = 0.5f;
    float max_turn = 30.0f;  // degrees
    float max_move = 200.0f;
    float widen_factor = 1.5f;
    float widen_turn = 6.0f;
    float widen_move = 60.0f;
    float cap_turn = 75.0f;
    float cap_move = 800.0f;
    float motion_guard = 120.0f;  // 0: off
    bool include_flat = false;
};

// A rigid motion as a screw: a turn by `angle` about `axis` through `pivot`, then `slide`
// along the axis.
struct RigidMotion {
    bool valid = false;
    float angle = 0.0f;  // radians
    std::array<float, 3> axis{0.0f, 1.0f, 0.0f};
    std::array<float, 3> pivot{};
    std::array<float, 3> slide{};
    std::array<float, 3> translation{};
    Matrix inverse{};
};
static_assert(sizeof(RigidMotion) == 120, "a rigid motion is 120 bytes");

// The mapping of the GE viewport into normalised device coordinates of the 480 x 272
// screen, column-major, each axis scaled by (sx, sy) about the screen centre.
Matrix viewport_into_clip(const DrawCall& draw, float sx = 1.0f, float sy = 1.0f);

DrawSummary summarize(const DrawCall& draw, float sx, float sy);
bool is_orthographic(const Matrix& m);
Matrix multiply(const Matrix& a, const Matrix& b);
// Only draws into `address` that are projected (or, with include_flat, transformed) take part.
void mark_eligible(std::vector<DrawSummary>& summaries, uint32_t address, bool include_flat);

// False when the 3 x 3 part is singular (or not finite); `out` is then untouched.
bool affine_inverse(const Matrix& m, Matrix& out);
float rotation_angle_degrees(const Matrix& a, const Matrix& b);
Matrix blend_linear(const Matrix& a, const Matrix& b, float t);
// As blend_linear, with the three axis columns rescaled to their blended lengths.
Matrix blend_affine(const Matrix& a, const Matrix& b, float t);
// A jump of `limit` or more is held (a flipbook step).
float blend_offset(float a, float b, float t, float limit);
RigidMotion rigid_motion(const Matrix& m);
Matrix rigid_at(const RigidMotion& motion, float s);
// Eye-space matrices of one draw in the older and newer frame, blended by t, the camera's
// own motion applied as a screw motion.
Matrix blend_eye(const Matrix& a, const Matrix& b, const RigidMotion& motion, float t);

class Matcher {
public:
    struct Key {
        uint32_t vertex_address = 0;
        uint32_t index_address = 0;
        uint32_t vertex_type = 0;
        uint32_t texture_address = 0;
        uint32_t vertex_count = 0;
        uint8_t primitive = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        uint64_t operator()(const Key& key) const;
    };

    struct Result {
        std::vector<int32_t> matches;  // per older draw: newer index, -1 none, -2 rejected by the guard
        uint32_t rejected = 0;
        uint32_t rejected_shared = 0;
        float kept_motion_max = 0.0f;
        float rejected_motion_max = 0.0f;
        uint32_t eligible_older = 0;
        uint32_t eligible_newer = 0;
        uint32_t matched = 0;
        bool camera_estimated = false;
        float camera_turn = 0.0f;  // degrees
        float camera_move = 0.0f;
        Matrix camera_motion{};
        const char* verdict = nullptr;  // none: the frames may be blended
        bool continued = false;         // passed only with widened limits
    };

    static Key key_of(const DrawSummary& summary);
    static uint64_t hash_of(const DrawSummary& summary);
    static std::array<float, 3> eye_translation_of(const DrawSummary& summary);

    const Result& match(const std::vector<DrawSummary>& older, const std::vector<DrawSummary>& newer,
                        const CutThresholds& thresholds);
    const Result& result() const { return result_; }
    // Per older draw: its key occurs more than once in the newer frame.
    const std::vector<uint8_t>& shared() const { return shared_; }

    // Carried from one game frame to the next: the last match passed, and its camera motion.
    bool last_good = false;
    float last_turn = 0.0f;
    float last_move = 0.0f;

private:
    struct Slot {
        Key key;
        int32_t first = -1;
        int32_t last = -1;
        int32_t next_free = -1;
    };
    std::vector<Slot> slots_;
    std::vector<int32_t> links_;
    std::vector<uint8_t> shared_;
    struct Candidate {
        float angle;
        uint32_t order;
        Matrix motion;
    };
    std::vector<Candidate> candidates_;
    Result result_;
};

}  // namespace halvard::gpu::interpolation
