#pragma once
// What the movie modules reach on the floors above them, filled by the program's
// wiring: showing a 32-bit movie picture written into VRAM through the running GE
// backend. An empty entry shows nothing (the picture stays in guest memory).

#include <cstdint>

namespace corvane {
class Runtime;
}

namespace halvard::movie {

struct MovieHooks {
    void (*show_cpu_picture)(corvane::Runtime& runtime, uint32_t address, uint32_t width, uint32_t height,
                             uint32_t buffer_width, uint32_t pixel_format) = nullptr;
};
MovieHooks& movie_hooks();

}  // namespace halvard::movie
