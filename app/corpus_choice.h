#pragma once
// Which translated code a run gets: the linked corpus for the supported
// executable, an edition's corpus library, or none (the interpreter alone).

#include <string>

namespace corvane {
class Runtime;
}
namespace halvard {
struct ProfileVariant;
}

namespace skelda_app {

void register_translated_code(corvane::Runtime& runtime, bool known, const halvard::ProfileVariant* variant,
                              const std::string& digest);

}  // namespace skelda_app
