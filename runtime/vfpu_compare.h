#pragma once
// One lane of the VFPU's vcmp and of vmin and vmax, and the condition word vcmp leaves,
// shared by the interpreter and translated code, so that both compute each lane from
// one definition. These only compare and select: no lane is rounded, and a selected
// lane keeps its bits (a NaN its sign and payload).

#include <cstdint>

#include "runtime/vfpu_registers.h"

namespace corvane {

// condition: bits 0 to 3 of the word (FL EQ LT LE TR NE GE GT EZ EN EI ES NZ NN NI NS);
// those from 8 on test a alone. Always inline: translated code names a constant
// condition, and only its case remains.
[[gnu::always_inline]] inline bool vfpu_compare_lane(unsigned condition, float a, float b) {
    const uint32_t magnitude = vfpu_bits(a) & 0x7FFFFFFFu;
    const bool nan = magnitude > 0x7F800000u;
    const bool inf = magnitude == 0x7F800000u;
    const bool all_ones = magnitude >= 0x7F800000u;  // exponent all ones: infinity or NaN
    switch (condition & 15) {
    case 0: return false;
    case 1: return a == b;
    case 2: return a < b;
    case 3: return a <= b;
    case 4: return true;
    case 5: return !(a == b);
    case 6: return a >= b;
    case 7: return a > b;
    case 8: return a == 0.0f;
    case 9: return nan;
    case 10: return inf;
    case 11: return all_ones;
    case 12: return a != 0.0f;
    case 13: return !nan;
    case 14: return !inf;
    default: return !all_ones;
    }
}

// The condition word after a vcmp of n lanes (1 to 4) whose results are bits 0 to n - 1
// of lanes: those bits, bit 4 when any is set and bit 5 when all are; the other bits
// stay.
[[gnu::always_inline]] inline uint32_t vfpu_compare_condition(uint32_t condition, uint32_t lanes, unsigned n) {
    const uint32_t used = (1u << n) - 1;
    lanes &= used;
    uint32_t value = lanes;
    if (lanes != 0) value |= 0x10;
    if (lanes == used) value |= 0x20;
    const uint32_t mask = used | 0x30;
    return (condition & ~mask) | value;
}

// vmin (maximum false) or vmax of one lane: s or t itself. Two numbers compare as floats
// (so +0 and -0 tie, and the tie takes t); where either has an all-ones exponent the bit
// patterns order them: -NaN < -inf < negatives < positives < +inf < +NaN.
[[gnu::always_inline]] inline float vfpu_min_max_lane(bool maximum, float s, float t) {
    const uint32_t a = vfpu_bits(s);
    const uint32_t b = vfpu_bits(t);
    bool take_s;
    if ((a & 0x7F800000u) != 0x7F800000u && (b & 0x7F800000u) != 0x7F800000u) {
        take_s = maximum ? t < s : s < t;
    } else if ((a & b) >> 31) {
        // Both negative: the larger pattern is the smaller value.
        take_s = maximum ? a < b : b < a;
    } else {
        const int32_t sa = static_cast<int32_t>(a);
        const int32_t sb = static_cast<int32_t>(b);
        take_s = maximum ? sb < sa : sa < sb;
    }
    return take_s ? s : t;
}

}  // namespace corvane
