#include "kit/gpu/vertex_elements.h"

#include <cmath>

namespace halvard::gpu::vertex_elements {

namespace {

// One output axis of matrix m applied to (x, y, z); the fused steps and their order are part
// of the result.
inline float axis_of(const float* m, int axis, float x, float y, float z) {
    float t = y * m[3 + axis];
    t = std::fma(x, m[0 + axis], t);
    return std::fma(z, m[6 + axis], t);
}

}  // namespace

// On x86-64 a copy with the FMA instructions is picked at load time where the processor has them;
// a fused step is correctly rounded either way, so both copies give the same numbers.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define HALVARD_SKIN_CLONES __attribute__((target_clones("fma", "default")))
#else
#define HALVARD_SKIN_CLONES
#endif

HALVARD_SKIN_CLONES [[gnu::noinline]] void skin_vertex(const float* bones, const float* weights, uint32_t count, float position[3],
                                   float normal[3]) {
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
    for (int i = 0; i < 3; ++i) {
        position[i] = acc[i];
        normal[i] = acc[3 + i];
    }
}

}  // namespace halvard::gpu::vertex_elements
