#include "kit/io/fast_loading.h"

namespace halvard::fast_loading {

// Until the detector exists nothing is ever detected as loading.
void update() {}

void note_disc_read() {}

bool active() { return false; }

}  // namespace halvard::fast_loading
