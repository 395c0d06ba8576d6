#pragma once
// SDL's first start-up (the audio device's, or the window's) opens the message
// bus's client library, and with it half a dozen more: a millisecond or two of
// loading. Started early on a thread of its own, the loading overlaps the
// program's own start-up, and SDL's later open finds the library loaded.

namespace halvard::audio {

// Once per process; returns at once. A missing library is no error: SDL does without it too.
void warm_up_sdl_libraries();

}  // namespace halvard::audio
