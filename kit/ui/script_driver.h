#pragma once
// The input-script driver of a windowed run: turns the steps of SKELDA_INPUT_SCRIPT and of
// the live file into SDL events, virtual-gamepad changes and shell calls, one script frame
// per drawn interface frame, and releases held inputs after their hold time.

#include <cstdint>

namespace halvard::host::script {
struct Steps;
}

namespace halvard::ui::script {

// The mouse id of every mouse event the driver pushes.
inline constexpr uint32_t script_mouse_id = 0xFFFFFF00;

// Loads the script and prepares the virtual gamepad and scripted input; only the first call
// does anything.
void attach();
// Advances the script by one frame.
void tick();

// An axis value -1..1 (clamped) as the virtual gamepad's 16-bit value, truncated toward zero.
int16_t axis_value(double value);

// Tests only: attaches with the given steps in place of the environment's, and the
// driver's frame counter.
void attach_with(const host::script::Steps& steps, bool pad_steps, bool mouse_steps);
uint64_t frame_for_tests();
void reset_for_tests();

}  // namespace halvard::ui::script
