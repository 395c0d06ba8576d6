#pragma once
// Keys for the save-data tests: fresh random ones every run, never a fixture.

#include <random>

#include "kit/savedata/player_keys.h"

namespace savedata_test {

inline halvard::savedata::PlayerKeys random_keys() {
    std::random_device device;
    halvard::savedata::PlayerKeys keys;
    for (const std::string& name : halvard::savedata::key_names()) {
        halvard::savedata::Block block;
        for (uint8_t& b : block)
            b = static_cast<uint8_t>(device());
        keys[name] = block;
    }
    return keys;
}

inline halvard::savedata::Block random_block() {
    std::random_device device;
    halvard::savedata::Block block;
    for (uint8_t& b : block)
        b = static_cast<uint8_t>(device());
    return block;
}

// Keys for the scope of a test, the environment's again afterwards.
class ScopedKeys {
public:
    explicit ScopedKeys(std::optional<halvard::savedata::PlayerKeys> keys = random_keys()) {
        halvard::savedata::set_player_keys_for_tests(keys ? std::move(keys) : halvard::savedata::PlayerKeys{});
    }
    ~ScopedKeys() { halvard::savedata::set_player_keys_for_tests(std::nullopt); }
    ScopedKeys(const ScopedKeys&) = delete;
    ScopedKeys& operator=(const ScopedKeys&) = delete;
};

}  // namespace savedata_test
