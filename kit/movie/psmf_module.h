#pragma once
// The scePsmf module.

namespace halvard {

class HleRegistrar;

void register_psmf(HleRegistrar& registrar);

}  // namespace halvard
