#include "kit/gpu/matrices.h"

#include <cmath>

namespace halvard::gpu {

void multiply_matrices(float* out, const float* left, const float* right) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k) sum = std::fma(left[k * 4 + r], right[c * 4 + k], sum);
            out[c * 4 + r] = sum;
        }
    }
}

Matrix4 multiply_matrices(const float* left, const float* right) {
    Matrix4 out{};
    multiply_matrices(out.data(), left, right);
    return out;
}

Matrix4 multiply_matrices(const Matrix4& left, const Matrix4& right) {
    return multiply_matrices(left.data(), right.data());
}

}  // namespace halvard::gpu
