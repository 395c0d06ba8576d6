#pragma once
// The guest CPU state: plain data, saved and restored whole for every guest thread.
// Its layout is shared with translated code and corpus libraries built apart (ABI 1).

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace corvane {

// General register numbers in Allegrex order.
namespace reg {
inline constexpr unsigned zero = 0, at = 1, v0 = 2, v1 = 3, a0 = 4, a1 = 5, a2 = 6, a3 = 7;
inline constexpr unsigned t0 = 8, t1 = 9, t2 = 10, t3 = 11, t4 = 12, t5 = 13, t6 = 14, t7 = 15;
inline constexpr unsigned s0 = 16, s1 = 17, s2 = 18, s3 = 19, s4 = 20, s5 = 21, s6 = 22, s7 = 23;
inline constexpr unsigned t8 = 24, t9 = 25, k0 = 26, k1 = 27, gp = 28, sp = 29, fp = 30, ra = 31;
}  // namespace reg

// The 32 register names in order, as the register dump prints them.
extern const char* const kGprNames[32];

// Indices into AllegrexContext::vfpu_control.
namespace vfpu_ctrl {
inline constexpr unsigned source_prefix = 0;
inline constexpr unsigned target_prefix = 1;
inline constexpr unsigned destination_prefix = 2;
inline constexpr unsigned condition = 3;
inline constexpr unsigned random_state = 8;  // 8 to 11
}  // namespace vfpu_ctrl

struct AllegrexContext {
    uint32_t gpr[32];
    uint32_t hi;
    uint32_t lo;
    uint32_t pc;
    float fpr[32];
    uint32_t fcr31;
    float vfpu[128];
    uint32_t vfpu_control[16];

    uint32_t& source_prefix() { return vfpu_control[vfpu_ctrl::source_prefix]; }
    uint32_t& target_prefix() { return vfpu_control[vfpu_ctrl::target_prefix]; }
    uint32_t& destination_prefix() { return vfpu_control[vfpu_ctrl::destination_prefix]; }
    uint32_t& vfpu_condition() { return vfpu_control[vfpu_ctrl::condition]; }
    uint32_t* random_state() { return &vfpu_control[vfpu_ctrl::random_state]; }
    uint32_t source_prefix() const { return vfpu_control[vfpu_ctrl::source_prefix]; }
    uint32_t target_prefix() const { return vfpu_control[vfpu_ctrl::target_prefix]; }
    uint32_t destination_prefix() const { return vfpu_control[vfpu_ctrl::destination_prefix]; }
    uint32_t vfpu_condition() const { return vfpu_control[vfpu_ctrl::condition]; }
    const uint32_t* random_state() const { return &vfpu_control[vfpu_ctrl::random_state]; }

    // The process-wide VFPU dot-product mode byte: 0 exact (the default), 1 fused chain.
    // Out of line so that every corpus library sees the program's one byte.
    static uint8_t& vfpu_dot_mode();
};

static_assert(std::is_standard_layout_v<AllegrexContext>);
static_assert(std::is_trivially_copyable_v<AllegrexContext>);
static_assert(sizeof(AllegrexContext) == 848);
static_assert(offsetof(AllegrexContext, gpr) == 0);
static_assert(offsetof(AllegrexContext, hi) == 128);
static_assert(offsetof(AllegrexContext, lo) == 132);
static_assert(offsetof(AllegrexContext, pc) == 136);
static_assert(offsetof(AllegrexContext, fpr) == 140);
static_assert(offsetof(AllegrexContext, fcr31) == 268);
static_assert(offsetof(AllegrexContext, vfpu) == 272);
static_assert(offsetof(AllegrexContext, vfpu_control) == 784);

}  // namespace corvane
