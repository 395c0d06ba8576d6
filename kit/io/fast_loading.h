#pragma once
// The fast-loading detector: lets virtual time run faster than real time while the game loads.

namespace halvard::fast_loading {

// One step, once per vblank (reads the kernel's virtual clock and the settings).
void update();
// One read of a file on the disc image.
void note_disc_read();
// Whether loading may now run faster than real time.
bool active();

}  // namespace halvard::fast_loading
