// Exact and fused VFPU dot products.

#include "runtime/vfpu_dot.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "runtime/allegrex_context.h"
#include "runtime/vfpu_registers.h"

namespace corvane {

void set_vfpu_dot_mode_from(const char* value) {
    if (value == nullptr || value[0] == '\0') return;
    AllegrexContext::vfpu_dot_mode() = std::strcmp(value, "ppsspp") == 0 ? 1 : 0;
}

bool vfpu_dot_fused() { return AllegrexContext::vfpu_dot_mode() == 1; }

float vfpu_dot_fused_chain(const float a[], const float b[], unsigned n) {
    if (n == 0) return 0.0f;
    float r = a[0] * b[0];
    for (unsigned i = 1; i < n; ++i) r = std::fma(a[i], b[i], r);
    return r;
}

float vfpu_dot_rounded_sum(const float a[], const float b[], unsigned n) {
    float s = 0.0f;
    for (unsigned i = 0; i < n; ++i) {
        const float p = a[i] * b[i];
        s = s + p;
    }
    return s;
}

float vfpu_dot_exact(const float a[], const float b[], unsigned n) {
    if (n > 4) n = 4;
    int32_t exponent[4];
    uint64_t product[4];
    bool negative[4];
    unsigned count = 0;
    int32_t largest = 0;
    for (unsigned j = 0; j < n; ++j) {
        const uint32_t x = vfpu_bits(a[j]);
        const uint32_t y = vfpu_bits(b[j]);
        const uint32_t ex = (x >> 23) & 0xFF;
        const uint32_t ey = (y >> 23) & 0xFF;
        // An infinity or NaN anywhere: the ordinary sum over every lane.
        if (ex == 255 || ey == 255) return vfpu_dot_rounded_sum(a, b, n);
        if (ex == 0 || ey == 0) continue;
        negative[count] = ((x ^ y) >> 31) != 0;
        exponent[count] = static_cast<int32_t>(ex + ey) - 127;
        product[count] = static_cast<uint64_t>(0x800000 | (x & 0x7FFFFF)) * (0x800000 | (y & 0x7FFFFF));
        if (count == 0 || exponent[count] > largest) largest = exponent[count];
        ++count;
    }
    if (count == 0) return 0.0f;

    int64_t sum = 0;
    for (unsigned j = 0; j < count; ++j) {
        const int32_t gap = largest - exponent[j];
        if (gap > 42) continue;
        const int64_t term = static_cast<int64_t>(product[j] >> (gap + 21));
        sum += negative[j] ? -term : term;
    }
    if (sum == 0) return 0.0f;

    const uint32_t sign = sum < 0 ? 0x80000000u : 0u;
    const uint64_t mag = sum < 0 ? static_cast<uint64_t>(-sum) : static_cast<uint64_t>(sum);
    const int32_t z = std::countl_zero(mag);
    const int32_t biased = largest - z + 38;
    if (biased <= 0) return vfpu_float(sign);
    if (biased >= 255) return vfpu_float(sign | 0x7F800000);
    const uint64_t mantissa = z <= 39 ? mag >> (40 - z) : mag << (z - 40);
    return vfpu_float(sign | (static_cast<uint32_t>(biased) << 23) | (static_cast<uint32_t>(mantissa) & 0x7FFFFF));
}

float vfpu_dot(const float a[4], const float b[4], unsigned n) {
    if (n > 4) n = 4;
    // A NaN compares unequal to 0 and so counts as non-zero; -0 does not.
    for (unsigned i = n; i < 4; ++i) {
        if (a[i] != 0.0f || b[i] != 0.0f) {
            n = 4;
            break;
        }
    }
    if (vfpu_dot_fused()) return vfpu_dot_fused_chain(a, b, n);
    return vfpu_dot_exact(a, b, n);
}

}  // namespace corvane
