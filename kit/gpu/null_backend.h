#pragma once
// The GE backend that draws nothing: it counts what it receives, presents a black 480x272
// picture, reports its counts on standard output and captures that picture as a BMP file.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>

#include "kit/gpu/ge_backend.h"

namespace halvard::gpu {

inline constexpr const char* kNullBackendName = "null";
inline constexpr const char* kNullBackendDescription = "draws nothing, presents black, counts draws";

using NullBackendClock = std::function<std::chrono::steady_clock::time_point()>;

// A new null backend. Its reports read `clock` (the steady clock when empty) and go to `out`
// (standard output when null), so tests can drive and read them.
std::unique_ptr<GeBackend> make_null_backend(NullBackendClock clock = {}, std::ostream* out = nullptr);

// Registers "null" with its description and a factory of make_null_backend().
void register_null_backend();

}  // namespace halvard::gpu
