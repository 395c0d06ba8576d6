#include "game/audio_capture.h"

namespace halvard {

void register_audio_capture(HleRegistrar&) {}

}  // namespace halvard
