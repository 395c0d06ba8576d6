#pragma once
// The interpreter's decoded-instruction cache: the kind of each aligned RAM word,
// kept with the word it was decoded from. A hit needs the fetched word to equal
// the kept one, so code that the guest rewrites is decoded afresh and the cache
// never needs flushing. Pages of 4 KiB of guest RAM are allocated on first use.

#include <cstdint>
#include <memory>

#include "runtime/decoder.h"

namespace corvane {

class InterpreterDecodeCache {
public:
    static constexpr uint32_t kPageShift = 12;
    static constexpr uint32_t kWordsPerPage = 1u << (kPageShift - 2);
    static constexpr uint32_t kMaxRam = 0x4000000;  // 64 MiB
    static constexpr uint32_t kPageCount = kMaxRam >> kPageShift;

    // The decoded kind of word, which was fetched from pc.
    [[gnu::always_inline]] uint32_t kind(uint32_t pc, uint32_t word) {
        const uint32_t off = (pc & 0x1FFFFFFF) - 0x08000000;
        if ((off & 3) == 0 && off < kMaxRam) [[likely]] {
            if (Page* page = pages_[off >> kPageShift].get()) [[likely]] {
                const Entry& entry = page->entries[(off >> 2) & (kWordsPerPage - 1)];
                if (entry.word == word && entry.kind != kEmpty) [[likely]] return entry.kind;
            }
        }
        return miss(off, word);
    }

private:
    static constexpr uint32_t kEmpty = 0xFFFFFFFF;
    struct Entry {
        uint32_t word = 0;
        uint32_t kind = kEmpty;
    };
    struct Page {
        Entry entries[kWordsPerPage];
    };

    [[gnu::noinline]] uint32_t miss(uint32_t off, uint32_t word) {
        const uint32_t kind = decode_allegrex_kind(word).kind;
        if ((off & 3) != 0 || off >= kMaxRam) return kind;  // unaligned or outside RAM: not kept
        auto& page = pages_[off >> kPageShift];
        if (!page) page = std::make_unique<Page>();
        page->entries[(off >> 2) & (kWordsPerPage - 1)] = {word, kind};
        return kind;
    }

    std::unique_ptr<Page> pages_[kPageCount];
};

// The process's one cache (main thread only).
inline InterpreterDecodeCache& interpreter_decode_cache() {
    static InterpreterDecodeCache cache;
    return cache;
}

}  // namespace corvane
