#pragma once
// Raw DEFLATE (RFC 1951: no zlib or gzip wrapper, no checksum) from guest memory
// into guest memory. Never throws for bad data or bad addresses: every failure
// is a status in the result.

#include <cstdint>
#include <span>
#include <vector>

namespace corvane {

class GuestMemory;

enum class InflateStatus : uint32_t {
    done = 0,
    output_full = 1,  // no capacity left, or the destination leaves guest memory
    bad_input = 2,    // malformed stream, or input that leaves guest memory
};

struct InflateResult {
    InflateStatus status = InflateStatus::done;
    uint32_t written = 0;   // bytes stored at the destination by this call
    uint32_t consumed = 0;  // (input bits taken + 7) / 8, up to where decoding stopped
};

// A decode table for one canonical Huffman code: for every code length L from 1
// to 15, 2^L cells holding a symbol or kNoSymbol, indexed by the code's bits in
// the order they are read (the first bit lowest).
struct HuffmanTable {
    static constexpr uint16_t kNoSymbol = 0xFFFF;
    static constexpr uint32_t kMaxBits = 15;

    uint32_t longest = 0;  // 0 to 15
    std::vector<uint16_t> cells;  // length L starts at 2^L - 2

    // False for a length above 15, no code at all, or an over-subscribed code.
    // An incomplete code is accepted.
    bool build(std::span<const uint8_t> lengths);
    uint16_t cell(uint32_t length, uint32_t index) const {
        return cells[(1u << length) - 2 + index];
    }
};

// Decodes the stream at source into [destination, destination + capacity). The
// input has no length of its own: it is read as far as the final block needs.
// A back-reference may reach only bytes written by this call.
InflateResult inflate_raw_deflate(GuestMemory& memory, uint32_t destination, uint32_t capacity,
                                  uint32_t source);

}  // namespace corvane
