#pragma once
// GE features drawn only approximately are reported once per (feature, value) in the process.

#include <cstdint>
#include <string>

namespace halvard::gpu {

// "[render] <what> 0x<value> is not emulated" the first time the pair is seen in the process;
// after 32 values of one feature "[render] <what>: further values are not reported" once; empty
// otherwise. Guest values are unbounded (masks, vertex types), so each feature keeps at most 32.
std::string report_not_emulated(const std::string& what, uint32_t value);

}  // namespace halvard::gpu
