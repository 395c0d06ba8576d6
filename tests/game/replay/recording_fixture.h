#pragma once
// Recordings made by the real record backend around the paint backend, from draws a
// test describes frame by frame.

#include <string>
#include <vector>

#include "kit/gpu/draw_call.h"
#include "runtime/guest_memory.h"

namespace replay_test {

// One draw through the transformed path into the target at 0x04000000, with a texture
// at `texture` when it is not 0.
halvard::gpu::DrawCall simple_draw(float x, uint32_t texture = 0);

// Records `frames` (each a list of draws) through "record" around "paint" into `path`;
// returns what the backend printed.
std::string record_frames(const std::string& path, const std::vector<std::vector<halvard::gpu::DrawCall>>& frames,
                          corvane::GuestMemory& memory);

// The folders "<prefix><this process's id>-..." in the temporary folder: the private
// capture folders this process has left.
int own_folders(const std::string& prefix);

}  // namespace replay_test
