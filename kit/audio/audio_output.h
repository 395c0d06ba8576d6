#pragma once
// The sceAudio module: eight PCM output channels and the output2 channel. Every output call
// converts its block to stereo, mixes it into the audio sink at once at the channel's write
// position, then holds the caller for the playing time of the previous block in virtual time,
// so the guest runs exactly one block ahead of its sound.

#include <array>
#include <cstdint>
#include <vector>

namespace corvane {
class Runtime;
struct AllegrexContext;
}  // namespace corvane

namespace halvard {

class HleRegistrar;

namespace audio {

constexpr uint32_t kAudioError = 0x80260002;
constexpr uint32_t kChannelCount = 8;

// The PSP's channel sample counts: 64 to 65472 frames in steps of 64. The reserving and
// length calls refuse any other, so no block holds its caller longer than 65472 frames.
constexpr bool valid_sample_count(uint32_t count) { return count >= 64 && count <= 65472 && count % 64 == 0; }

// The output2 channel takes any sample count from 17 to 4111 frames and refuses the others
// with its own code; a second reserve while it is reserved has another.
constexpr uint32_t kOutput2CountError = 0x80000104;
constexpr uint32_t kOutput2Reserved = 0x80268002;
constexpr bool valid_output2_sample_count(uint32_t count) { return count > 16 && count < 4112; }
// The output2 reserve reads its count without the top bit: 0x8000100F reserves 4111 frames,
// and that is the count the channel's blocks then carry.
constexpr uint32_t output2_reserve_count(uint32_t argument) { return argument & 0x7FFFFFFF; }

struct AudioChannel {
    bool reserved = false;
    uint32_t sample_count = 0;
    uint32_t format = 0;      // 0x10: mono samples; else interleaved stereo
    uint64_t free_at = 0;     // µs of virtual time when the last block has played
    uint64_t write_position = 0;
};

struct AudioOutputState {
    std::array<AudioChannel, kChannelCount> channels{};
    int32_t output2 = -1;
    std::vector<int16_t> scratch;
};

// The process's channel table; tests reset it by assigning a fresh record.
AudioOutputState& audio_output_state();

// The output call of every output function: channel, volumes, block address; finishes or
// delays the calling thread itself.
void output_block(corvane::Runtime& runtime, corvane::AllegrexContext& context, uint32_t channel,
                  uint32_t left_volume, uint32_t right_volume, uint32_t address);

}  // namespace audio

// Binds the 13 sceAudio functions, sceAudioOutputPanned only when the NID table knows it.
void register_audio(HleRegistrar& registrar);

}  // namespace halvard
