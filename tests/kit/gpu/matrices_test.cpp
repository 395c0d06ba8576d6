#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "kit/gpu/matrices.h"

namespace {

using halvard::gpu::Matrix4;
using halvard::gpu::multiply_matrices;

TEST(Matrices, ProductIsColumnMajorLeftTimesRight) {
    Matrix4 translate{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1};
    Matrix4 scale{2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1};
    // translate x scale scales first: the translation column stays as it is.
    Matrix4 out = multiply_matrices(translate, scale);
    Matrix4 expected{2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 5, 6, 7, 1};
    EXPECT_EQ(out, expected);
    // scale x translate scales the translation too.
    out = multiply_matrices(scale, translate);
    EXPECT_EQ(out[12], 10.0f);
    EXPECT_EQ(out[13], 18.0f);
    EXPECT_EQ(out[14], 28.0f);
}

TEST(Matrices, EachElementIsOneFusedStepPerKInIncreasingOrder) {
    std::mt19937 random(52);
    std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
    for (int round = 0; round < 200; ++round) {
        Matrix4 left, right;
        for (float& f : left) f = value(random);
        for (float& f : right) f = value(random);
        const Matrix4 out = multiply_matrices(left, right);
        for (int c = 0; c < 4; ++c) {
            for (int r = 0; r < 4; ++r) {
                float sum = 0.0f;
                for (int k = 0; k < 4; ++k) sum = std::fma(left[k * 4 + r], right[c * 4 + k], sum);
                uint32_t a, b;
                std::memcpy(&a, &out[c * 4 + r], 4);
                std::memcpy(&b, &sum, 4);
                ASSERT_EQ(a, b) << "row " << r << " column " << c;
            }
        }
    }
}

// A remembered product is the product of the factors it is given now, whichever of them
// changed since the last call, including a factor written in place.
TEST(Matrices, ARememberedProductFollowsEitherFactor) {
    halvard::gpu::RememberedProduct product;
    Matrix4 left{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1};
    Matrix4 right{2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1};
    const auto same = [&] {
        const Matrix4 want = multiply_matrices(left, right);
        return std::memcmp(product.of(left.data(), right.data()), want.data(), sizeof want) == 0;
    };
    EXPECT_TRUE(same());
    EXPECT_TRUE(same());
    right[13] = 9;
    EXPECT_TRUE(same());
    left[0] = -0.0f;  // a sign bit alone
    EXPECT_TRUE(same());
    left[0] = 0.0f;
    EXPECT_TRUE(same());
}

}  // namespace
