/*
 * Backs guest addresses with two host byte stores, one for RAM and one for VRAM with the
 * scratchpad behind it. An address is masked first, then located as a region, an offset and the
 * end of the contiguous piece it lies in; accesses that cross a piece's end are split up. The
 * checked loads and stores, the aot_ slow paths and the block copies all build on that lookup.
 * Writes to RAM advance generation counters per granule. When a write watch is armed, aot_ stores
 * give up their shortcuts for the checked route, which reports a hit before the bytes change.
 */
#include "runtime/guest_memory.h"

#include "runtime/error.h"
#include "runtime/corpus_runtime.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace corvane {

namespace {

// The window is 8 MiB, 0x04000000 to 0x047FFFFF, and repeats the same 2 MiB of VRAM: offsets are
// taken with 0x1FFFFF, so 0x04200010 and 0x04000010 both give 0x10.
constexpr uint32_t kVramWindowMask = 0x1F800000;
constexpr uint32_t kVramWindowStart = 0x04000000;
constexpr uint64_t kVramWindowEnd = 0x04800000;
// The scratchpad shares the VRAM store and Region::Vram, so the region alone does not tell the two
// apart; the piece's end does.
constexpr uint32_t kScratchpadStoreOffset = GuestMemory::kVramSize;
constexpr uint32_t kStoreEnd = GuestMemory::kVramSize + GuestMemory::kScratchpadSize;

[[noreturn]] void throw_outside(uint32_t address) {
    throw Error("Guest memory access outside PSP RAM/EDRAM at " + hex32(address));
}

bool in_vram_window(uint32_t masked) { return (masked & kVramWindowMask) == kVramWindowStart; }

// Fills the register's top bytes from the word's low bytes up to the addressed one. With word
// 0x44332211, reg 0xAABBCCDD and address & 3 = 1, s is 8 and the result is 0x2211CCDD. At address
// & 3 = 3 the whole word is taken.
uint32_t merge_load_left(uint32_t word, uint32_t reg, uint32_t address) {
    const uint32_t s = (address & 3) * 8;
    return (reg & (0x00FFFFFFu >> s)) | (word << (24 - s));
}
// The counterpart of merge_load_left: the addressed byte and those above it go to the register's
// low end. The same word and register with address & 3 = 1 give 0xAA443322; at 0 the whole word is
// taken.
uint32_t merge_load_right(uint32_t word, uint32_t reg, uint32_t address) {
    const uint32_t s = (address & 3) * 8;
    return (reg & (0xFFFFFF00u << (24 - s))) | (word >> s);
}
// Puts the register's top bytes into the word's low end, up to the addressed byte. With word
// 0x44332211, reg 0xAABBCCDD and address & 3 = 1 the result is 0x4433AABB.
uint32_t merge_store_left(uint32_t word, uint32_t reg, uint32_t address) {
    const uint32_t s = (address & 3) * 8;
    return (reg >> (24 - s)) | (word & (0xFFFFFF00u << s));
}
// Puts the register's low bytes into the word from the addressed byte upwards: the same inputs
// give 0xBBCCDD11. The shifts here stay between 0 and 24, below the 32 that would be undefined.
uint32_t merge_store_right(uint32_t word, uint32_t reg, uint32_t address) {
    const uint32_t s = (address & 3) * 8;
    return (reg << s) | (word & (0x00FFFFFFu >> (24 - s)));
}

// Whole-text unsigned parse as C strtoul with base 0; false when no digit parsed.
bool parse_unsigned(const char* text, unsigned long& value, bool& whole) {
    // strtoul signals overflow through errno and does not clear it on success, so a stale ERANGE
    // would otherwise make a good number look out of range.
    errno = 0;
    char* end = nullptr;
    value = std::strtoul(text, &end, 0);
    if (end == text)
        return false;
    whole = *end == '\0' && errno != ERANGE;
    return true;
}

// An address that is missing, malformed, followed by other text or wider than 32 bits leaves the
// watch unarmed. A bad size does not: "0x10" watches 16 bytes, while "0" or "16k" falls back to 4.
WriteWatch parse_write_watch_env() {
    WriteWatch watch;
    const char* text = std::getenv("CORVANE_WATCH_WRITE");
    if (text == nullptr || *text == '\0')
        return watch;
    unsigned long value = 0;
    bool whole = false;
    if (!parse_unsigned(text, value, whole) || !whole || value > 0xFFFFFFFFul)
        return watch;
    watch.armed = true;
    watch.address = static_cast<uint32_t>(value);
    watch.size = 4;
    if (const char* size_text = std::getenv("CORVANE_WATCH_WRITE_SIZE")) {
        unsigned long size = 0;
        bool size_whole = false;
        if (parse_unsigned(size_text, size, size_whole))
            watch.size = size_whole && size >= 1 && size <= 0xFFFFFFFFul ? static_cast<uint32_t>(size) : 4;
    }
    return watch;
}

// Parsed once, on first use, and then shared by the whole process; set_write_watch changes this
// same object.
WriteWatch& write_watch_state() {
    static WriteWatch watch = parse_write_watch_env();
    return watch;
}

// Tests presence alone, so an empty or malformed variable still sends stores down the checked
// route, where report_watched_write prints nothing because the watch itself is unarmed.
bool watch_variable_present() {
    static const bool present = std::getenv("CORVANE_WATCH_WRITE") != nullptr;
    return present;
}

// One slot for each 64 KiB of the 2 MiB of VRAM; the mirrors share slots.
struct VramReadTrace {
    bool enabled = false;
    uint64_t counts[32] = {};
    int64_t last_report_ns[32] = {};
    bool reported[32] = {};
};

VramReadTrace& vram_read_trace() {
    static VramReadTrace trace = [] {
        VramReadTrace t;
        t.enabled = std::getenv("CORVANE_TRACE_VRAM_READS") != nullptr;
        return t;
    }();
    return trace;
}

}  // namespace

GuestMemory::GuestMemory(uint32_t ram_size) {
    if (ram_size != 0x2000000 && ram_size != 0x4000000)
        throw Error("PSP RAM size must be 32 MiB or 64 MiB");
    vram = Store(kStoreEnd);
    ram = Store(ram_size);
    ram_base = ram.data();
    // Each limit is the last offset at which an access of that width still fits. One unsigned
    // compare then covers both ends, since an address below RAM wraps to a large offset. For 32
    // MiB limit32 is 0x1FFFFFC.
    limit8 = ram_size - 1;
    limit16 = ram_size - 2;
    limit32 = ram_size - 4;
    watch_armed = watch_variable_present();
    trace_vram_reads_ = vram_read_trace().enabled;
    generations_ = std::make_unique<uint64_t[]>(ram_size >> kGranuleShift);
}

// The length must be at least 1: with 0 at offset 0 the last byte would wrap to a huge value and
// the loop would run off the array. Callers check this first. A two-byte write across a granule
// boundary advances both counters.
void GuestMemory::note_ram_write(uint32_t off, uint64_t length) {
    const uint64_t last = (uint64_t{off} + length - 1) >> kGranuleShift;
    for (uint64_t granule = off >> kGranuleShift; granule <= last; ++granule)
        ++generations_[granule];
}

// Ignores a write that starts outside RAM and clips one that runs past its end, so VRAM and the
// scratchpad have no generations.
void GuestMemory::note_write(uint32_t address, uint64_t length) {
    const uint32_t m = address & kAddressMask;
    const uint32_t off = m - kRamStart;
    if (length != 0 && m >= kRamStart && off < size())
        note_ram_write(off, std::min<uint64_t>(length, size() - off));
}

// Expects an address already masked. The piece's end bounds the bytes that are contiguous in the
// store, not the guest range: a VRAM access may go on into the next mirror, so callers must
// compare offset plus length with end before touching more than one byte.
GuestMemory::Piece GuestMemory::locate(uint32_t masked) const {
    if (in_vram_window(masked))
        return {true, Region::Vram, masked & 0x1FFFFF, kVramSize};
    if (masked >= kScratchpadStart && masked < kScratchpadStart + kScratchpadSize)
        return {true, Region::Vram, masked - kScratchpadStart + kScratchpadStoreOffset, kStoreEnd};
    const uint32_t off = masked - kRamStart;
    if (masked >= kRamStart && off < size())
        return {true, Region::Ram, off, size()};
    return {false, Region::Ram, 0, 0};
}

// The end is computed in 64 bits so that a long length cannot wrap round to a small value. A range
// must lie in a single area, but in VRAM it may span several mirrors up to 0x04800000.
bool GuestMemory::contains(uint32_t address, uint64_t length) const {
    const uint32_t m = address & kAddressMask;
    const uint64_t end = uint64_t{m} + length;
    if (m >= kScratchpadStart && end <= kScratchpadStart + kScratchpadSize)
        return true;
    if (in_vram_window(m) && end <= kVramWindowEnd)
        return true;
    return m >= kRamStart && end <= uint64_t{kRamStart} + size();
}

// Checks the whole range but returns just the offset of its start. A VRAM range that crosses a
// mirror passes, so success does not mean the bytes are contiguous in the store.
GuestMemory::Resolved GuestMemory::resolve(uint32_t address, uint64_t length) const {
    if (!contains(address, length))
        throw_outside(address);
    const uint32_t m = address & kAddressMask;
    // A zero-length range may sit just past RAM or the scratchpad, which locate() refuses.
    if (m >= kScratchpadStart && m <= kScratchpadStart + kScratchpadSize)
        return {Region::Vram, m - kScratchpadStart + kScratchpadStoreOffset};
    if (in_vram_window(m))
        return {Region::Vram, m & 0x1FFFFF};
    return {Region::Ram, m - kRamStart};
}

uint8_t* GuestMemory::byte_at(uint32_t address) {
    const Piece piece = locate(address & kAddressMask);
    if (!piece.mapped)
        throw_outside(address);
    return region_bytes(piece.region).data() + piece.offset;
}

const uint8_t* GuestMemory::byte_at(uint32_t address) const {
    return const_cast<GuestMemory*>(this)->byte_at(address);
}

template <typename T>
T GuestMemory::load_checked(uint32_t address) const {
    const Piece piece = locate(address & kAddressMask);
    if (piece.mapped && uint64_t{piece.offset} + sizeof(T) <= piece.end) {
        T value;
        // A plain copy matches the byte-by-byte path below only on a little-endian host, since
        // that path puts the lowest address in the lowest bits.
        std::memcpy(&value, region_bytes(piece.region).data() + piece.offset, sizeof(T));
        return value;
    }
    // Crossing a piece's end: byte by byte, so a VRAM mirror wraps to VRAM's start
    // and the first unmapped byte names itself in the error.
    uint32_t value = 0;
    // A 4-byte load at 0x041FFFFE takes VRAM offsets 0x1FFFFE and 0x1FFFFF, then 0 and 1.
    for (uint32_t i = 0; i < sizeof(T); ++i)
        value |= uint32_t{*byte_at(address + i)} << (8 * i);
    return static_cast<T>(value);
}

template <typename T>
void GuestMemory::store_checked(uint32_t address, T value, const char* op) {
    const T old = load_checked<T>(address);  // throws before anything is written
    // The report has to come before the loop, while the old value is still in memory, and after
    // the load, so that a store which throws is not reported.
    report_watched_write(address, sizeof(T), op, old, value);
    for (uint32_t i = 0; i < sizeof(T); ++i)
        *byte_at(address + i) = static_cast<uint8_t>(value >> (8 * i));
    note_write(address, sizeof(T));
}

uint8_t GuestMemory::load8_outside_ram(uint32_t address) const { return load_checked<uint8_t>(address); }
uint16_t GuestMemory::load16_outside_ram(uint32_t address) const { return load_checked<uint16_t>(address); }
uint32_t GuestMemory::load32_outside_ram(uint32_t address) const { return load_checked<uint32_t>(address); }
void GuestMemory::store8_checked(uint32_t address, uint8_t value) { store_checked(address, value, "store8"); }
void GuestMemory::store16_checked(uint32_t address, uint16_t value) { store_checked(address, value, "store16"); }
void GuestMemory::store32_checked(uint32_t address, uint32_t value) { store_checked(address, value, "store32"); }

uint32_t GuestMemory::load_word_left(uint32_t address, uint32_t reg) const {
    return merge_load_left(load32(address & ~3u), reg, address);
}
uint32_t GuestMemory::load_word_right(uint32_t address, uint32_t reg) const {
    return merge_load_right(load32(address & ~3u), reg, address);
}
// Reads, merges and writes back the aligned word, so a watch sees a 4-byte store at the aligned
// address even when fewer bytes change.
void GuestMemory::store_word_left(uint32_t address, uint32_t reg) {
    const uint32_t aligned = address & ~3u;
    store32_checked(aligned, merge_store_left(load32(aligned), reg, address));
}
void GuestMemory::store_word_right(uint32_t address, uint32_t reg) {
    const uint32_t aligned = address & ~3u;
    store32_checked(aligned, merge_store_right(load32(aligned), reg, address));
}

// The store offset of an access wholly inside the scratchpad or one VRAM mirror,
// the common case of translated code's slow paths, found without a region lookup.
template <typename T>
bool GuestMemory::aot_other_offset(uint32_t masked, uint32_t& offset) const {
    // Below the scratchpad the subtraction wraps to a large value and fails the compare, so one
    // test covers both ends.
    if (masked - kScratchpadStart <= kScratchpadSize - sizeof(T)) {
        offset = masked - kScratchpadStart + kScratchpadStoreOffset;
        return true;
    }
    if (in_vram_window(masked) && (masked & 0x1FFFFF) <= kVramSize - sizeof(T)) {
        offset = masked & 0x1FFFFF;
        return true;
    }
    return false;
}

template <typename T>
T GuestMemory::aot_load_slow(uint32_t address) {
    const uint32_t m = address & kAddressMask;
    T value;
    uint32_t offset;
    if (aot_other_offset<T>(m, offset)) [[likely]] {
        // The scratchpad also takes this branch, hence the window test: just VRAM loads are
        // counted.
        if (trace_vram_reads_ && in_vram_window(m))
            count_vram_read(m);
        std::memcpy(&value, vram.data() + offset, sizeof(T));
        return value;
    }
    const Piece piece = locate(m);
    if (piece.mapped) {
        if (piece.region == Region::Vram)
            count_vram_read(m);
        if (uint64_t{piece.offset} + sizeof(T) <= piece.end) {
            std::memcpy(&value, region_bytes(piece.region).data() + piece.offset, sizeof(T));
            return value;
        }
    }
    // What is left either crosses a piece's end, and is put together bytewise, or is unmapped and
    // throws.
    return load_checked<T>(address);
}

template <typename T>
void GuestMemory::aot_store_slow(uint32_t address, T value) {
    // The shortcuts in this block report nothing, so an armed watch has to skip them all and use
    // store_checked.
    if (!watch_armed) {
        uint32_t offset;
        if (aot_other_offset<T>(address & kAddressMask, offset)) [[likely]] {
            std::memcpy(vram.data() + offset, &value, sizeof(T));
            return;
        }
        const Piece piece = locate(address & kAddressMask);
        if (piece.mapped && uint64_t{piece.offset} + sizeof(T) <= piece.end) {
            std::memcpy(region_bytes(piece.region).data() + piece.offset, &value, sizeof(T));
            if (piece.region == Region::Ram)
                note_ram_store(piece.offset, sizeof(T));
            return;
        }
    }
    store_checked(address, value, sizeof(T) == 1 ? "store8" : sizeof(T) == 2 ? "store16" : "store32");
}

uint8_t GuestMemory::aot_load8_slow(uint32_t address) { return aot_load_slow<uint8_t>(address); }
uint16_t GuestMemory::aot_load16_slow(uint32_t address) { return aot_load_slow<uint16_t>(address); }
uint32_t GuestMemory::aot_load32_slow(uint32_t address) { return aot_load_slow<uint32_t>(address); }
void GuestMemory::aot_store8_slow(uint32_t address, uint8_t value) { aot_store_slow(address, value); }
void GuestMemory::aot_store16_slow(uint32_t address, uint16_t value) { aot_store_slow(address, value); }
void GuestMemory::aot_store32_slow(uint32_t address, uint32_t value) { aot_store_slow(address, value); }

// The mask drops the two low bits as well as the segment bits. An aligned word cannot straddle a
// mirror or the end of RAM, so a single compare with limit32 settles the RAM case.
uint32_t GuestMemory::aot_load_aligned_word(uint32_t address) {
    const uint32_t m = address & 0x1FFFFFFCu;
    const uint32_t off = m - kRamStart;
    uint32_t word;
    if (off <= limit32) {
        std::memcpy(&word, ram_base + off, 4);
        return word;
    }
    const Piece piece = locate(m);
    if (piece.mapped && piece.region == Region::Vram) {
        count_vram_read(m);
        if (piece.offset + 4 <= piece.end) {
            std::memcpy(&word, vram.data() + piece.offset, 4);
            return word;
        }
    }
    return load32(address & ~3u);
}

uint32_t GuestMemory::aot_load_word_left(uint32_t address, uint32_t reg) {
    return merge_load_left(aot_load_aligned_word(address), reg, address);
}
uint32_t GuestMemory::aot_load_word_right(uint32_t address, uint32_t reg) {
    return merge_load_right(aot_load_aligned_word(address), reg, address);
}

void GuestMemory::aot_store_word_left(uint32_t address, uint32_t reg) {
    // The merge needs the current word, so the load comes first; for VRAM this also adds one load
    // to the read trace.
    const uint32_t word = merge_store_left(aot_load_aligned_word(address), reg, address);
    const uint32_t off = (address & 0x1FFFFFFCu) - kRamStart;
    if (!watch_armed && off <= limit32) {
        std::memcpy(ram_base + off, &word, 4);
        note_ram_store(off, 4);
    } else {
        // Passes the address with its upper bits intact, so a watch report or an error shows it as
        // the guest gave it.
        aot_store32_slow(address & ~3u, word);
    }
}
void GuestMemory::aot_store_word_right(uint32_t address, uint32_t reg) {
    const uint32_t word = merge_store_right(aot_load_aligned_word(address), reg, address);
    const uint32_t off = (address & 0x1FFFFFFCu) - kRamStart;
    if (!watch_armed && off <= limit32) {
        std::memcpy(ram_base + off, &word, 4);
        note_ram_store(off, 4);
    } else {
        aot_store32_slow(address & ~3u, word);
    }
}

// Copies as a forward byte loop would: when the distance is shorter than the length, bytes just
// written are read again and the pattern repeats. A source equal to or above the destination,
// compared after masking, throws before anything is written.
void GuestMemory::aot_copy_lz_match(uint32_t destination, uint32_t source, uint32_t length) {
    if (length == 0)
        return;
    if ((source & kAddressMask) >= (destination & kAddressMask))
        throw Error("Invalid forward LZ match from " + hex32(source) + " to " + hex32(destination));
    if (!watch_armed) {
        // Both ranges are checked in full here, so an unmapped one throws before the first byte is
        // written.
        const Resolved dst = resolve(destination, length);
        const Resolved src = resolve(source, length);
        // Equal ends are required as well as equal regions, because VRAM and the scratchpad share
        // a region but are separate pieces.
        const Piece dst_piece = locate(destination & kAddressMask);
        const Piece src_piece = locate(source & kAddressMask);
        // Block copies need the source below the destination in the store too;
        // across VRAM mirrors it can lie above, and then only the byte copy is right.
        if (dst.region == src.region && dst_piece.end == src_piece.end &&
            uint64_t{dst.offset} + length <= dst_piece.end && uint64_t{src.offset} + length <= src_piece.end &&
            src.offset < dst.offset) {
            uint8_t* store = region_bytes(dst.region).data();
            uint8_t* out = store + dst.offset;
            const uint32_t distance = dst.offset - src.offset;
            uint32_t done = std::min(distance, length);
            std::memcpy(out, store + src.offset, done);
            // Doubling copies of what is already written repeat the last `distance` bytes.
            while (done < length) {
                // A chunk is never longer than what is already written, so the memcpy ranges do
                // not overlap. With distance 3 and length 10 the copies are 3, 3 and 4 bytes.
                // Before each chunk, done is a multiple of the distance, which keeps the pattern
                // in phase.
                const uint32_t chunk = std::min(length - done, done);
                std::memcpy(out + done, out, chunk);
                done += chunk;
            }
            if (dst.region == Region::Ram)
                note_ram_write(dst.offset, length);
            return;
        }
    }
    // Each byte is read after the earlier ones are written, which gives overlaps their repeating
    // result. This path serves an armed watch, ranges in different areas and ranges that cross a
    // mirror.
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t from = source + i;
        const uint32_t from_m = from & kAddressMask;
        uint8_t byte;
        const uint32_t from_off = from_m - kRamStart;
        if (from_off <= limit8) {
            byte = ram_base[from_off];
        } else if (const Piece piece = locate(from_m); piece.mapped && piece.region == Region::Vram) {
            count_vram_read(from_m);
            byte = vram[piece.offset];
        } else {
            byte = load8(from);
        }
        const uint32_t to = destination + i;
        const uint32_t to_off = (to & kAddressMask) - kRamStart;
        if (!watch_armed && to_off <= limit8) {
            ram_base[to_off] = byte;
            note_ram_store(to_off, 1);
        } else
            aot_store8_slow(to, byte);
    }
}

// A null data pointer means fill with zeros. The whole range is checked first, so a bad one throws
// with nothing written. A watch reports the block as one write, with old and new values given as
// 0.
void GuestMemory::copy_in_bytes(uint32_t address, const uint8_t* data, uint64_t length) {
    if (!contains(address, length))
        throw_outside(address);
    report_watched_write(address, length, data ? "copy_in" : "zero", 0, 0);
    const uint32_t m = address & kAddressMask;
    uint64_t done = 0;
    while (done < length) {
        const Piece piece = locate(static_cast<uint32_t>(m + done));
        // Stops at the piece's end and locates again: 0x20 bytes at 0x041FFFF0 become 0x10 at
        // offset 0x1FFFF0 and 0x10 at offset 0.
        const uint64_t chunk = std::min<uint64_t>(piece.end - piece.offset, length - done);
        uint8_t* out = region_bytes(piece.region).data() + piece.offset;
        // The host buffer may itself lie inside a guest store, as a pointer from raw_pointer does,
        // so the ranges can overlap and memcpy would be undefined.
        if (data)
            std::memmove(out, data + done, chunk);
        else
            std::memset(out, 0, chunk);
        if (piece.region == Region::Ram && chunk != 0)
            note_ram_write(piece.offset, chunk);
        done += chunk;
    }
}

// Walks the pieces as copy_in_bytes does. These reads do not enter the VRAM read trace.
void GuestMemory::copy_out_bytes(uint32_t address, uint8_t* data, uint64_t length) const {
    if (!contains(address, length))
        throw_outside(address);
    const uint32_t m = address & kAddressMask;
    uint64_t done = 0;
    while (done < length) {
        const Piece piece = locate(static_cast<uint32_t>(m + done));
        const uint64_t chunk = std::min<uint64_t>(piece.end - piece.offset, length - done);
        std::memmove(data + done, region_bytes(piece.region).data() + piece.offset, chunk);
        done += chunk;
    }
}

void GuestMemory::copy_in(uint32_t address, std::span<const uint8_t> data) {
    // An empty span may carry a null pointer; it still means copy_in, not zero.
    static const uint8_t none = 0;
    copy_in_bytes(address, data.empty() ? &none : data.data(), data.size());
}
void GuestMemory::copy_in(uint32_t address, std::span<const std::byte> data) {
    copy_in(address, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}
void GuestMemory::copy_out(uint32_t address, std::span<uint8_t> data) const {
    copy_out_bytes(address, data.data(), data.size());
}
void GuestMemory::copy_out(uint32_t address, std::span<std::byte> data) const {
    copy_out_bytes(address, reinterpret_cast<uint8_t*>(data.data()), data.size());
}
void GuestMemory::zero(uint32_t address, uint64_t length) { copy_in_bytes(address, nullptr, length); }

// max_length counts the bytes examined, terminator included: with 4, "abc" is returned and "abcd"
// throws. The reserve is capped at 64 so that a large limit does not cause a large allocation.
std::string GuestMemory::read_c_string(uint32_t address, uint64_t max_length) const {
    std::string text;
    text.reserve(static_cast<size_t>(std::min<uint64_t>(max_length, 64)));
    for (uint64_t i = 0; i < max_length; ++i) {
        const uint8_t byte = load8(address + static_cast<uint32_t>(i));
        if (byte == 0)
            return text;
        text.push_back(static_cast<char>(byte));
    }
    throw Error("Unterminated guest string at " + hex32(address));
}

// Returns null instead of throwing, and also for a VRAM range that crosses a mirror, which
// contains() accepts, because no single host pointer can cover it.
const uint8_t* GuestMemory::pointer_in_piece(uint32_t address, uint64_t length) const {
    const Piece piece = locate(address & kAddressMask);
    if (!piece.mapped || uint64_t{piece.offset} + length > piece.end)
        return nullptr;
    return region_bytes(piece.region).data() + piece.offset;
}

// The generations advance once, at the request, over the whole length. Later writes through a kept
// pointer advance nothing and are not seen by the write watch.
uint8_t* GuestMemory::raw_pointer(uint32_t address, uint64_t length) {
    uint8_t* pointer = const_cast<uint8_t*>(pointer_in_piece(address, length));
    // Whoever asks for a writable pointer may write through it.
    if (pointer != nullptr)
        note_write(address, length);
    return pointer;
}
const uint8_t* GuestMemory::raw_pointer(uint32_t address, uint64_t length) const {
    return pointer_in_piece(address, length);
}

void GuestMemory::memory_barrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }

namespace {
// Free functions, so that the table below holds ordinary function pointers with the memory as
// first argument. Narrow loads come back zero-extended to 32 bits.
uint32_t slow_load8(GuestMemory& memory, uint32_t address) { return memory.aot_load8_slow(address); }
uint32_t slow_load16(GuestMemory& memory, uint32_t address) { return memory.aot_load16_slow(address); }
uint32_t slow_load32(GuestMemory& memory, uint32_t address) { return memory.aot_load32_slow(address); }
void slow_store8(GuestMemory& memory, uint32_t address, uint8_t value) { memory.aot_store8_slow(address, value); }
void slow_store16(GuestMemory& memory, uint32_t address, uint16_t value) { memory.aot_store16_slow(address, value); }
void slow_store32(GuestMemory& memory, uint32_t address, uint32_t value) { memory.aot_store32_slow(address, value); }
}  // namespace

// Filled by position, so the order must follow the fields of AotSlowPaths.
const GuestMemory::AotSlowPaths GuestMemory::kAotSlowPaths = {
    slow_load8, slow_load16, slow_load32, slow_store8, slow_store16, slow_store32,
};

// Returns a copy of the current watch, which after set_write_watch differs from what the
// environment gave.
WriteWatch read_write_watch_env() { return write_watch_state(); }

void set_write_watch(uint32_t address, uint32_t size) {
    WriteWatch& watch = write_watch_state();
    // A watch cannot be armed this late: each GuestMemory sets watch_armed in its constructor, and
    // with that flag clear the aot_ store shortcuts do not report.
    if (!watch.armed) {
        std::fprintf(stderr,
                     "[watch-write] not armed at start-up, so 0x%" PRIx32
                     " cannot be watched; set CORVANE_WATCH_WRITE to any address to arm it\n",
                     address);
        return;
    }
    watch.address = address;
    watch.size = size == 0 ? 4 : size;
    std::fprintf(stderr, "[watch-write] now watching 0x%" PRIx32 " for %" PRIu32 " bytes\n", watch.address,
                 watch.size);
}

// Compares masked addresses as half-open ranges. With 4 bytes watched at 0x08801000, a one-byte
// store at 0x08801003 is printed and one at 0x08801004 is not.
void report_watched_write(uint32_t address, uint64_t size, const char* op, uint64_t old_value,
                          uint64_t new_value) {
    const WriteWatch& watch = write_watch_state();
    if (!watch.armed || size == 0)
        return;
    const uint64_t start = address & GuestMemory::kAddressMask;
    const uint64_t watched = watch.address & GuestMemory::kAddressMask;
    if (start >= watched + watch.size || watched >= start + size)
        return;
    std::fprintf(stderr,
                 "[watch-write] uid=%" PRId32 " name=%s pc=%s op=%s address=%s size=%" PRIu64 " old=0x%" PRIx64
                 " new=0x%" PRIx64 "\n",
                 runtime_thread_uid(), runtime_thread_name(), hex32(runtime_dispatch_pc()).c_str(), op,
                 hex32(address).c_str(), size, old_value, new_value);
}

void count_vram_read(uint32_t masked_address) {
    VramReadTrace& trace = vram_read_trace();
    if (!trace.enabled || !in_vram_window(masked_address))
        return;
    // Bits 16 to 20 pick the slot, so 0x04230000 counts in slot 3 and is printed as
    // 0x4030000-0x4040000.
    const uint32_t page = (masked_address >> 16) & 0x1F;
    ++trace.counts[page];
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    // The first load of a page prints at once; after that a line needs both a full second and a
    // further load, and gives the loads since the last line.
    if (trace.reported[page] && now - trace.last_report_ns[page] < 1000000000)
        return;
    std::printf("[vram] guest reads 0x%" PRIx32 "-0x%" PRIx32 ": %" PRIu64 " loads\n", 0x4000000 + page * 0x10000,
                0x4010000 + page * 0x10000, trace.counts[page]);
    trace.reported[page] = true;
    trace.last_report_ns[page] = now;
    trace.counts[page] = 0;
}

}  // namespace corvane
