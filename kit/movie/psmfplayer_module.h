#pragma once
// The scePsmfPlayer module.

namespace halvard {

class HleRegistrar;

void register_psmfplayer(HleRegistrar& registrar);

}  // namespace halvard
