// deps: halvard_movie corvane
// Arbitrary bytes, 0 to 4096 of them in a buffer of their own exact size, as a
// PSMF header: nothing is read past them (ASan), and a header that parses
// holds exactly the entries its bytes can carry.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kit/movie/psmf_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return 0;
    const std::vector<uint8_t> bytes(data, data + size);
    const auto header = halvard::movie::parse_psmf_header(bytes);
    if (header) {
        if (size < 130 || header->streams.size() > (size - 130) / 16)
            std::abort();
        if ((size_t{bytes[0x80]} << 8 | bytes[0x81]) != header->streams.size())
            std::abort();
        for (const auto& s : header->streams)
            if (s.type() < 0 || s.type() > 3)
                std::abort();
    } else if (size >= 130 && bytes[0] == 'P' && bytes[1] == 'S' && bytes[2] == 'M' && bytes[3] == 'F' &&
               (size_t{bytes[0x80]} << 8 | bytes[0x81]) <= (size - 130) / 16) {
        std::abort();  // a header whose table fits must parse
    }
    return 0;
}
