#pragma once
// The sceMpeg and sceJpeg modules.

namespace halvard {

class HleRegistrar;

void register_mpeg(HleRegistrar& registrar);

// Whether a movie is playing now (fast loading asks once a vblank).
bool mpeg_active();

}  // namespace halvard
