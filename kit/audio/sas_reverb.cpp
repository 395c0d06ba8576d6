/*
 * Reproduces the SPU reverb on the effect sends. A preset's registers give gains and positions in
 * a circular work area, and tick runs one sample pair through reflections, comb filters and two
 * all-pass stages there. The type and parameter setters both go through load_registers, which
 * rebuilds the registers and then the offsets tick relies on. Process feeds tick either every
 * frame or, in half-rate mode, every second frame with filters on both sides. Work area, position
 * and filter histories persist between calls, so a stream can be cut into blocks of any length.
 */
#include "kit/audio/sas_reverb.h"

#include <algorithm>

#include "kit/settings/env.h"

namespace halvard::audio {

namespace {

struct Preset {
    // Positions count in units of four samples, while work_bytes is in bytes, two per sample. Type
    // 1 has 0x26C0 bytes, or 4960 samples, and its farthest position, 0x04D6, is sample 4952.
    std::array<uint16_t, 32> registers;
    uint32_t work_bytes;
};

// The SPU's reverb presets: 32 registers in the SPU's order, then the work-area size.
constexpr Preset kPresets[SasReverb::kTypes] = {
    {{0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0001,
      0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0000, 0x0000, 0x0001, 0x0001, 0x0001, 0x0001,
      0x0001, 0x0001, 0x0000, 0x0000, 0x0001, 0x0001, 0x0001, 0x0001, 0x0000, 0x0000},
     0x10},
    {{0x007D, 0x005B, 0x6D80, 0x54B8, 0xBED0, 0x0000, 0x0000, 0xBA80, 0x5800, 0x5300, 0x04D6,
      0x0333, 0x03F0, 0x0227, 0x0374, 0x01EF, 0x0334, 0x01B5, 0x0000, 0x0000, 0x0000, 0x0000,
      0x0000, 0x0000, 0x0000, 0x0000, 0x01B4, 0x0136, 0x00B8, 0x005C, 0x8000, 0x8000},
     0x26C0},
    {{0x0033, 0x0025, 0x70F0, 0x4FA8, 0xBCE0, 0x4410, 0xC0F0, 0x9C00, 0x5280, 0x4EC0, 0x03E4,
      0x031B, 0x03A4, 0x02AF, 0x0372, 0x0266, 0x031C, 0x025D, 0x025C, 0x018E, 0x022F, 0x0135,
      0x01D2, 0x00B7, 0x018F, 0x00B5, 0x00B4, 0x0080, 0x004C, 0x0026, 0x8000, 0x8000},
     0x1F40},
    {{0x00B1, 0x007F, 0x70F0, 0x4FA8, 0xBCE0, 0x4510, 0xBEF0, 0xB4C0, 0x5280, 0x4EC0, 0x0904,
      0x076B, 0x0824, 0x065F, 0x07A2, 0x0616, 0x076C, 0x05ED, 0x05EC, 0x042E, 0x050F, 0x0305,
      0x0462, 0x02B7, 0x042F, 0x0265, 0x0264, 0x01B2, 0x0100, 0x0080, 0x8000, 0x8000},
     0x4840},
    {{0x00E3, 0x00A9, 0x6F60, 0x4FA8, 0xBCE0, 0x4510, 0xBEF0, 0xA680, 0x5680, 0x52C0, 0x0DFB,
      0x0B58, 0x0D09, 0x0A3C, 0x0BD9, 0x0973, 0x0B59, 0x08DA, 0x08D9, 0x05E9, 0x07EC, 0x04B0,
      0x06EF, 0x03D2, 0x05EA, 0x031D, 0x031C, 0x0238, 0x0154, 0x00AA, 0x8000, 0x8000},
     0x6FE0},
    {{0x01A5, 0x0139, 0x6000, 0x5000, 0x4C00, 0xB800, 0xBC00, 0xC000, 0x6000, 0x5C00, 0x15BA,
      0x11BB, 0x14C2, 0x10BD, 0x11BC, 0x0DC1, 0x11C0, 0x0DC3, 0x0DC0, 0x09C1, 0x0BC4, 0x07C1,
      0x0A00, 0x06CD, 0x09C2, 0x05C1, 0x05C0, 0x041A, 0x0274, 0x013A, 0x8000, 0x8000},
     0xADE0},
    {{0x033D, 0x0231, 0x7E00, 0x5000, 0xB400, 0xB000, 0x4C00, 0xB000, 0x6000, 0x5400, 0x1ED6,
      0x1A31, 0x1D14, 0x183B, 0x1BC2, 0x16B2, 0x1A32, 0x15EF, 0x15EE, 0x1055, 0x1334, 0x0F2D,
      0x11F6, 0x0C5D, 0x1056, 0x0AE1, 0x0AE0, 0x07A2, 0x0464, 0x0232, 0x8000, 0x8000},
     0xF6C0},
    {{0x0001, 0x0001, 0x7FFF, 0x7FFF, 0x0000, 0x0000, 0x0000, 0x8100, 0x0000, 0x0000, 0x1FFF,
      0x0FFF, 0x1005, 0x0005, 0x0000, 0x0000, 0x1005, 0x0005, 0x0000, 0x0000, 0x0000, 0x0000,
      0x0000, 0x0000, 0x0000, 0x0000, 0x1004, 0x1002, 0x0004, 0x0002, 0x8000, 0x8000},
     0x18040},
    {{0x0001, 0x0001, 0x7FFF, 0x7FFF, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x1FFF,
      0x0FFF, 0x1005, 0x0005, 0x0000, 0x0000, 0x1005, 0x0005, 0x0000, 0x0000, 0x0000, 0x0000,
      0x0000, 0x0000, 0x0000, 0x0000, 0x1004, 0x1002, 0x0004, 0x0002, 0x8000, 0x8000},
     0x18040},
    {{0x0017, 0x0013, 0x70F0, 0x4FA8, 0xBCE0, 0x4510, 0xBEF0, 0x8500, 0x5F80, 0x54C0, 0x0371,
      0x02AF, 0x02E5, 0x01DF, 0x02B0, 0x01D7, 0x0358, 0x026A, 0x01D6, 0x011E, 0x012D, 0x00B1,
      0x011F, 0x0059, 0x01A0, 0x00E3, 0x0058, 0x0040, 0x0028, 0x0014, 0x8000, 0x8000},
     0x3C00},
};

// Register indices.
enum : int {
    // The order must match the rows of kPresets. tick reads the v entries as signed gains and the
    // others serve as positions or distances.
    dAPF1 = 0, dAPF2, vIIR, vCOMB1, vCOMB2, vCOMB3, vCOMB4, vWALL, vAPF1, vAPF2,
    mLSAME, mRSAME, mLCOMB1, mRCOMB1, mLCOMB2, mRCOMB2, dLSAME, dRSAME, mLDIFF, mRDIFF,
    mLCOMB3, mRCOMB3, mLCOMB4, mRCOMB4, dLDIFF, dRDIFF, mLAPF1, mRAPF1, mLAPF2, mRAPF2, vLIN, vRIN,
};

// The half-band filter of the half-rate mode: 39 taps, and the 20 outer ones for upsampling.
constexpr int32_t kDown[39] = {-1, 0, 2, 0, -10, 0, 35, 0, -103, 0, 266, 0, -616, 0, 1332, 0, -2960, 0, 10246, 16384,
                               10246, 0, -2960, 0, 1332, 0, -616, 0, 266, 0, -103, 0, 35, 0, -10, 0, 2, 0, -1};
// These are the even-numbered taps of kDown; the centre 16384 and the zeros are left out. They add
// up to 16382, close to 2^14, where all of kDown adds up to 32766, close to 2^15, hence the
// different shifts in process.
constexpr int32_t kUp[20] = {-1, 2, -10, 35, -103, 266, -616, 1332, -2960, 10246,
                             10246, -2960, 1332, -616, 266, -103, 35, -10, 2, -1};

int32_t sat(int64_t x) { return static_cast<int32_t>(std::clamp<int64_t>(x, -32768, 32767)); }

}  // namespace

const std::array<uint16_t, 32>& reverb_preset(int type) { return kPresets[type].registers; }
uint32_t reverb_work_bytes(int type) { return kPresets[type].work_bytes; }

bool spu_rate_switch() {
    static const bool on = env_set("SAS_REVERB_SPU_RATE");
    return on;
}

SasReverb::SasReverb() : half_rate(spu_rate_switch()) {}

// Starts from the untouched preset each time. The offsets come last because they are computed from
// the adjusted registers.
void SasReverb::load_registers() {
    regs = kPresets[type_].registers;
    if (type_ == 7 || type_ == 8)
        adjust_delay_and_feedback();
    prepare_offsets();
}

// Moves the taps d units behind the point where each side is written. Delay 64 gives 2061, and 127
// gives 4090, which still leaves the right tap at 4095 - 4090 = 5. The floor of 1 keeps the tap
// off the write position. Feedback 127 becomes a wall gain of -32512, just under full strength and
// inverted.
void SasReverb::adjust_delay_and_feedback() {
    const int d = std::max(1, delay_ * 4090 / 127);
    regs[mLCOMB1] = static_cast<uint16_t>(regs[mLSAME] - d);
    regs[dLSAME] = static_cast<uint16_t>(regs[mLSAME] - d);
    regs[mRCOMB1] = static_cast<uint16_t>(regs[mRSAME] - d);
    regs[dRSAME] = static_cast<uint16_t>(regs[mRSAME] - d);
    regs[vWALL] = static_cast<uint16_t>(-256 * feedback_);
}

void SasReverb::set_type(int type) {
    // The unsigned comparison catches negative types as well.
    if (static_cast<unsigned>(type) > 9)
        type = 0;
    // Choosing the current type again keeps the echo that is still sounding. The empty test lets
    // the first choice through even if it equals the initial type.
    if (type == type_ && !work.empty())
        return;
    type_ = type;
    work.assign(kPresets[type].work_bytes / 2, 0);
    pos = 0;
    in_left.fill(0);
    in_right.fill(0);
    out_left_history.fill(0);
    out_right_history.fill(0);
    in_index = 0;
    out_index = 0;
    phase = false;
    // Has to follow the resizing of the work area, since the offsets are reduced modulo its size.
    load_registers();
}

// The work area is not cleared, so the existing echo goes on with the new taps.
void SasReverb::set_param(int delay, int feedback) {
    delay_ = std::clamp(delay, 0, 127);
    feedback_ = std::clamp(feedback, 0, 127);
    load_registers();
}

void SasReverb::prepare_offsets() {
    const int64_t n = static_cast<int64_t>(work.size());
    if (n == 0)
        return;
    // A plain remainder would be negative for -1, the sample before register 0; this gives n - 1.
    auto norm = [n](int64_t v) { return static_cast<uint32_t>(((v % n) + n) % n); };
    for (int i = 0; i < 32; ++i) {
        offset[size_t(i)] = norm(4 * int64_t(regs[size_t(i)]));
        offset_before[size_t(i)] = norm(4 * int64_t(regs[size_t(i)]) - 1);
    }
    offset_apf[0] = norm(4 * (int64_t(regs[mLAPF1]) - int64_t(regs[dAPF1])));
    offset_apf[1] = norm(4 * (int64_t(regs[mRAPF1]) - int64_t(regs[dAPF1])));
    offset_apf[2] = norm(4 * (int64_t(regs[mLAPF2]) - int64_t(regs[dAPF2])));
    offset_apf[3] = norm(4 * (int64_t(regs[mRAPF2]) - int64_t(regs[dAPF2])));
}

// Each tick moves pos on by one, so a sample written at some offset is found one offset lower next
// time. That is why before() returns what the same register wrote in the previous tick, and why an
// all-pass distance of 125 units means 500 ticks.
void SasReverb::tick(int32_t l, int32_t r, int32_t& out_l, int32_t& out_r) {
    const uint32_t n = static_cast<uint32_t>(work.size());
    if (n == 0) {
        out_l = out_r = 0;
        return;
    }
    // Offsets are already reduced modulo n, so one subtraction wraps.
    int16_t* w = work.data();
    auto slot = [&](uint32_t off) -> int16_t& {
        uint32_t i = pos + off;
        if (i >= n)
            i -= n;
        return w[i];
    };
    auto at = [&](int reg) -> int16_t& { return slot(offset[size_t(reg)]); };
    auto before = [&](int reg) -> int16_t& { return slot(offset_before[size_t(reg)]); };
    auto apf = [&](int which) -> int16_t& { return slot(offset_apf[size_t(which)]); };
    auto gain = [&](int reg) { return int32_t(int16_t(regs[size_t(reg)])); };
    // A 15-bit fraction product. Both factors must fit in 16 bits for the product to fit in 32,
    // which is why sums are saturated before they get here.
    auto mul = [](int32_t a, int32_t b) { return (a * b) >> 15; };

    const int32_t lin = sat(mul(gain(vLIN), l));
    const int32_t rin = sat(mul(gain(vRIN), r));
    const int32_t wall = gain(vWALL);
    const int32_t iir = gain(vIIR);

    // Taken before any write because registers may share a slot: type 1 has both DIFF write
    // positions and both DIFF taps at 0.
    const int32_t l_same_in = at(dLSAME), r_same_in = at(dRSAME);
    const int32_t l_same_old = before(mLSAME), r_same_old = before(mRSAME);
    const int32_t r_diff_in = at(dRDIFF), l_diff_in = at(dLDIFF);
    // A one-pole low-pass: the stored value moves from old towards the input plus wall feedback by
    // the fraction iir. With iir 0x4000, old 0, tap 0 and input 1000 it stores 500.
    auto reflect = [&](int32_t in, int32_t tap, int32_t old) {
        return sat(old + mul(sat(sat(in + mul(tap, wall)) - old), iir));
    };
    at(mLSAME) = int16_t(reflect(lin, l_same_in, l_same_old));
    at(mRSAME) = int16_t(reflect(rin, r_same_in, r_same_old));

    const int32_t l_diff_old = before(mLDIFF), r_diff_old = before(mRDIFF);
    const int32_t l_comb1 = at(mLCOMB1), r_comb1 = at(mRCOMB1);
    // The sides cross here: left is fed from the right tap and right from the left.
    at(mLDIFF) = int16_t(reflect(lin, r_diff_in, l_diff_old));
    at(mRDIFF) = int16_t(reflect(rin, l_diff_in, r_diff_old));

    int32_t lo = sat(mul(gain(vCOMB1), l_comb1) + mul(gain(vCOMB2), at(mLCOMB2)) + mul(gain(vCOMB3), at(mLCOMB3)) +
                     mul(gain(vCOMB4), at(mLCOMB4)));
    int32_t ro = sat(mul(gain(vCOMB1), r_comb1) + mul(gain(vCOMB2), at(mRCOMB2)) + mul(gain(vCOMB3), at(mRCOMB3)) +
                     mul(gain(vCOMB4), at(mRCOMB4)));

    const int32_t a1l = apf(0), a1r = apf(1);
    const int32_t a2l = apf(2), a2r = apf(3);
    // With gain 0x4000, an input of 1000 and a delayed 200, it stores 1000 - 100 = 900 and passes
    // on 200 + 450 = 650.
    auto all_pass = [&](int32_t& lv, int32_t& rv, int32_t al, int32_t ar, int g_reg, int ml, int mr) {
        const int32_t g = gain(g_reg);
        lv = sat(lv - mul(al, g));
        rv = sat(rv - mul(ar, g));
        at(ml) = int16_t(lv);
        at(mr) = int16_t(rv);
        lv = sat(al + mul(lv, g));
        rv = sat(ar + mul(rv, g));
    };
    all_pass(lo, ro, a1l, a1r, vAPF1, mLAPF1, mRAPF1);
    all_pass(lo, ro, a2l, a2r, vAPF2, mLAPF2, mRAPF2);

    out_l = lo;
    out_r = ro;
    pos = (pos + 1 == work.size()) ? 0 : pos + 1;
}

void SasReverb::process(const int32_t* send, int32_t* out, size_t frames) {
    if (!half_rate) {
        for (size_t j = 0; j < frames; ++j)
            tick(sat(send[2 * j]), sat(send[2 * j + 1]), out[2 * j], out[2 * j + 1]);
        return;
    }
    for (size_t j = 0; j < frames; ++j) {
        in_index = (in_index + 1) & 63;
        // Stored twice, 64 apart, so the newest samples can be read as one straight run without
        // wrapping.
        in_left[size_t(in_index)] = in_left[size_t(in_index) + 64] = int16_t(sat(send[2 * j]));
        in_right[size_t(in_index)] = in_right[size_t(in_index) + 64] = int16_t(sat(send[2 * j + 1]));
        const bool was_set = phase;
        phase = !phase;
        if (was_set) {
            // The frame between two ticks needs only the centre tap, which has a gain of exactly
            // one: the output from 9 ticks ago. The other frames interpolate around 9.5 ticks ago,
            // so the two kinds sit half a tick apart.
            const size_t centre = size_t(out_index + 55) % 128;
            out[2 * j] = out_left_history[centre];
            out[2 * j + 1] = out_right_history[centre];
            continue;
        }
        int64_t sum_l = 0, sum_r = 0;
        // The 39 newest inputs, oldest first; the last one read is at in_index + 64.
        const size_t first_in = size_t(in_index) + 64 - 38;
        for (size_t k = 0; k < 39; ++k) {
            sum_l += int64_t(kDown[k]) * in_left[first_in + k];
            sum_r += int64_t(kDown[k]) * in_right[first_in + k];
        }
        int32_t tl, tr;
        tick(sat(sum_l >> 15), sat(sum_r >> 15), tl, tr);
        out_index = (out_index + 1) & 63;
        out_left_history[size_t(out_index)] = out_left_history[size_t(out_index) + 64] = int16_t(tl);
        out_right_history[size_t(out_index)] = out_right_history[size_t(out_index) + 64] = int16_t(tr);
        int64_t up_l = 0, up_r = 0;
        const size_t first_out = size_t(out_index) + 64 - 19;
        for (size_t k = 0; k < 20; ++k) {
            up_l += int64_t(kUp[k]) * out_left_history[first_out + k];
            up_r += int64_t(kUp[k]) * out_right_history[first_out + k];
        }
        out[2 * j] = sat(up_l >> 14);
        out[2 * j + 1] = sat(up_r >> 14);
    }
}

}  // namespace halvard::audio
