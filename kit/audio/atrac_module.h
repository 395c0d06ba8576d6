#pragma once
// The sceAtrac3plus module.

namespace halvard {

class HleRegistrar;

void register_atrac(HleRegistrar& registrar);

}  // namespace halvard
