#pragma once
// The controller HLE, sceCtrl: buffered reads of pad samples, immediate peeks, and the latch
// of button edges between reads. The pad comes from the active shell's sample. Two vblank
// hooks, installed by the first buffered read and the first latch read, model the PSP's
// sampling at every vblank: one counts the samples a buffered read may take, the other
// accumulates the latch.

#include <cstdint>

#include "kit/host/pad_state.h"

namespace corvane {
class GuestMemory;
struct AllegrexContext;
}  // namespace corvane

namespace halvard {

class HleRegistrar;

inline constexpr uint32_t kMaxPendingSamples = 64;
inline constexpr uint32_t kSampleRecordSize = 16;

// 1 for 0, else at most 64.
uint32_t clamp_sample_count(uint32_t count);

class Controller {
public:
    // SKELDA_CTRL_READ_WAITS and SKELDA_PAD_AT_FLIP as they stand now.
    static Controller from_environment();
    Controller(bool read_waits, bool pad_at_flip) : read_waits_(read_waits), pad_at_flip_(pad_at_flip) {}

    // The guest's pad now: the active shell's sample (neutral without one), with the right
    // stick as the game profile's camera hooks want it.
    host::PadState current_pad_sample();
    // count records of the sample at address, all stamped with the kernel's time now.
    void write_samples(corvane::GuestMemory& memory, uint32_t address, uint32_t count, const host::PadState& sample);

    // The seven functions' bodies; each ends the HLE call.
    void set_sampling_cycle(corvane::AllegrexContext& context);
    void set_sampling_mode(corvane::AllegrexContext& context);
    void read_buffer_positive(corvane::GuestMemory& memory, corvane::AllegrexContext& context);
    void peek_buffer_positive(corvane::GuestMemory& memory, corvane::AllegrexContext& context);
    void peek_latch(corvane::GuestMemory& memory, corvane::AllegrexContext& context);
    void read_latch(corvane::GuestMemory& memory, corvane::AllegrexContext& context);

    // Writes the latch record at address (none for 0) and answers the latch's sample count,
    // clearing the latch.
    uint32_t read_ctrl_latch(corvane::GuestMemory& memory, uint32_t address);
    // The vblank hooks.
    void take_ctrl_samples();
    void sample_ctrl_latch();

    uint32_t pending_samples() const { return pending_samples_; }

private:
    bool sample_hook_installed_ = false;
    uint32_t pending_samples_ = 0;
    bool reader_waiting_ = false;
    bool latch_installed_ = false;
    uint32_t latch_previous_ = 0;
    uint32_t latch_make_ = 0;
    uint32_t latch_break_ = 0;
    uint32_t latch_count_ = 0;
    bool read_waits_;
    bool pad_at_flip_;
};

// The process's controller, built on first use.
Controller& controller();
// Tests only: a fresh controller, its switches read again. The kernel's hooks reach it
// through controller(), so they follow.
void reset_controller_for_tests();

// sceCtrlSetIdleCancelThreshold, SetSamplingCycle, SetSamplingMode, ReadBufferPositive,
// PeekBufferPositive, PeekLatch and ReadLatch, in that order.
void register_controller(HleRegistrar& registrar);

}  // namespace halvard
