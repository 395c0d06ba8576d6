/*
 * Gives GE backends a name-based front over Registry<GeBackend>, which does the storing, making
 * and describing. The choice of name is separate: selected_backend reads the environment without
 * asking the registry, so its result may match no entry and make_backend then returns null.
 */
#include "kit/gpu/backend_registry.h"

#include <utility>

#include "kit/settings/env.h"

namespace halvard::gpu {

void register_backend(std::string name, BackendFactory factory, std::string description) {
    Registry<GeBackend>::add(std::move(name), std::move(factory), std::move(description));
}

BackendRegistration::BackendRegistration(const char* name, const char* description, BackendFactory factory) {
    // A null name or description becomes "", because building a std::string from a null pointer is
    // undefined.
    register_backend(name ? name : "", std::move(factory), description ? description : "");
}

std::unique_ptr<GeBackend> make_backend(std::string_view name) {
    return Registry<GeBackend>::make(name);
}

std::vector<std::string> backend_names() {
    return registration_names<GeBackend>();
}

std::string backend_description(std::string_view name) {
    return Registry<GeBackend>::description(name);
}

std::string selected_backend() {
    const char* value = env("GE_BACKEND");
    if (value && value[0] != '\0')
        return value;
    return "vulkan";
}

std::string unknown_backend_message(std::string_view name) {
    std::string text = "[render] " + env_name("GE_BACKEND") + "=" + std::string(name) + ": there is no such GE backend (there are:";
    for (const std::string& known : backend_names())
        text += " " + known;
    return text + "); drawing with vulkan";
}

}  // namespace halvard::gpu
