#pragma once
// The guest-memory probes: developer instruments that write fixed values to chosen guest
// addresses every frame, find every copy of a float or a whole number and overwrite
// them, find 16-bit fields that move by a step while the camera turns, and find the words
// the game keeps its camera in. Each is switched on by its own SKELDA_ variable and costs
// nothing without it; the display hub calls camera_frame once per flip.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
class Runtime;
class GuestMemory;
}

namespace halvard::probe {

// What a renderer knows of the game's camera this frame.
struct CameraRecord {
    bool valid = false;
    float yaw = 0, pitch = 0;
    float yaw_change = 0;  // degrees since the previous frame, in [-180, 180]
    float position[3] = {};
    float view[16] = {};
};
// Where the camera comes from; without a source (no renderer that reads one) only the
// pokes and the float and whole-number finders run.
using CameraSource = std::function<std::optional<CameraRecord>()>;
void set_camera_source(CameraSource source);

// The per-flip entry; the frame argument is not used.
void camera_frame(corvane::Runtime& runtime, uint32_t frame);

void poke_floats(corvane::Runtime& runtime);
// Which of several found places a poke writes (SKELDA_POKE_WHICH).
std::vector<uint32_t> chosen_places(const std::vector<uint32_t>& places, const char* what);
void find_and_poke_copies(corvane::Runtime& runtime);
void find_and_poke_int32(corvane::Runtime& runtime);
void find_step_field(corvane::Runtime& runtime, float yaw_change);

struct FloatPoke {
    uint32_t address = 0;
    float value = 0;
};
// SKELDA_POKE_FLOAT's text: "address:float" entries separated by ","; parsing stops,
// keeping what was read, at the first entry that does not parse.
std::vector<FloatPoke> parse_poke_floats(const std::string& text);

// Addresses of the 32-bit words of guest RAM equal to `word` (a scan of all RAM).
std::vector<uint32_t> find_words(const corvane::GuestMemory& memory, uint32_t word);

}  // namespace halvard::probe
