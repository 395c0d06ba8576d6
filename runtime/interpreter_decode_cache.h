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

    InterpreterDecodeCache() : pages_(new std::unique_ptr<Page>[kPageCount]) {}

    // The decoded kind of word, which was fetched from pc.
    uint32_t kind(uint32_t pc, uint32_t word) {
        const uint32_t off = (pc & 0x1FFFFFFF) - 0x08000000;
        if ((off & 3) == 0 && off < kMaxRam) [[likely]] {
            Page* page = pages_[off >> kPageShift].get();
            if (page != nullptr) [[likely]] {
                Entry& entry = page->entries[(off >> 2) & (kWordsPerPage - 1)];
                if (entry.word == word && entry.kind != kEmpty) [[likely]] return entry.kind;
                entry = {word, decode_allegrex_kind(word).kind};
                return entry.kind;
            }
            return fill_new_page(off, word);
        }
        return decode_allegrex_kind(word).kind;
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

    uint32_t fill_new_page(uint32_t off, uint32_t word) {
        auto& slot = pages_[off >> kPageShift];
        slot = std::make_unique<Page>();
        Entry& entry = slot->entries[(off >> 2) & (kWordsPerPage - 1)];
        entry = {word, decode_allegrex_kind(word).kind};
        return entry.kind;
    }

    std::unique_ptr<std::unique_ptr<Page>[]> pages_;
};

// The process's one cache (main thread only).
inline InterpreterDecodeCache& interpreter_decode_cache() {
    static InterpreterDecodeCache cache;
    return cache;
}

}  // namespace corvane
