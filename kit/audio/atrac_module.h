#pragma once
// The sceAtrac3plus module: six ATRAC ids whose RIFF tracks the game hands over
// whole or streams through its buffer, decoded one frame at a time into the
// buffers it plays through sceAudio.

#include <functional>
#include <memory>

#include "kit/audio/atrac_decoder.h"

namespace halvard {

class HleRegistrar;

void register_atrac(HleRegistrar& registrar);

namespace audio {
struct AtracContext;
}

// The context of an ATRAC id (0..5), or null when the id has none.
audio::AtracContext* atrac_context(uint32_t id);

// Tests put a decoder double behind every context made from now on; an empty
// function goes back to FFmpeg's decoder.
void set_atrac_decoder_factory_for_tests(std::function<std::unique_ptr<audio::AtracFrameDecoder>()> factory);
// Frees every ATRAC id.
void reset_atrac_for_tests();

}  // namespace halvard
