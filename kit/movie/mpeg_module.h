#pragma once
// The sceMpeg and sceJpeg modules.

namespace halvard {

class HleRegistrar;

void register_mpeg(HleRegistrar& registrar);

// Whether a movie is playing now (fast loading asks once a vblank).
bool mpeg_active();

// Tests start from no instance and an empty picture store.
void reset_mpeg_for_tests();

namespace movie {
class PictureStore;
// The module's picture store, for tests that place a YCbCr picture.
PictureStore& mpeg_state_for_tests();
}  // namespace movie

}  // namespace halvard
