// deps: halvard_install
// Arbitrary bytes as a disc's PARAM.SFO: reading its texts never throws and
// never reads outside the file, and each text is cut at its first NUL.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kit/install/param_sfo_texts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input's size, so that ASan sees any read past its end.
    const std::vector<uint8_t> file(data, data + size);
    const auto texts = halvard::install::param_sfo_texts(std::span<const uint8_t>(file.data(), file.size()));
    for (const auto& [key, value] : texts) {
        if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) std::abort();
        if (key.size() > size || value.size() > size) std::abort();
    }
    return 0;
}
