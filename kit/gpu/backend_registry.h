#pragma once
// The process-wide registry of GE backends, made by name. The program entry registers
// them by explicit calls, in this order: the null backend (register_null_backend), the
// recording backend, the Metal backend (only where Metal exists) and the Vulkan backend;
// the registry is only read afterwards.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/gpu/ge_backend.h"
#include "kit/gpu/registry.h"

namespace halvard::gpu {

// A new, uninitialised backend; null for an unknown name (compared exactly) or an empty factory.
std::unique_ptr<GeBackend> make_backend(std::string_view name);
// The names in registration order.
std::vector<std::string> backend_names();
// The description of the backend of that exact name, or "".
std::string backend_description(std::string_view name);

// SKELDA_GE_BACKEND, read at each call, when set and not empty; else "vulkan". The name is
// not checked.
std::string selected_backend();

// The bring-up's line for a selected name that no backend has: "[render] SKELDA_GE_BACKEND=",
// the name, ": there is no such GE backend (there are:", each registered name after a space,
// "); drawing with vulkan".
std::string unknown_backend_message(std::string_view name);

}  // namespace halvard::gpu
