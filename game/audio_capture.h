#pragma once
// The audio capture instrument (not built yet: installing it binds nothing).

namespace halvard {

class HleRegistrar;

void register_audio_capture(HleRegistrar& registrar);

}  // namespace halvard
