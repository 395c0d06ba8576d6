#include "game/test_hooks.h"

#include "kit/settings/env.h"

namespace halvard::test_hooks {

bool install(HleRegistrar&) {
    const char* unlock = env("TEST_UNLOCK_ALL");
    return unlock != nullptr && unlock[0] != '\0' && unlock[0] != '0';
}

void flip(corvane::Runtime&, uint64_t) {}

}  // namespace halvard::test_hooks
