#pragma once
// The emulated PSP address space: guest RAM at 0x08000000, 2 MiB of VRAM seen
// four times in 0x04000000..0x047FFFFF, and the 16 KiB scratchpad at 0x00010000.
// Every address is masked with 0x1FFFFFFF first (the segment bits pick cached,
// uncached and kernel views of the same memory). All values are little-endian.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/zeroed_pages.h"

namespace corvane {

static_assert(std::endian::native == std::endian::little,
              "guest memory is stored byte for byte and read with host loads");

class GuestMemory {
public:
    // A region's bytes: pages the system gives zeroed, not filled at start-up.
    using Store = std::vector<uint8_t, ZeroedPageAllocator<uint8_t>>;

    // The two byte stores: VRAM followed by the scratchpad, and RAM.
    enum class Region : uint8_t { Vram = 0, Ram = 1 };

    struct Resolved {
        Region region;
        uint32_t offset;  // of the first byte in the region's store
    };

    // What translated code calls when its inline RAM test fails. Loads answer
    // the value zero-extended to 32 bits (generated code relies on it).
    struct AotSlowPaths {
        uint32_t (*load8)(GuestMemory& memory, uint32_t address);
        uint32_t (*load16)(GuestMemory& memory, uint32_t address);
        uint32_t (*load32)(GuestMemory& memory, uint32_t address);
        void (*store8)(GuestMemory& memory, uint32_t address, uint8_t value);
        void (*store16)(GuestMemory& memory, uint32_t address, uint16_t value);
        void (*store32)(GuestMemory& memory, uint32_t address, uint32_t value);
    };
    static const AotSlowPaths kAotSlowPaths;

    static constexpr uint32_t kAddressMask = 0x1FFFFFFF;
    static constexpr uint32_t kRamStart = 0x08000000;
    static constexpr uint32_t kVramSize = 0x200000;
    static constexpr uint32_t kScratchpadStart = 0x00010000;
    static constexpr uint32_t kScratchpadSize = 0x4000;

    // ram_size must be 32 or 64 MiB.
    explicit GuestMemory(uint32_t ram_size);
    GuestMemory(const GuestMemory&) = delete;
    GuestMemory& operator=(const GuestMemory&) = delete;

    uint32_t size() const { return static_cast<uint32_t>(ram.size()); }
    static constexpr uint32_t vram_size() { return kVramSize; }
    Store& bytes() { return ram; }
    const Store& bytes() const { return ram; }
    Store& vram_bytes() { return vram; }
    const Store& vram_bytes() const { return vram; }
    Store& region_bytes(Region region) { return region == Region::Ram ? ram : vram; }
    const Store& region_bytes(Region region) const {
        return region == Region::Ram ? ram : vram;
    }

    // Both take the address as given, unmasked.
    static bool is_vram_window(uint32_t address) {
        return (address >= 0x04000000 && address <= 0x047FFFFF) ||
               (address >= kScratchpadStart && address < kScratchpadStart + kScratchpadSize);
    }
    static uint32_t vram_offset(uint32_t address) {
        return (address & 0xFC000000u) != 0 ? (address & 0x1FFFFF) : address + 0x1F0000;
    }

    bool contains(uint32_t address, uint64_t length) const;
    Resolved resolve(uint32_t address, uint64_t length) const;

    // Checked scalar access. Aligned or not, wholly-in-RAM accesses stay inline.
    uint8_t load8(uint32_t address) const {
        const uint32_t off = ram_offset(address);
        if (off <= limit8) [[likely]]
            return ram_base[off];
        return load8_outside_ram(address);
    }
    uint16_t load16(uint32_t address) const {
        const uint32_t off = ram_offset(address);
        if (off <= limit16) [[likely]] {
            uint16_t value;
            std::memcpy(&value, ram_base + off, 2);
            return value;
        }
        return load16_outside_ram(address);
    }
    uint32_t load32(uint32_t address) const {
        const uint32_t off = ram_offset(address);
        if (off <= limit32) [[likely]] {
            uint32_t value;
            std::memcpy(&value, ram_base + off, 4);
            return value;
        }
        return load32_outside_ram(address);
    }
    void store8(uint32_t address, uint8_t value) {
        const uint32_t off = ram_offset(address);
        if (!watch_armed && off <= limit8) [[likely]] {
            ram_base[off] = value;
            note_ram_store(off, 1);
            return;
        }
        store8_checked(address, value);
    }
    void store16(uint32_t address, uint16_t value) {
        const uint32_t off = ram_offset(address);
        if (!watch_armed && off <= limit16) [[likely]] {
            std::memcpy(ram_base + off, &value, 2);
            note_ram_store(off, 2);
            return;
        }
        store16_checked(address, value);
    }
    void store32(uint32_t address, uint32_t value) {
        const uint32_t off = ram_offset(address);
        if (!watch_armed && off <= limit32) [[likely]] {
            std::memcpy(ram_base + off, &value, 4);
            note_ram_store(off, 4);
            return;
        }
        store32_checked(address, value);
    }

    // lwl, lwr, swl, swr.
    uint32_t load_word_left(uint32_t address, uint32_t reg) const;
    uint32_t load_word_right(uint32_t address, uint32_t reg) const;
    void store_word_left(uint32_t address, uint32_t reg);
    void store_word_right(uint32_t address, uint32_t reg);

    // Slow paths of translated code (its inline RAM test already failed).
    uint8_t aot_load8_slow(uint32_t address);
    uint16_t aot_load16_slow(uint32_t address);
    uint32_t aot_load32_slow(uint32_t address);
    void aot_store8_slow(uint32_t address, uint8_t value);
    void aot_store16_slow(uint32_t address, uint16_t value);
    void aot_store32_slow(uint32_t address, uint32_t value);
    uint32_t aot_load_word_left(uint32_t address, uint32_t reg);
    uint32_t aot_load_word_right(uint32_t address, uint32_t reg);
    void aot_store_word_left(uint32_t address, uint32_t reg);
    void aot_store_word_right(uint32_t address, uint32_t reg);
    // A DEFLATE back-reference: source below destination, may overlap forward.
    void aot_copy_lz_match(uint32_t destination, uint32_t source, uint32_t length);

    // Bulk access: the whole range is checked before anything is touched.
    void copy_in(uint32_t address, std::span<const uint8_t> data);
    void copy_in(uint32_t address, std::span<const std::byte> data);
    void copy_out(uint32_t address, std::span<uint8_t> data) const;
    void copy_out(uint32_t address, std::span<std::byte> data) const;
    void zero(uint32_t address, uint64_t length);
    std::string read_c_string(uint32_t address, uint64_t max_length) const;

    // Host pointer to a range inside one region piece, else null. Writes through
    // it bypass the write watch; the mutable form counts the range as written
    // (see write generations below), so write through it before the guest runs on.
    uint8_t* raw_pointer(uint32_t address, uint64_t length);
    const uint8_t* raw_pointer(uint32_t address, uint64_t length) const;

    static void memory_barrier();

    // Write generations of RAM, one per granule of 1 KiB: every write made through this
    // object, the interpreter's stores and every mutable raw pointer handed out add one to
    // each granule they touch, so code decoded from RAM is known unchanged by comparing
    // two numbers. Translated code's inline stores do not count (its fast path is shared
    // with corpus libraries built apart); the interpreter checks its blocks against RAM
    // once per call for them.
    static constexpr uint32_t kGranuleShift = 10;
    const uint64_t* write_generations() const { return generations_.get(); }
    // A store of size bytes (1, 2 or 4) at RAM offset off, already written.
    void note_ram_store(uint32_t off, uint32_t size) {
        const uint32_t first = off >> kGranuleShift;
        const uint32_t last = (off + size - 1) >> kGranuleShift;
        ++generations_[first];
        if (last != first) [[unlikely]]
            ++generations_[last];
    }
    // Any write to [off, off + length) of RAM, length not 0.
    void note_ram_write(uint32_t off, uint64_t length);

    // Fields, in this order. The last five are copied into translated code's
    // fast view and never change after construction.
    Store vram;  // VRAM (0x200000 bytes) then the scratchpad (0x4000)
    Store ram;
    uint8_t* ram_base = nullptr;
    uint32_t limit8 = 0;   // size - 1
    uint32_t limit16 = 0;  // size - 2
    uint32_t limit32 = 0;  // size - 4
    // CORVANE_WATCH_WRITE was present at start-up: every store takes the checked path.
    bool watch_armed = false;

private:
    // CORVANE_TRACE_VRAM_READS was present at start-up: translated code's VRAM loads are counted.
    bool trace_vram_reads_ = false;
    std::unique_ptr<uint64_t[]> generations_;  // size() >> kGranuleShift entries
    // Where a byte lives and where its region piece (a VRAM mirror, the
    // scratchpad or RAM) ends in the store.
    struct Piece {
        bool mapped;
        Region region;
        uint32_t offset;
        uint32_t end;
    };

    static uint32_t ram_offset(uint32_t address) { return (address & kAddressMask) - kRamStart; }
    Piece locate(uint32_t masked) const;
    uint8_t* byte_at(uint32_t address);
    const uint8_t* byte_at(uint32_t address) const;
    template <typename T>
    T load_checked(uint32_t address) const;
    template <typename T>
    void store_checked(uint32_t address, T value, const char* op);
    template <typename T>
    bool aot_other_offset(uint32_t masked, uint32_t& offset) const;
    template <typename T>
    T aot_load_slow(uint32_t address);
    template <typename T>
    void aot_store_slow(uint32_t address, T value);
    uint32_t aot_load_aligned_word(uint32_t address);
    void copy_in_bytes(uint32_t address, const uint8_t* data, uint64_t length);
    void copy_out_bytes(uint32_t address, uint8_t* data, uint64_t length) const;
    const uint8_t* pointer_in_piece(uint32_t address, uint64_t length) const;
    // The RAM part of a write of length bytes at a guest address, counted.
    void note_write(uint32_t address, uint64_t length);

    uint8_t load8_outside_ram(uint32_t address) const;
    uint16_t load16_outside_ram(uint32_t address) const;
    uint32_t load32_outside_ram(uint32_t address) const;
    void store8_checked(uint32_t address, uint8_t value);
    void store16_checked(uint32_t address, uint16_t value);
    void store32_checked(uint32_t address, uint32_t value);
};

// The write watch (CORVANE_WATCH_WRITE, CORVANE_WATCH_WRITE_SIZE), read once.
struct WriteWatch {
    bool armed = false;
    uint32_t address = 0;
    uint32_t size = 0;
};
WriteWatch read_write_watch_env();
// Moves an armed watch; the game layer's memory probes call it.
void set_write_watch(uint32_t address, uint32_t size);
// Prints one "[watch-write]" line when [address, address + size) meets the watch.
void report_watched_write(uint32_t address, uint64_t size, const char* op, uint64_t old_value,
                          uint64_t new_value);
// The VRAM read trace (CORVANE_TRACE_VRAM_READS) of the slow load paths.
void count_vram_read(uint32_t masked_address);

}  // namespace corvane
