#pragma once
// The sceLibFont module.

namespace halvard {

class HleRegistrar;

void register_font(HleRegistrar& registrar);

}  // namespace halvard
