#pragma once
// The reverb of one SAS core, a model of the PlayStation SPU reverb: a work area of 16-bit
// samples addressed relative to a moving position, 32 registers of delays and gains, and the
// ten SPU presets with their work-area sizes. It runs once per output frame, or at half rate
// behind a 39-tap half-band resampler as the SPU does.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvard::audio {

class SasReverb {
public:
    static constexpr int kTypes = 10;

    // Types above 9 (unsigned) become 0. The same type again keeps the tail, unless no work
    // area exists yet.
    void set_type(int type);
    // Delay and feedback clamped to 0..127; the preset's registers copied again (adjusted for
    // types 7 and 8); the work area stays as it is.
    void set_param(int delay, int feedback);
    // Effect send in, reverb out: interleaved stereo, frames of each.
    void process(const int32_t* send, int32_t* out, size_t frames);
    // One reverb step at the work area's own rate.
    void tick(int32_t left, int32_t right, int32_t& out_left, int32_t& out_right);

    int type() const { return type_; }
    int delay() const { return delay_; }
    int feedback() const { return feedback_; }
    const std::array<uint16_t, 32>& registers() const { return regs; }
    const std::vector<int16_t>& work_area() const { return work; }
    std::vector<int16_t>& work_area() { return work; }
    uint32_t position() const { return pos; }
    // Half rate (SKELDA_SAS_REVERB_SPU_RATE by default); the benchmark sets it itself.
    bool half_rate = false;

    SasReverb();

private:
    void load_registers();
    void adjust_delay_and_feedback();
    void prepare_offsets();

    int type_ = 0;
    int delay_ = 0;
    int feedback_ = 0;
    std::array<uint16_t, 32> regs{};
    std::vector<int16_t> work;
    uint32_t pos = 0;
    // The registers' work-area offsets, reduced modulo the work area's size.
    std::array<uint32_t, 32> offset{}, offset_before{};
    std::array<uint32_t, 4> offset_apf{};
    std::array<int16_t, 128> in_left{}, in_right{}, out_left_history{}, out_right_history{};
    int32_t in_index = 0;
    int32_t out_index = 0;
    bool phase = false;
};

// The preset's 32 registers and its work-area size in bytes.
const std::array<uint16_t, 32>& reverb_preset(int type);
// SKELDA_SAS_REVERB_SPU_RATE, read once.
bool spu_rate_switch();
uint32_t reverb_work_bytes(int type);

}  // namespace halvard::audio
