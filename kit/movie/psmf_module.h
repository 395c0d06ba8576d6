#pragma once
// The scePsmf module.

namespace halvard {

class HleRegistrar;

void register_psmf(HleRegistrar& registrar);
// Tests start from no PSMF record set.
void reset_psmf_for_tests();

}  // namespace halvard
