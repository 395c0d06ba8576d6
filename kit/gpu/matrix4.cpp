/*
 * Multiplies column-major 4x4 matrices with separate multiply and add in the source, accumulating
 * each element from k = 0 upward.
 */
#include "kit/gpu/matrix4.h"

namespace halvard::gpu {

void multiply4(float* out, const float* left, const float* right) {
    for (int column = 0; column < 4; ++column) {
        for (int row = 0; row < 4; ++row) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k) sum += left[k * 4 + row] * right[column * 4 + k];
            out[column * 4 + row] = sum;
        }
    }
}

}  // namespace halvard::gpu
