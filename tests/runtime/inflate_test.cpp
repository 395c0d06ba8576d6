// inflate_raw_deflate: the fixed vectors, hand-built streams for each failure,
// round trips of raw streams that zlib makes here at several levels, and
// truncated and corrupted streams that must stay inside the given ranges.

#include "runtime/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "runtime/guest_memory.h"

namespace {

using corvane::GuestMemory;
using corvane::InflateResult;
using corvane::InflateStatus;
using Bytes = std::vector<uint8_t>;

// Feeds raw DEFLATE streams to the decoder through emulated guest memory and checks the status,
// the bytes written and the bytes consumed. Streams come from literal bytes, from a small bit
// writer that can produce invalid blocks, and from zlib. The fixture's run copies a stream to the
// source address and decodes it; helpers then read the output back and look for sentinel bytes
// that must have survived. The decoder is given an output capacity but no input length, so tests
// of truncated input place the stream against the end of RAM.
constexpr uint32_t kRam32 = 0x2000000;
// One past the last byte of RAM, 0x0A000000.
constexpr uint32_t kRamEnd = 0x08000000 + kRam32;
constexpr uint32_t kSource = 0x08100000;
// 3 MiB above the source, far more than the longest stream here, so input and output do not
// overlap.
constexpr uint32_t kDest = 0x08400000;
constexpr uint8_t kSentinel = 0xEE;

// Comparing names instead of enum values makes a failed check print a readable status.
const char* status_name(InflateStatus status) {
    switch (status) {
    case InflateStatus::done: return "done";
    case InflateStatus::output_full: return "output_full";
    case InflateStatus::bad_input: return "bad_input";
    }
    return "?";
}

// Bits least significant first, as DEFLATE packs them; Huffman codes go most
// significant bit first.
class BitWriter {
public:
    // The lowest bit goes first: bits(1, 2) appends 1 and then 0.
    BitWriter& bits(uint32_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i)
            put((value >> i) & 1);
        return *this;
    }
    // The highest bit goes first: code(1, 5) appends 0, 0, 0, 0, 1. The test i-- > 0 ends the loop
    // before the unsigned index can wrap, and a length of 0 appends nothing.
    BitWriter& code(uint32_t value, unsigned length) {
        for (unsigned i = length; i-- > 0;)
            put((value >> i) & 1);
        return *this;
    }
    // Symbols of the fixed literal/length code.
    BitWriter& fixed(uint32_t symbol) {
        // The four ranges have code lengths 8, 9, 7 and 8. For example, 'a' is 97 and becomes 0x30
        // + 97 = 0x91 in 8 bits, while the length symbol 257 becomes 1 in 7 bits.
        if (symbol < 144)
            return code(0x30 + symbol, 8);
        if (symbol < 256)
            return code(0x190 + symbol - 144, 9);
        if (symbol < 280)
            return code(symbol - 256, 7);
        // Symbols 286 and 287 get the patterns 0xC6 and 0xC7. The fixed code has room for them
        // although they stand for no length, which the failure tests use.
        return code(0xC0 + symbol - 280, 8);
    }
    Bytes bytes() const { return out_; }

private:
    // A new zero byte is started whenever the bit count reaches a multiple of 8, so unused high
    // bits of the last byte are 0.
    void put(uint32_t bit) {
        if (used_ % 8 == 0)
            out_.push_back(0);
        out_.back() |= static_cast<uint8_t>(bit << (used_ % 8));
        ++used_;
    }
    Bytes out_;
    uint64_t used_ = 0;
};

class Inflate : public ::testing::Test {
protected:
    Inflate() : memory(kRam32) {}

    // Whatever guest memory holds after the stream stays there, and the decoder is not told where
    // the stream ends. An unfinished stream decoded this way could read on into those bytes.
    InflateResult run(const Bytes& stream, uint32_t capacity, uint32_t destination = kDest,
                      uint32_t source = kSource) {
        memory.copy_in(source, stream);
        return corvane::inflate_raw_deflate(memory, destination, capacity, source);
    }
    std::string output(uint32_t length, uint32_t destination = kDest) {
        std::string text(length, '\0');
        memory.copy_out(destination, std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), length));
        return text;
    }
    void fill(uint32_t address, uint32_t length, uint8_t value) {
        memory.copy_in(address, Bytes(length, value));
    }
    // Everything in [from, to) still holds the sentinel.
    bool untouched(uint32_t from, uint32_t to) {
        // An empty range counts as untouched, which happens when the output fills the checked area
        // completely.
        for (uint32_t a = from; a < to; ++a)
            if (memory.load8(a) != kSentinel)
                return false;
        return true;
    }

    GuestMemory memory;
};

void expect_result(const InflateResult& r, InflateStatus status, uint32_t written, uint32_t consumed,
                   const char* what) {
    EXPECT_EQ(status_name(r.status), std::string(status_name(status))) << what;
    EXPECT_EQ(r.written, written) << what;
    EXPECT_EQ(r.consumed, consumed) << what;
}

TEST_F(Inflate, FixedVectors) {
    struct Case {
        const char* what;
        Bytes stream;
        uint32_t capacity;
        InflateStatus status;
        uint32_t written;
        uint32_t consumed;
        std::string text;
    };
    // Consumed counts whole bytes, including a partly used last one. The three literals take 3 +
    // 24 + 7 = 34 bits, so 5 bytes; with room for two, decoding stops after the third literal at
    // 27 bits, so 4 bytes. A match or stored block that does not fit is refused whole: at capacity
    // 11, four bytes are out and the match of 8 would need 12, so written stays 4.
    const std::vector<Case> cases = {
        {"fixed abc", {0x4B, 0x4C, 0x4A, 0x06, 0x00}, 3, InflateStatus::done, 3, 5, "abc"},
        {"fixed abc, room for two", {0x4B, 0x4C, 0x4A, 0x06, 0x00}, 2, InflateStatus::output_full, 2, 4, "ab"},
        {"empty final block", {0x03, 0x00}, 0, InflateStatus::done, 0, 2, ""},
        {"empty final block, room", {0x03, 0x00}, 100, InflateStatus::done, 0, 2, ""},
        {"stored abc", {0x01, 0x03, 0x00, 0xFC, 0xFF, 0x61, 0x62, 0x63}, 3, InflateStatus::done, 3, 8, "abc"},
        {"stored, NLEN not the complement", {0x01, 0x03, 0x00, 0xFD, 0xFF, 0x61, 0x62, 0x63}, 3,
         InflateStatus::bad_input, 0, 5, ""},
        {"stored, longer than the room", {0x01, 0x03, 0x00, 0xFC, 0xFF, 0x61, 0x62, 0x63}, 2,
         InflateStatus::output_full, 0, 5, ""},
        {"overlapping match", {0x4B, 0x4C, 0x4A, 0x4E, 0x84, 0x21, 0x00}, 12, InflateStatus::done, 12, 7,
         "abcabcabcabc"},
        {"overlapping match, no room for it", {0x4B, 0x4C, 0x4A, 0x4E, 0x84, 0x21, 0x00}, 11,
         InflateStatus::output_full, 4, 6, "abca"},
        {"block type 3", {0x07}, 10, InflateStatus::bad_input, 0, 1, ""},
    };
    for (const Case& c : cases) {
        // Refilled for each case, so that bytes past the reported length can be told from output
        // of the case before.
        fill(kDest, 16, kSentinel);
        const InflateResult r = run(c.stream, c.capacity);
        expect_result(r, c.status, c.written, c.consumed, c.what);
        EXPECT_EQ(output(static_cast<uint32_t>(c.text.size())), c.text) << c.what;
        EXPECT_TRUE(untouched(kDest + r.written, kDest + 16)) << c.what;
    }
}

TEST_F(Inflate, FixedCodeFailures) {
    struct Case {
        const char* what;
        Bytes stream;
        InflateStatus status;
        uint32_t written;
        std::string text;
    };
    // a, then a match of length 3 at distance 2: one byte further back than written.
    const Bytes too_far = BitWriter().bits(1, 1).bits(1, 2).fixed('a').fixed(257).code(1, 5).fixed(256).bytes();
    // Distance 1 is the shortest and is valid once one byte is out. The match of length 3 reads
    // bytes it has just written, which turns a into aaaa.
    const Bytes at_distance_one =
        BitWriter().bits(1, 1).bits(1, 2).fixed('a').fixed(257).code(0, 5).fixed(256).bytes();
    // Output produced before an error still counts: the cases that fail after the literal report
    // one byte written. Distance symbols 30 and 31 fit the 5-bit fixed code but stand for no
    // distance.
    const std::vector<Case> cases = {
        {"distance before the output", too_far, InflateStatus::bad_input, 1, "a"},
        {"distance one repeats the byte", at_distance_one, InflateStatus::done, 4, "aaaa"},
        {"length symbol 286", BitWriter().bits(1, 1).bits(1, 2).fixed(286).bytes(), InflateStatus::bad_input, 0, ""},
        {"length symbol 287", BitWriter().bits(1, 1).bits(1, 2).fixed(287).bytes(), InflateStatus::bad_input, 0, ""},
        {"distance symbol 30", BitWriter().bits(1, 1).bits(1, 2).fixed('a').fixed(257).code(30, 5).bytes(),
         InflateStatus::bad_input, 1, "a"},
        {"distance symbol 31", BitWriter().bits(1, 1).bits(1, 2).fixed('a').fixed(257).code(31, 5).bytes(),
         InflateStatus::bad_input, 1, "a"},
        // 21 bits before the stored block's length: three bits of padding.
        {"non-final block, then stored",
         BitWriter().bits(0, 1).bits(1, 2).fixed('x').fixed(256).bits(1, 1).bits(0, 2).bits(0, 3)
             .bits(1, 16).bits(0xFFFE, 16).bits('y', 8).bytes(),
         InflateStatus::done, 2, "xy"},
    };
    for (const Case& c : cases) {
        // The byte before the destination holds data a match must not reach.
        fill(kDest - 16, 32, 'z');
        const InflateResult r = run(c.stream, 64);
        EXPECT_EQ(status_name(r.status), std::string(status_name(c.status))) << c.what;
        EXPECT_EQ(r.written, c.written) << c.what;
        EXPECT_LE(r.consumed, c.stream.size()) << c.what;
        EXPECT_EQ(output(c.written), c.text) << c.what;
    }
}

// A dynamic block: the code-length code gives 0, 1 and 2 two bits each and 18
// three bits (an incomplete code); literal/length lengths 'a' = 1 and 256 =
// end_length, the rest 0; then hdist + 1 distance lengths from the list.
Bytes dynamic_block(uint32_t hlit, uint32_t end_length, const std::vector<uint32_t>& distance_lengths,
                    bool body = true) {
    BitWriter w;
    // The list must hold between 1 and 32 lengths: an empty one would wrap around, and the field
    // written below has 5 bits.
    const uint32_t hdist = static_cast<uint32_t>(distance_lengths.size()) - 1;
    // Final block, type 2, and a code-length count field of 14, which means 14 + 4 = 18 entries
    // follow.
    w.bits(1, 1).bits(2, 2).bits(hlit, 5).bits(hdist, 5).bits(14, 4);
    // In the order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1.
    const uint32_t order_lengths[18] = {0, 0, 3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
    // The resulting canonical codes are 00, 01 and 10 for the lengths 0, 1 and 2, and 110 for
    // symbol 18. That is why the lambdas below write a length as its own value in 2 bits and a run
    // as 6 in 3 bits.
    for (uint32_t length : order_lengths)
        w.bits(length, 3);
    // Symbol 18 covers 11 to 138 zeros with the run minus 11 in 7 bits; a rest below 11 is written
    // as single zeros. The 158 zeros between 'a' and 256 become runs of 138 and 20.
    auto zeros = [&](uint32_t count) {
        while (count >= 11) {
            const uint32_t run = count > 138 ? 138 : count;
            w.code(6, 3).bits(run - 11, 7);
            count -= run;
        }
        for (; count > 0; --count)
            w.code(0, 2);
    };
    auto length = [&](uint32_t value) { w.code(value, 2); };  // 0, 1 or 2
    zeros('a');
    length(1);
    zeros(256 - 'a' - 1);
    length(end_length);
    zeros(hlit);  // the literal/length symbols above 256
    for (uint32_t d : distance_lengths)
        length(d);
    // With end_length 1 the codes are 0 for 'a' and 1 for the end. With end_length 2 the end is
    // 10, so the pattern 11 belongs to no symbol and must be rejected after 'a' has been written.
    if (body) {
        if (end_length == 1)
            w.code(0, 1).code(1, 1);  // a, end
        else
            w.code(0, 1).code(3, 2);  // a, then a pattern without a symbol
    }
    return w.bytes();
}

TEST_F(Inflate, DynamicBlocks) {
    struct Case {
        const char* what;
        Bytes stream;
        InflateStatus status;
        uint32_t written;
    };
    // 32 is the most the 5-bit count can express and more than the 30 distances that DEFLATE
    // defines. The unused extra lengths must not make the block invalid.
    std::vector<uint32_t> thirty_two(32, 0);
    thirty_two[0] = 1;
    // Faults in the code tables are found before any output, hence 0 written; only the unassigned
    // pattern appears after a literal. In the case beyond the count, 257 + 1 = 258 lengths are
    // expected, but two runs of 138 zeros already make 276. The over-subscribed case gives three
    // symbols a 1-bit code, where only two can exist. A distance code without any length is
    // refused even though the body uses no match.
    const std::vector<Case> cases = {
        {"incomplete codes decode", dynamic_block(0, 1, {1}), InflateStatus::done, 1},
        {"32 distance lengths", dynamic_block(0, 1, thirty_two), InflateStatus::done, 1},
        {"all distance lengths 0", dynamic_block(0, 1, {0}), InflateStatus::bad_input, 0},
        {"no end-of-block length", dynamic_block(0, 0, {1}), InflateStatus::bad_input, 0},
        {"unassigned bit pattern", dynamic_block(0, 2, {1}), InflateStatus::bad_input, 1},
        {"HLIT 29 accepted", dynamic_block(29, 1, {1}), InflateStatus::done, 1},
        {"HLIT 30", BitWriter().bits(1, 1).bits(2, 2).bits(30, 5).bits(0, 5).bits(0, 4).bytes(),
         InflateStatus::bad_input, 0},
        {"repeat without a previous length",
         BitWriter().bits(1, 1).bits(2, 2).bits(0, 5).bits(0, 5).bits(0, 4).bits(1, 3).bits(0, 3).bits(0, 3)
             .bits(1, 3).code(1, 1).bits(0, 2).bytes(),
         InflateStatus::bad_input, 0},
        {"repeat beyond the count",
         BitWriter().bits(1, 1).bits(2, 2).bits(0, 5).bits(0, 5).bits(0, 4).bits(0, 3).bits(0, 3).bits(1, 3)
             .bits(0, 3).code(0, 1).bits(127, 7).code(0, 1).bits(127, 7).code(0, 1).bits(0, 7).bytes(),
         InflateStatus::bad_input, 0},
        {"over-subscribed code-length code",
         BitWriter().bits(1, 1).bits(2, 2).bits(0, 5).bits(0, 5).bits(0, 4).bits(1, 3).bits(1, 3).bits(1, 3)
             .bits(0, 3).bytes(),
         InflateStatus::bad_input, 0},
    };
    for (const Case& c : cases) {
        const InflateResult r = run(c.stream, 64);
        EXPECT_EQ(status_name(r.status), std::string(status_name(c.status))) << c.what;
        EXPECT_EQ(r.written, c.written) << c.what;
        EXPECT_LE(r.consumed, c.stream.size()) << c.what;
        // Output is compared only where a byte was reported, since the destination is not cleared
        // between cases.
        if (c.written == 1) {
            EXPECT_EQ(output(1), "a") << c.what;
        }
    }
}

TEST_F(Inflate, AddressesAtTheEdgesOfGuestMemory) {
    const Bytes abc = {0x4B, 0x4C, 0x4A, 0x06, 0x00};
    // A destination outside guest memory fills at once; so does one that runs out of it.
    expect_result(run(abc, 3, kRamEnd), InflateStatus::output_full, 0, 2, "destination past RAM");
    expect_result(run(abc, 3, 0x00000000), InflateStatus::output_full, 0, 2, "destination unmapped");
    expect_result(run(abc, 3, kRamEnd - 2), InflateStatus::output_full, 2, 4, "destination runs out");
    const Bytes stored = {0x01, 0x03, 0x00, 0xFC, 0xFF, 0x61, 0x62, 0x63};
    // Only 2 bytes of RAM are left for a stored block of 3. As with a small capacity, nothing is
    // copied and only the 5 header bytes are consumed.
    expect_result(run(stored, 3, kRamEnd - 2), InflateStatus::output_full, 0, 5, "stored block runs out");

    // A stream that reaches the end of RAM before its final block ends.
    const Bytes open_block = {0x4A, 0x4C, 0x4A, 0x06, 0x00};  // abc, not final
    // The block ends after 34 bits, and the six zero bits left in the last byte read as the start
    // of a stored block. Its length field would lie past RAM, so the stream is bad although abc
    // has been written.
    expect_result(run(open_block, 16, kDest, kRamEnd - 5), InflateStatus::bad_input, 3, 5, "source runs out");
    // Only the 5 header bytes and the first data byte fit before the end of RAM. Missing input,
    // unlike missing room, is noticed during the copy, so one byte is written.
    memory.copy_in(kRamEnd - 6, std::span<const uint8_t>(stored.data(), 6));
    expect_result(corvane::inflate_raw_deflate(memory, kDest, 3, kRamEnd - 6), InflateStatus::bad_input, 1, 6,
                  "stored data runs out");
    expect_result(corvane::inflate_raw_deflate(memory, kDest, 16, kRamEnd), InflateStatus::bad_input, 0, 0,
                  "source past RAM");

    // The stream may also lie in VRAM or the scratchpad, and decode into them.
    expect_result(run(abc, 3, 0x04000000, 0x00010000), InflateStatus::done, 3, 5, "scratchpad to VRAM");
    EXPECT_EQ(output(3, 0x04000000), "abc");
}

// Mixes stretches that favour different parts of the format: literals, short repeats, runs and
// distant matches. The generator is seeded, so repeated runs see the same data. A size of 0 gives
// an empty result.
Bytes sample_data(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes data;
    const std::string words[] = {"glide ", "wake ", "skelda ", "\n", "0123456789", "the "};
    while (data.size() < size) {
        switch (random() % 4) {
        case 0:  // text
            for (int i = 0; i < 20; ++i)
                for (char ch : words[random() % 6])
                    data.push_back(static_cast<uint8_t>(ch));
            break;
        case 1:  // noise
            for (int i = 0; i < 300; ++i)
                data.push_back(static_cast<uint8_t>(random()));
            break;
        case 2:  // one byte repeated
            data.insert(data.end(), 400 + random() % 600, static_cast<uint8_t>(random()));
            break;
        default:  // an earlier stretch again, far back
            // The source stretch starts more than 500 bytes before the end, so it is already
            // complete when the copying begins. With less data this case adds nothing and the loop
            // draws again.
            if (data.size() > 1000) {
                const size_t from = random() % (data.size() - 500);
                for (size_t i = 0; i < 500; ++i)
                    data.push_back(data[from + i]);
            }
        }
    }
    // The last stretch usually overshoots, so the result is cut to the exact size.
    data.resize(size);
    return data;
}

Bytes zlib_raw_deflate(const Bytes& data, int level, int strategy) {
    z_stream z{};
    // Negative window bits select a raw stream without the zlib header and checksum, which is the
    // form the decoder reads; 15 gives the full 32 KiB window.
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    // deflateBound gives an upper limit for compressing in a single call, so one deflate with
    // Z_FINISH must reach the end of the stream.
    Bytes out(deflateBound(&z, data.size()) + 16);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST_F(Inflate, RoundTripsZlibStreams) {
    struct Case {
        int level;
        int strategy;
        size_t size;
    };
    const std::vector<Case> cases = {
        {0, Z_DEFAULT_STRATEGY, 150000},  // stored blocks
        {1, Z_DEFAULT_STRATEGY, 200000},  {6, Z_DEFAULT_STRATEGY, 200000}, {9, Z_DEFAULT_STRATEGY, 200000},
        {6, Z_FIXED, 50000},              {6, Z_HUFFMAN_ONLY, 50000},      {6, Z_RLE, 50000},
        {9, Z_DEFAULT_STRATEGY, 1},       {9, Z_DEFAULT_STRATEGY, 0},
    };
    for (const Case& c : cases) {
        const Bytes data = sample_data(c.size, static_cast<uint32_t>(c.level * 31 + c.strategy));
        const Bytes stream = zlib_raw_deflate(data, c.level, c.strategy);
        const std::string what = "level " + std::to_string(c.level) + " strategy " + std::to_string(c.strategy);
        // The guard starts right after the expected output, and the capacity below is exactly the
        // data size. A correct stream must finish without spare room and leave the guard alone.
        fill(kDest + static_cast<uint32_t>(c.size), 16, kSentinel);
        const InflateResult r = run(stream, static_cast<uint32_t>(c.size));
        expect_result(r, InflateStatus::done, static_cast<uint32_t>(c.size), static_cast<uint32_t>(stream.size()),
                      what.c_str());
        Bytes back(c.size);
        memory.copy_out(kDest, back);
        // Compared as a bool, so a failure does not print the contents of two large vectors.
        EXPECT_TRUE(back == data) << what;
        EXPECT_TRUE(untouched(kDest + static_cast<uint32_t>(c.size), kDest + static_cast<uint32_t>(c.size) + 16))
            << what;
        // One byte too little must end as output_full. Written may be lower than the capacity,
        // since a match that does not fit is not begun, so only an upper bound is checked. The
        // size condition also keeps size - 1 from wrapping for the empty case.
        if (c.size > 1000) {
            const InflateResult short_room = run(stream, static_cast<uint32_t>(c.size - 1));
            EXPECT_EQ(short_room.status, InflateStatus::output_full) << what;
            EXPECT_LT(short_room.written, c.size) << what;
        }
    }
}

// Truncated and corrupted streams end with a status and never store outside
// [destination, destination + capacity), nor read past the end of RAM.
TEST_F(Inflate, DamagedStreamsStayInTheirRanges) {
    const Bytes data = sample_data(20000, 7);
    const Bytes stream = zlib_raw_deflate(data, 6, Z_DEFAULT_STRATEGY);
    constexpr uint32_t kCapacity = 20000;
    constexpr uint32_t kGuard = 64;

    // The step grows with the position: the cuts 0 to 8 are all tried, then 10, 12 and so on, so
    // early header cuts are dense and long streams stay quick.
    for (size_t cut = 0; cut < stream.size(); cut += 1 + cut / 8) {
        // The truncated stream ends exactly where guest RAM does.
        const uint32_t source = kRamEnd - static_cast<uint32_t>(cut);
        memory.copy_in(source, std::span<const uint8_t>(stream.data(), cut));
        const InflateResult r = corvane::inflate_raw_deflate(memory, kDest, kCapacity, source);
        // The capacity holds the whole data, so a cut stream cannot end for lack of room. It has
        // to run out of input, even when just the end of the last block is missing.
        EXPECT_EQ(r.status, InflateStatus::bad_input) << "cut at " << cut;
        EXPECT_LE(r.consumed, cut) << "cut at " << cut;
    }

    std::mt19937 random(1234);
    for (int round = 0; round < 300; ++round) {
        Bytes damaged = stream;
        // One to four bit flips, possibly on the same bit, where two cancel out.
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int f = 0; f < flips; ++f)
            damaged[random() % damaged.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
        // Both guards are refilled each round, so a stray write is reported for the round that
        // made it.
        fill(kDest - kGuard, kGuard, kSentinel);
        fill(kDest + kCapacity, kGuard, kSentinel);
        const InflateResult r = run(damaged, kCapacity);
        // The status is not checked, because a flipped bit may still leave a stream that decodes.
        // Only the limits on what was written must hold.
        EXPECT_LE(r.written, kCapacity) << "round " << round;
        EXPECT_TRUE(untouched(kDest - kGuard, kDest)) << "round " << round;
        EXPECT_TRUE(untouched(kDest + kCapacity, kDest + kCapacity + kGuard)) << "round " << round;
    }
}

}  // namespace
