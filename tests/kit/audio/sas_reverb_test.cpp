// The SAS reverb: presets and their adjustment, one tick against a transcription of the
// algorithm over a filled work area, the tail kept across the same type, and the half rate.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "kit/audio/sas_reverb.h"

namespace {

using halvard::audio::SasReverb;

// Checks SasReverb against an independent model. transcribed_tick computes one step in plain
// integer arithmetic on a vector of samples, and the first test runs it in lockstep with tick(),
// comparing outputs and position after each step and the whole work area at the end. The other
// tests go through set_type, set_param and process, and read back registers, work area and
// position. Where a test chooses half_rate, it does so before set_type. sat holds a value within
// 16 bits, as the model needs after nearly every sum.
int sat(int v) { return std::clamp(v, -32768, 32767); }

// One tick written out from the rule, with the index arithmetic as stated.
void transcribed_tick(std::vector<int16_t>& work, const std::array<uint16_t, 32>& r, int p, int L, int R, int& lo,
                      int& ro) {
    const int n = int(work.size());
    // In C++ the remainder takes the sign of the dividend, so a negative index needs the second
    // step: with n = 8, -3 % 8 is -3, plus 8 is 5.
    auto mod = [n](long long i) { return int(((i % n) + n) % n); };
    // Registers count in units of four samples from the moving position p. The reference lets the
    // same helper read and write.
    auto at = [&](int reg) -> int16_t& { return work[size_t(mod(p + 4LL * r[size_t(reg)]))]; };
    auto before = [&](int reg) -> int16_t& {
        long long i = p - 1 + 4LL * r[size_t(reg)];
        return work[size_t(i < 0 ? n - 1 : mod(i))];
    };
    // The difference of two registers can be negative, which is why it goes through mod as a
    // signed value.
    auto apf = [&](int m, int d) -> int16_t& { return work[size_t(mod(p + 4LL * (r[size_t(m)] - r[size_t(d)])))]; };
    // Registers are stored unsigned but the gains are signed: 0x8100 becomes -32512.
    auto g = [&](int reg) { return int(int16_t(r[size_t(reg)])); };
    const int lin = sat((g(30) * L) >> 15), rin = sat((g(31) * R) >> 15);
    // Read before the writes below, so that a register naming a sample written in this tick still
    // yields its old value. The reads of 18, 19, 12 and 13 come after the first two writes and may
    // see them.
    const int dls = at(16), drs = at(17), bls = before(10), brs = before(11), drd = at(25), dld = at(24);
    // Moves the previous sample towards a target by the fraction g(2): from 1000 towards 3000 with
    // 0x4000 gives 2000. The difference is saturated first, which keeps the product within 32
    // bits.
    at(10) = int16_t(sat(bls + ((sat(sat(lin + ((dls * g(7)) >> 15)) - bls) * g(2)) >> 15)));
    at(11) = int16_t(sat(brs + ((sat(sat(rin + ((drs * g(7)) >> 15)) - brs) * g(2)) >> 15)));
    const int bld = before(18), brd = before(19), lc1 = at(12), rc1 = at(13);
    // The feedback crosses over here: the left side takes the sample of register 25, the right
    // side that of 24.
    at(18) = int16_t(sat(bld + ((sat(sat(lin + ((drd * g(7)) >> 15)) - bld) * g(2)) >> 15)));
    at(19) = int16_t(sat(brd + ((sat(sat(rin + ((dld * g(7)) >> 15)) - brd) * g(2)) >> 15)));
    lo = sat(((g(3) * lc1) >> 15) + ((g(4) * at(14)) >> 15) + ((g(5) * at(20)) >> 15) + ((g(6) * at(22)) >> 15));
    ro = sat(((g(3) * rc1) >> 15) + ((g(4) * at(15)) >> 15) + ((g(5) * at(21)) >> 15) + ((g(6) * at(23)) >> 15));
    // The old samples must be held before the stores below, since each is used twice: with an
    // input of 1000, an old sample of 400 and a gain of 0x4000, 800 is stored and 400 + 400 = 800
    // goes on.
    const int a1l = apf(26, 0), a1r = apf(27, 0), a2l = apf(28, 1), a2r = apf(29, 1);
    lo = sat(lo - ((a1l * g(8)) >> 15));
    ro = sat(ro - ((a1r * g(8)) >> 15));
    at(26) = int16_t(lo);
    at(27) = int16_t(ro);
    lo = sat(a1l + ((lo * g(8)) >> 15));
    ro = sat(a1r + ((ro * g(8)) >> 15));
    lo = sat(lo - ((a2l * g(9)) >> 15));
    ro = sat(ro - ((a2r * g(9)) >> 15));
    at(28) = int16_t(lo);
    at(29) = int16_t(ro);
    lo = sat(a2l + ((lo * g(9)) >> 15));
    ro = sat(a2r + ((ro * g(9)) >> 15));
}

TEST(SasReverb, TicksFollowTheRuleStepByStep) {
    std::mt19937 random(104);
    for (int type : {0, 1, 2, 5, 7, 9}) {
        SCOPED_TRACE(type);
        SasReverb reverb;
        reverb.half_rate = false;
        reverb.set_type(type);
        if (type == 7)
            reverb.set_param(40, 90);
        std::vector<int16_t> expected = reverb.work_area();
        // Noise in both areas makes a read from a wrong index show at once; in a zeroed area it
        // could go unnoticed.
        for (size_t i = 0; i < expected.size(); ++i)
            expected[i] = reverb.work_area()[i] = int16_t(random());
        int p = 0;
        for (int step = 0; step < 64; ++step) {
            const int l = int16_t(random()), r = int16_t(random());
            int el, er;
            transcribed_tick(expected, reverb.registers(), p, l, r, el, er);
            int32_t gl, gr;
            reverb.tick(l, r, gl, gr);
            ASSERT_EQ(gl, el) << step;
            ASSERT_EQ(gr, er) << step;
            p = (p + 1) % int(expected.size());
            ASSERT_EQ(reverb.position(), uint32_t(p));
        }
        // Finds a stray write that none of the 64 steps read back.
        EXPECT_EQ(reverb.work_area(), expected);
    }
}

TEST(SasReverb, TypesAndParametersSetTheRegisters) {
    SasReverb reverb;
    // A type out of range falls back to 0.
    reverb.set_type(12);
    EXPECT_EQ(reverb.type(), 0);
    EXPECT_EQ(reverb.work_area().size(), 8u);
    reverb.set_type(7);
    reverb.set_param(127, 127);
    EXPECT_EQ(reverb.registers()[12], 0x1005);
    EXPECT_EQ(reverb.registers()[16], 0x1005);
    EXPECT_EQ(reverb.registers()[13], 0x0005);
    EXPECT_EQ(reverb.registers()[17], 0x0005);
    EXPECT_EQ(reverb.registers()[7], 0x8100);
    EXPECT_EQ(reverb.work_area().size(), 0x18040u / 2);
    reverb.set_type(8);
    reverb.set_param(0, 0);
    EXPECT_EQ(reverb.registers()[12], 0x1FFF - 1);
    EXPECT_EQ(reverb.registers()[7], 0);
    // Both parameters are held within 0 to 127.
    reverb.set_param(-5, 300);
    EXPECT_EQ(reverb.delay(), 0);
    EXPECT_EQ(reverb.feedback(), 127);
    reverb.set_type(3);
    reverb.set_param(10, 20);  // no adjustment outside types 7 and 8
    EXPECT_EQ(reverb.registers(), halvard::audio::reverb_preset(3));
}

TEST(SasReverb, TheSameTypeKeepsItsTailAndParametersKeepTheWorkArea) {
    SasReverb reverb;
    reverb.half_rate = false;
    reverb.set_type(3);
    std::vector<int32_t> send(2 * 256, 5000), out(2 * 256);
    reverb.process(send.data(), out.data(), 256);
    const std::vector<int16_t> tail = reverb.work_area();
    // Without this check a cleared area would pass the comparisons that follow.
    ASSERT_NE(tail, std::vector<int16_t>(tail.size(), 0));
    reverb.set_type(3);
    EXPECT_EQ(reverb.work_area(), tail);
    EXPECT_EQ(reverb.position(), 256u);
    reverb.set_param(3, 4);
    EXPECT_EQ(reverb.work_area(), tail);
    reverb.set_type(4);
    EXPECT_EQ(reverb.work_area(), std::vector<int16_t>(0x6FE0 / 2, 0));
    EXPECT_EQ(reverb.position(), 0u);
}

TEST(SasReverb, SilenceIntoAFreshWorkAreaIsSilence) {
    for (bool half : {false, true})
        for (int type = 1; type <= 9; ++type) {
            SasReverb reverb;
            reverb.half_rate = half;
            reverb.set_type(type);
            // The output starts at 1, so a process that wrote nothing would fail.
            std::vector<int32_t> send(2 * 512, 0), out(2 * 512, 1);
            reverb.process(send.data(), out.data(), 512);
            EXPECT_EQ(out, std::vector<int32_t>(2 * 512, 0)) << type << half;
        }
}

TEST(SasReverb, AtHalfRateEveryOtherFrameTicksAndTheOthersGiveTheCentre) {
    SasReverb half;
    half.half_rate = true;
    half.set_type(2);
    SasReverb full;
    full.half_rate = false;
    full.set_type(2);
    std::vector<int32_t> send(2 * 64, 0), out(2 * 64);
    for (size_t j = 0; j < 64; ++j)
        send[2 * j] = send[2 * j + 1] = int32_t(j * 300) - 9000;
    half.process(send.data(), out.data(), 1);
    EXPECT_EQ(half.position(), 1u);  // the first frame ran a tick
    half.process(send.data() + 2, out.data() + 2, 1);
    EXPECT_EQ(half.position(), 1u);  // the second gave the stored centre sample
    // The alternation carries on across calls: 62 more frames add 31 ticks to the first one.
    half.process(send.data() + 4, out.data() + 4, 62);
    EXPECT_EQ(half.position(), 32u);
    // Input beyond 16 bits is saturated before it enters either rate.
    std::vector<int32_t> loud(2 * 8, 100000), a(2 * 8), b(2 * 8);
    std::vector<int32_t> clamped(2 * 8, 32767);
    SasReverb one, two;
    one.half_rate = two.half_rate = false;
    one.set_type(1);
    two.set_type(1);
    one.process(loud.data(), a.data(), 8);
    two.process(clamped.data(), b.data(), 8);
    EXPECT_EQ(a, b);
}

}  // namespace
