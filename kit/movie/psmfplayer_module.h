#pragma once
// The scePsmfPlayer module.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace halvard {

class HleRegistrar;

void register_psmfplayer(HleRegistrar& registrar);

// Reads up to length bytes of a guest file at offset: the count, or a negative error.
using MovieFileReader = std::function<int64_t(const std::string& path, uint64_t offset, uint8_t* data, size_t length)>;
// Tests read movie files through their own reader; an empty one goes back to the IO module's.
void set_psmfplayer_file_reader_for_tests(MovieFileReader reader);
// Tests start from no player.
void reset_psmfplayer_for_tests();

}  // namespace halvard
