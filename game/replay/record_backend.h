#pragma once
// The "record" GE backend: it wraps another backend, passes every call on unchanged and,
// for a window of frames, writes each call with the guest memory it reads to a .gerec
// file that the replay tool plays back without the game.
//   SKELDA_GE_RECORD         the recording's path (none: nothing is recorded)
//   SKELDA_GE_RECORD_AT      the first frame to record (default 1)
//   SKELDA_GE_RECORD_FRAMES  how many frames (default 3)
//   SKELDA_GE_RECORD_INNER   the backend that draws (default vulkan)

#include <memory>

#include "kit/gpu/ge_backend.h"

namespace skelda::gerec {

inline constexpr const char* kRecordBackendName = "record";
inline constexpr const char* kRecordBackendDescription = "records another backend's calls to a .gerec file";

// The recording backend around the backend SKELDA_GE_RECORD_INNER names, or null (with
// a line on standard error) when there is no such backend.
std::unique_ptr<halvard::gpu::GeBackend> make_record_backend();
// The same, saying so once when the recording grows past `replayable_bytes` (the replay
// tool's limit for the one above; tests give a smaller one).
std::unique_ptr<halvard::gpu::GeBackend> make_record_backend(uint64_t replayable_bytes);

// Registers "record" with its description; the program entry calls it after the null backend.
void register_record_backend();

}  // namespace skelda::gerec
