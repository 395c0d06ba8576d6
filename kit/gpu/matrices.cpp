/*
 * Computes column-major 4x4 products with fused multiply-adds; the array overload and the one that
 * returns a matrix both end in the pointer version, so all round alike. A one-entry cache skips
 * the work for a repeated pair.
 */
#include "kit/gpu/matrices.h"

#include <cmath>
#include <cstring>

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

const float* RememberedProduct::of(const float* left, const float* right) {
    // The compare is bytewise: 0.0 and -0.0 count as different, which costs only a recomputation,
    // never a wrong product.
    if (!valid_ || std::memcmp(left_.data(), left, sizeof left_) != 0 ||
        std::memcmp(right_.data(), right, sizeof right_) != 0) {
        std::memcpy(left_.data(), left, sizeof left_);
        std::memcpy(right_.data(), right, sizeof right_);
        multiply_matrices(out_.data(), left_.data(), right_.data());
        valid_ = true;
    }
    return out_.data();
}

Matrix4 multiply_matrices(const Matrix4& left, const Matrix4& right) {
    return multiply_matrices(left.data(), right.data());
}

}  // namespace halvard::gpu
