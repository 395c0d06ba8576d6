#pragma once
// The sceMpeg and sceJpeg modules.

namespace halvard {

class HleRegistrar;

void register_mpeg(HleRegistrar& registrar);

}  // namespace halvard
