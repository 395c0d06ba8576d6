#include "kit/gpu/vertex_elements.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kit/gpu/transpose8.h"

#ifdef HALVARD_AVX2
#define HALVARD_SKIN_AVX2 1
#endif

namespace halvard::gpu::vertex_elements {

namespace {

// One output axis of matrix m applied to (x, y, z); the fused steps and their order are part
// of the result.
inline float axis_of(const float* m, int axis, float x, float y, float z) {
    float t = y * m[3 + axis];
    t = std::fma(x, m[0 + axis], t);
    return std::fma(z, m[6 + axis], t);
}

// One vertex at a time, for processors without AVX2 and FMA.
void skin_one(const float* bones, const float* weights, uint32_t count, Vertex& v) {
    const float position[3] = {v.x, v.y, v.z};
    const float normal[3] = {v.nx, v.ny, v.nz};
    float acc[6] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (uint32_t k = 0; k < count; ++k) {
        const float w = weights[k];
        if (w == 0.0f)
            continue;  // its matrix stays unread
        const float* m = bones + 12 * k;
        for (int axis = 0; axis < 3; ++axis) {
            const float t = axis_of(m, axis, position[0], position[1], position[2]) + m[9 + axis];
            acc[axis] = std::fma(w, t, acc[axis]);
            acc[3 + axis] = std::fma(w, axis_of(m, axis, normal[0], normal[1], normal[2]), acc[3 + axis]);
        }
    }
    v.x = acc[0];
    v.y = acc[1];
    v.z = acc[2];
    v.nx = acc[3];
    v.ny = acc[4];
    v.nz = acc[5];
}

#ifdef HALVARD_SKIN_AVX2

// Eight vertices at once from their transposed fields (a vertex's position, normal and weights
// as lanes), written back as lanes. Every float that skinning computes comes out of this one
// compiled copy.
HALVARD_AVX2 void skin_eight(const float* bones, const float* weights, uint32_t count, Vertex* v) {
    alignas(32) float lanes[6 * 8];
    alignas(32) float lane_weights[8 * 8];
    __m256 c[8];
#pragma GCC unroll 8
    for (int l = 0; l < 8; ++l)
        c[l] = _mm256_loadu_ps(reinterpret_cast<const float*>(&v[l]));
    transpose8(c);
    _mm256_store_ps(lanes + 0, c[0]);
    _mm256_store_ps(lanes + 8, c[1]);
    _mm256_store_ps(lanes + 16, c[2]);
    _mm256_store_ps(lanes + 24, c[4]);
    _mm256_store_ps(lanes + 32, c[5]);
    _mm256_store_ps(lanes + 40, c[6]);
    __m256 w[8];
#pragma GCC unroll 8
    for (int l = 0; l < 8; ++l)
        w[l] = _mm256_loadu_ps(weights + 8 * l);
    transpose8(w);
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k)
        _mm256_store_ps(lane_weights + 8 * k, w[k]);
    skin_lanes(bones, lane_weights, count, lanes);
    c[0] = _mm256_load_ps(lanes + 0);
    c[1] = _mm256_load_ps(lanes + 8);
    c[2] = _mm256_load_ps(lanes + 16);
    c[4] = _mm256_load_ps(lanes + 24);
    c[5] = _mm256_load_ps(lanes + 32);
    c[6] = _mm256_load_ps(lanes + 40);
    transpose8(c);
#pragma GCC unroll 8
    for (int l = 0; l < 8; ++l)
        _mm256_storeu_ps(reinterpret_cast<float*>(&v[l]), c[l]);
}

#endif

}  // namespace

#ifdef HALVARD_SKIN_AVX2
// Each lane's steps are exactly those of skin_one: a lane whose weight is 0 keeps its sums (a
// blend, not a product by 0), and a matrix is read only when some lane's weight is not 0.
[[gnu::noinline]] HALVARD_AVX2 void skin_lanes(const float* bones, const float* weights, uint32_t count,
                                               float* lanes) {
    const __m256 x = _mm256_load_ps(lanes + 0), y = _mm256_load_ps(lanes + 8), z = _mm256_load_ps(lanes + 16);
    const __m256 nx = _mm256_load_ps(lanes + 24), ny = _mm256_load_ps(lanes + 32), nz = _mm256_load_ps(lanes + 40);
    const __m256 zero = _mm256_setzero_ps();
    __m256 acc[6] = {zero, zero, zero, zero, zero, zero};
    for (uint32_t k = 0; k < count; ++k) {
        const __m256 w = _mm256_load_ps(weights + 8 * k);
        const __m256 skip = _mm256_cmp_ps(w, zero, _CMP_EQ_OQ);
        if (_mm256_movemask_ps(skip) == 0xFF)
            continue;
        const float* m = bones + 12 * k;
#pragma GCC unroll 3
        for (int axis = 0; axis < 3; ++axis) {
            const __m256 m0 = _mm256_broadcast_ss(m + axis), m3 = _mm256_broadcast_ss(m + 3 + axis);
            const __m256 m6 = _mm256_broadcast_ss(m + 6 + axis), m9 = _mm256_broadcast_ss(m + 9 + axis);
            __m256 t = _mm256_mul_ps(y, m3);
            t = _mm256_fmadd_ps(x, m0, t);
            t = _mm256_fmadd_ps(z, m6, t);
            t = _mm256_add_ps(t, m9);
            acc[axis] = _mm256_blendv_ps(_mm256_fmadd_ps(w, t, acc[axis]), acc[axis], skip);
            __m256 n = _mm256_mul_ps(ny, m3);
            n = _mm256_fmadd_ps(nx, m0, n);
            n = _mm256_fmadd_ps(nz, m6, n);
            acc[3 + axis] = _mm256_blendv_ps(_mm256_fmadd_ps(w, n, acc[3 + axis]), acc[3 + axis], skip);
        }
    }
#pragma GCC unroll 6
    for (int i = 0; i < 6; ++i)
        _mm256_store_ps(lanes + 8 * i, acc[i]);
}

bool skin_lanes_available() { return have_avx2_fma(); }
#else
bool skin_lanes_available() { return false; }
#endif

[[gnu::noinline]] void skin_vertices(const float* bones, const float* weights, uint32_t count, Vertex* vertices,
                                     uint32_t n) {
#ifdef HALVARD_SKIN_AVX2
    if (have_avx2_fma()) {
        uint32_t i = 0;
        for (; i + 8 <= n; i += 8)
            skin_eight(bones, weights + 8 * i, count, vertices + i);
        if (i < n) {
            // The last few go through the same eight-lane steps, so a vertex's result never
            // depends on where a batch ends.
            Vertex tail[8];
            float tail_weights[64] = {};
            const uint32_t left = n - i;
            std::copy(vertices + i, vertices + n, tail);
            std::memcpy(tail_weights, weights + 8 * i, sizeof(float) * 8 * left);
            skin_eight(bones, tail_weights, count, tail);
            std::copy(tail, tail + left, vertices + i);
        }
        return;
    }
#endif
    for (uint32_t i = 0; i < n; ++i)
        skin_one(bones, weights + 8 * i, count, vertices[i]);
}

}  // namespace halvard::gpu::vertex_elements
