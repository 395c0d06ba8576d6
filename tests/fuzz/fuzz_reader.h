#pragma once
// Reads a fuzz input as a stream of plain values: past its end every value is zero, so a
// target never has to check what is left before it takes the next one.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzz {

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    template <typename T>
    T take() {
        T value{};
        if (at + sizeof(T) <= size) std::memcpy(&value, data + at, sizeof(T));
        at += sizeof(T);
        return value;
    }
    bool done() const { return at >= size; }
};

}  // namespace fuzz
