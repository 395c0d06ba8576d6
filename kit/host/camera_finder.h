#pragma once
// The camera finder of the guest-memory probes: while the camera turns it looks for the
// words the game keeps its camera in, the rotation basis (words equal to the view
// matrix's numbers) and angle or rate words that follow the yaw and the pitch, narrowing
// each down frame by frame, and can point the runtime's write watch at what it found.

namespace corvane {
class Runtime;
}

namespace halvard::probe {

struct CameraRecord;

// One frame, with a valid camera record (SKELDA_FIND_CAMERA set).
void find_camera(corvane::Runtime& runtime, const CameraRecord& camera);

}  // namespace halvard::probe
