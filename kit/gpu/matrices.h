#pragma once
// 4x4 matrix products of the GE's column-major matrices (element [c * 4 + r] is row r,
// column c), shared by the GPU backends so they project alike, bit for bit.

#include <array>

namespace halvard::gpu {

using Matrix4 = std::array<float, 16>;

// out = left x right; each element is one fused multiply-add per k, k increasing from 0.
Matrix4 multiply_matrices(const Matrix4& left, const Matrix4& right);
Matrix4 multiply_matrices(const float* left, const float* right);
// The same into `out`, which may alias neither factor.
void multiply_matrices(float* out, const float* left, const float* right);

// A product remembered for the last pair of factors: consecutive draws mostly share their
// matrices, and a product costs 64 fused multiply-adds. Bit for bit the product above.
class RememberedProduct {
public:
    // left x right, valid until the next call.
    const float* of(const float* left, const float* right);

private:
    Matrix4 left_{}, right_{}, out_{};
    bool valid_ = false;
};

}  // namespace halvard::gpu
