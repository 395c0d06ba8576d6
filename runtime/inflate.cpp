// Raw DEFLATE over guest memory. Decoded bit by bit with tables rebuilt for every
// block, as the results fix it: consumed counts the bits actually taken, a
// stored block or match that does not fit writes nothing, incomplete codes are
// accepted until an unassigned pattern occurs, and every byte goes through the
// guest memory's slow paths so an armed write watch sees it. zlib's inflate
// differs on each of these, so it serves only as the tests' reference.

#include "runtime/inflate.h"

#include <array>

#include "runtime/guest_memory.h"

namespace corvane {

// Turns a compressed stream in guest memory into plain bytes in guest memory. Inflater::run goes
// through the blocks: a stored block is copied, while fixed and dynamic blocks each build one
// HuffmanTable for literals and lengths and one for distances, then share compressed_block. All
// input comes through a single BitReader, whose tally of bits taken yields consumed. written_ is
// both the output position and the limit on how far back a match may reach. A failure passes up as
// a status, and the bytes stored before it still count.
bool HuffmanTable::build(std::span<const uint8_t> lengths) {
    std::array<uint32_t, kMaxBits + 1> count{};
    for (const uint8_t length : lengths) {
        if (length > kMaxBits)
            return false;
        ++count[length];
    }
    count[0] = 0;
    longest = 0;
    for (uint32_t length = 1; length <= kMaxBits; ++length)
        if (count[length] != 0)
            longest = length;
    if (longest == 0)
        return false;

    // left is the number of codes still free at each length. Lengths 1, 1, 1 give 2 - 3 = -1, one
    // code too many, and are refused; lengths 1 and 2 never go negative and pass although one code
    // stays unused. The type is signed so that the shortfall shows.
    int64_t left = 1;
    for (uint32_t length = 1; length <= kMaxBits; ++length) {
        left = 2 * left - count[length];
        if (left < 0)
            return false;
    }

    // Room for 2 + 4 + ... + 2^15 = 65534 cells, all unassigned until a symbol claims one.
    cells.assign((1u << (kMaxBits + 1)) - 2, kNoSymbol);
    std::array<uint32_t, kMaxBits + 1> next{};
    // First code of each length. Symbol lengths 2, 1, 3, 3 give next[2] = (0 + 1) * 2 = 2 and
    // next[3] = (2 + 1) * 2 = 6, so the codes are 10, 0, 110 and 111.
    for (uint32_t length = 2; length <= kMaxBits; ++length)
        next[length] = (next[length - 1] + count[length - 1]) * 2;
    for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        const uint32_t length = lengths[symbol];
        if (length == 0)
            continue;
        const uint32_t code = next[length]++;
        // Codes are numbered from their first bit down, but read_symbol puts the first bit read
        // lowest, so the bits are turned round. Code 110 of length 3 becomes 011 and lands in cell
        // 8 - 2 + 3 = 9.
        uint32_t reversed = 0;
        for (uint32_t bit = 0; bit < length; ++bit)
            reversed |= ((code >> bit) & 1u) << (length - 1 - bit);
        cells[(1u << length) - 2 + reversed] = static_cast<uint16_t>(symbol);
    }
    return true;
}

namespace {

constexpr std::array<uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                                  15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                                  67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint16_t, 30> kDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, 30> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The i-th length read in dynamic_block belongs to symbol kCodeLengthOrder[i]. A header that sends
// only four sets symbols 16, 17, 18 and 0, and the others stay without a code.
constexpr std::array<uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                      11, 4,  12, 3, 13, 2, 14, 1, 15};

// Input bits least significant first; a byte is fetched only when the bits at
// hand do not cover the next read.
class BitReader {
public:
    BitReader(GuestMemory& memory, uint32_t source) : memory_(memory), source_(source) {}

    // False when the input leaves guest memory; the bits at hand are then taken.
    bool read(uint32_t count, uint32_t& value) {
        while (available_ < count) {
            // The index halts before it would wrap, so an endless stream cannot start again from
            // its first byte.
            if (index_ == 0xFFFFFFFFu || !memory_.contains(source_ + index_, 1)) {
                // The leftover bits count as taken, so consumed() then covers each byte that was
                // fetched.
                taken_ += available_;
                available_ = 0;
                buffer_ = 0;
                return false;
            }
            // The callers ask for at most 16 bits, so fewer than 16 are at hand here and at most
            // 23 after the byte is added.
            buffer_ |= uint64_t{memory_.aot_load8_slow(source_ + index_)} << available_;
            ++index_;
            available_ += 8;
        }
        // A count of 0 is normal, for symbols without extra bits: it yields 0, takes nothing and
        // cannot fail.
        value = count == 0 ? 0 : static_cast<uint32_t>(buffer_ & ((uint64_t{1} << count) - 1));
        buffer_ >>= count;
        available_ -= count;
        taken_ += count;
        return true;
    }
    bool align_to_byte(uint32_t& unused) {
        // After 3 bits this skips 5; on a byte boundary the outer remainder turns 8 into 0.
        const uint32_t skip = static_cast<uint32_t>((8 - taken_ % 8) % 8);
        return read(skip, unused);
    }
    uint32_t consumed() const { return static_cast<uint32_t>((taken_ + 7) / 8); }

private:
    GuestMemory& memory_;
    uint32_t source_;
    uint64_t buffer_ = 0;
    uint32_t available_ = 0;
    uint32_t index_ = 0;
    uint64_t taken_ = 0;
};

class Inflater {
public:
    Inflater(GuestMemory& memory, uint32_t destination, uint32_t capacity, uint32_t source)
        : memory_(memory), destination_(destination), capacity_(capacity), bits_(memory, source) {}

    InflateResult run() {
        // Decoding must finish before written_ and consumed() are read for the result.
        const InflateStatus status = decode_blocks();
        return {status, written_, bits_.consumed()};
    }

private:
    InflateStatus decode_blocks() {
        for (;;) {
            uint32_t final_block = 0;
            uint32_t type = 0;
            if (!bits_.read(1, final_block) || !bits_.read(2, type))
                return InflateStatus::bad_input;
            InflateStatus status = InflateStatus::done;
            switch (type) {
            case 0:
                status = stored_block();
                break;
            case 1:
                status = fixed_block();
                break;
            case 2:
                status = dynamic_block();
                break;
            default:
                return InflateStatus::bad_input;
            }
            if (status != InflateStatus::done)
                return status;
            // The final flag is read ahead of the block's data but acted on only once that block
            // has decoded fully.
            if (final_block == 1)
                return InflateStatus::done;
        }
    }

    bool room_for(uint32_t length) const {
        // written_ does not pass capacity_, so the subtraction cannot wrap, as adding length to
        // written_ might. With capacity 10 and 8 written, a length of 3 fails against 2.
        return length <= capacity_ - written_ && memory_.contains(destination_ + written_, length);
    }

    InflateStatus stored_block() {
        uint32_t unused = 0;
        uint32_t length = 0;
        uint32_t complement = 0;
        if (!bits_.align_to_byte(unused) || !bits_.read(16, length) || !bits_.read(16, complement))
            return InflateStatus::bad_input;
        // The second field must be the bitwise inverse of the first: length 5 needs 0xFFFA. The
        // masks drop the upper ones that inverting a 32-bit value brings in.
        if ((length & 0xFFFF) != (~complement & 0xFFFF))
            return InflateStatus::bad_input;
        // Room is tested for the whole block before its first byte. Input that ends midway is
        // different: the bytes copied until then stay written and counted.
        if (!room_for(length))
            return InflateStatus::output_full;
        for (uint32_t i = 0; i < length; ++i) {
            uint32_t byte = 0;
            if (!bits_.read(8, byte))
                return InflateStatus::bad_input;
            memory_.aot_store8_slow(destination_ + written_, static_cast<uint8_t>(byte));
            ++written_;
        }
        return InflateStatus::done;
    }

    InflateStatus fixed_block() {
        std::array<uint8_t, 288> literal_lengths{};
        // All 288 symbols get a code although 286 and 287 mean nothing; compressed_block refuses
        // those two when they turn up.
        for (size_t symbol = 0; symbol < literal_lengths.size(); ++symbol)
            literal_lengths[symbol] = symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
        std::array<uint8_t, 32> distance_lengths{};
        distance_lengths.fill(5);
        HuffmanTable literals;
        HuffmanTable distances;
        if (!literals.build(literal_lengths) || literals.longest == 0 ||
            !distances.build(distance_lengths))
            return InflateStatus::bad_input;
        return compressed_block(literals, distances);
    }

    InflateStatus dynamic_block() {
        uint32_t hlit = 0;
        uint32_t hdist = 0;
        uint32_t hclen = 0;
        if (!bits_.read(5, hlit) || !bits_.read(5, hdist) || !bits_.read(4, hclen))
            return InflateStatus::bad_input;
        // At most 286 literal and length symbols. With up to 32 distances this is the most that
        // the lengths array below can hold.
        if (hlit > 29)
            return InflateStatus::bad_input;

        std::array<uint8_t, 19> code_length_lengths{};
        for (uint32_t i = 0; i < hclen + 4; ++i) {
            uint32_t length = 0;
            if (!bits_.read(3, length))
                return InflateStatus::bad_input;
            code_length_lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(length);
        }
        HuffmanTable code_lengths;
        if (!code_lengths.build(code_length_lengths))
            return InflateStatus::bad_input;

        const uint32_t literal_count = hlit + 257;
        const uint32_t total = literal_count + hdist + 1;
        std::array<uint8_t, 286 + 32> lengths{};
        uint32_t filled = 0;
        // Literal and distance lengths form one sequence, so a repeat may start among the literals
        // and run on into the distances. They are separated only when the tables are built.
        while (filled < total) {
            uint32_t symbol = 0;
            if (!read_symbol(code_lengths, symbol))
                return InflateStatus::bad_input;
            if (symbol < 16) {
                lengths[filled++] = static_cast<uint8_t>(symbol);
                continue;
            }
            uint32_t repeat = 0;
            uint8_t value = 0;
            uint32_t extra = 0;
            if (symbol == 16) {
                // Symbol 16 repeats the previous length, so it cannot come first.
                if (filled == 0)
                    return InflateStatus::bad_input;
                if (!bits_.read(2, extra))
                    return InflateStatus::bad_input;
                value = lengths[filled - 1];
                repeat = 3 + extra;
            } else if (symbol == 17) {
                if (!bits_.read(3, extra))
                    return InflateStatus::bad_input;
                repeat = 3 + extra;
            } else if (symbol == 18) {
                if (!bits_.read(7, extra))
                    return InflateStatus::bad_input;
                repeat = 11 + extra;
            } else {
                return InflateStatus::bad_input;
            }
            // filled is below total here, so the difference does not wrap. A repeat that
            // overshoots is an error and is not cut short.
            if (repeat > total - filled)
                return InflateStatus::bad_input;
            for (uint32_t i = 0; i < repeat; ++i)
                lengths[filled++] = value;
        }
        // Without a code for 256, the end-of-block symbol, the block could never finish.
        if (lengths[256] == 0)
            return InflateStatus::bad_input;

        HuffmanTable literals;
        HuffmanTable distances;
        if (!literals.build(std::span<const uint8_t>(lengths.data(), literal_count)) ||
            !distances.build(std::span<const uint8_t>(lengths.data() + literal_count, hdist + 1)))
            return InflateStatus::bad_input;
        return compressed_block(literals, distances);
    }

    // Adds one bit at a time and looks in the cells of that length; no code is the start of
    // another, so the first hit is the symbol. False when the input ends, or when longest bits
    // match nothing, which is how the gap in an incomplete code shows.
    bool read_symbol(const HuffmanTable& table, uint32_t& symbol) {
        uint32_t index = 0;
        for (uint32_t length = 1; length <= table.longest; ++length) {
            uint32_t bit = 0;
            if (!bits_.read(1, bit))
                return false;
            index |= bit << (length - 1);
            const uint16_t cell = table.cell(length, index);
            if (cell != HuffmanTable::kNoSymbol) {
                symbol = cell;
                return true;
            }
        }
        return false;
    }

    InflateStatus compressed_block(const HuffmanTable& literals, const HuffmanTable& distances) {
        for (;;) {
            uint32_t symbol = 0;
            if (!read_symbol(literals, symbol))
                return InflateStatus::bad_input;
            if (symbol < 256) {
                if (!(written_ < capacity_) || !memory_.contains(destination_ + written_, 1))
                    return InflateStatus::output_full;
                memory_.aot_store8_slow(destination_ + written_, static_cast<uint8_t>(symbol));
                ++written_;
                continue;
            }
            if (symbol == 256)
                return InflateStatus::done;
            if (symbol > 285)
                return InflateStatus::bad_input;

            uint32_t extra = 0;
            if (!bits_.read(kLengthExtra[symbol - 257], extra))
                return InflateStatus::bad_input;
            // Symbol 266 has index 9: base 13 and one extra bit, so the length is 13 or 14.
            const uint32_t length = kLengthBase[symbol - 257] + extra;
            uint32_t distance_symbol = 0;
            // Distance symbols 30 and 31 can have codes but have no table entry, so they must be
            // refused before the lookup.
            if (!read_symbol(distances, distance_symbol) || distance_symbol >= 30)
                return InflateStatus::bad_input;
            if (!bits_.read(kDistanceExtra[distance_symbol], extra))
                return InflateStatus::bad_input;
            const uint32_t distance = kDistanceBase[distance_symbol] + extra;
            // distance is at least 1, so the subtraction cannot wrap. With 3 bytes written,
            // distance 3 reaches the first of them and 4 is refused. This test precedes the one
            // for room, so a bad distance is bad_input even when the output is full.
            if (distance - 1 >= written_)
                return InflateStatus::bad_input;
            if (!room_for(length))
                return InflateStatus::output_full;
            const uint32_t at = destination_ + written_;
            // The ranges overlap when distance is less than length: distance 1 with length 4 asks
            // for the last byte four times over.
            memory_.aot_copy_lz_match(at, at - distance, length);
            written_ += length;
        }
    }

    GuestMemory& memory_;
    uint32_t destination_;
    uint32_t capacity_;
    BitReader bits_;
    uint32_t written_ = 0;
};

}  // namespace

InflateResult inflate_raw_deflate(GuestMemory& memory, uint32_t destination, uint32_t capacity,
                                  uint32_t source) {
    return Inflater(memory, destination, capacity, source).run();
}

}  // namespace corvane
