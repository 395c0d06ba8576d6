#pragma once
// The interpreter's basic blocks: from an entry PC, the run of straight-line
// instructions up to and including the first branch and its delay slot, each
// decoded once and kept with the word it came from. A block is checked against
// guest RAM each time it is entered, so code that the guest rewrites is decoded
// afresh at the next entry. Direct-mapped by entry PC; a collision replaces.

#include <cstdint>
#include <cstring>
#include <memory>

#include "runtime/decoder.h"

namespace corvane {

struct InterpreterBlock {
    static constexpr uint32_t kMaxInstructions = 64;
    uint32_t start = 1;   // entry PC; 1 (never aligned) marks an empty slot
    uint32_t ram_offset = 0;
    uint32_t body = 0;    // instructions before the branch (all of them without one)
    bool ends_in_branch = false;  // words[body] is a branch, words[body + 1] its delay slot
    // The first of words 1 .. body that has translated code (the interpreter hands back
    // there), or body + 1 for none; right while the runtime's function generation is
    // the one kept.
    uint32_t first_translated = 0;
    bool entry_translated = false;  // the entry word itself has translated code
    uint64_t function_generation = ~uint64_t{0};
    uint32_t words[kMaxInstructions + 1];
    uint32_t kinds[kMaxInstructions + 1];

    uint32_t word_count() const { return body + (ends_in_branch ? 2 : 0); }
};

class InterpreterBlockCache {
public:
    static constexpr uint32_t kSlots = 4096;

    // The valid block entered at pc, built when missing or stale; null when no block can be
    // formed there (outside the RAM's fast window, or a branch straight away whose delay slot
    // the single step must handle). ram is the guest RAM base, limit32 the last offset at
    // which a word may be read.
    InterpreterBlock* find(uint32_t pc, uint32_t off, const uint8_t* ram, uint32_t limit32) {
        if ((pc & 3) != 0 || off > limit32) [[unlikely]]
            return nullptr;
        std::unique_ptr<InterpreterBlock>& slot = slots_[(pc >> 2) & (kSlots - 1)];
        InterpreterBlock* block = slot.get();
        if (block != nullptr && block->start == pc && block->ram_offset == off) [[likely]] {
            const uint32_t count = block->word_count();
            if (off + count * 4 - 4 <= limit32 &&
                std::memcmp(block->words, ram + off, count * 4) == 0) [[likely]]
                return block;
        }
        if (block == nullptr) {
            slot = std::make_unique<InterpreterBlock>();
            block = slot.get();
        }
        return build(*block, pc, off, ram, limit32) ? block : nullptr;
    }

private:
    static bool build(InterpreterBlock& block, uint32_t pc, uint32_t off, const uint8_t* ram,
                      uint32_t limit32) {
        block.start = 1;
        block.body = 0;
        block.ends_in_branch = false;
        uint32_t n = 0;
        while (n < InterpreterBlock::kMaxInstructions && off + n * 4 <= limit32) {
            uint32_t word;
            std::memcpy(&word, ram + off + n * 4, 4);
            const uint32_t kind = decode_allegrex_kind(word).kind;
            if (DecodedInstruction::kind_has_delay_slot(kind)) {
                const uint32_t slot_off = off + (n + 1) * 4;
                if (slot_off > limit32)
                    break;
                uint32_t slot_word;
                std::memcpy(&slot_word, ram + slot_off, 4);
                const uint32_t slot_kind = decode_allegrex_kind(slot_word).kind;
                if (DecodedInstruction::kind_is_control_flow(slot_kind))
                    break;  // the single step reports it
                block.words[n] = word;
                block.kinds[n] = kind;
                block.words[n + 1] = slot_word;
                block.kinds[n + 1] = slot_kind;
                block.ends_in_branch = true;
                break;
            }
            if (DecodedInstruction::kind_is_control_flow(kind))
                break;  // a syscall or the like ends the block before it
            block.words[n] = word;
            block.kinds[n] = kind;
            ++n;
        }
        block.body = n;
        if (block.word_count() == 0)
            return false;
        block.start = pc;
        block.ram_offset = off;
        block.function_generation = ~uint64_t{0};
        return true;
    }

    std::unique_ptr<InterpreterBlock> slots_[kSlots];
};

// The process's one block cache (main thread only).
inline InterpreterBlockCache& interpreter_block_cache() {
    static InterpreterBlockCache cache;
    return cache;
}

}  // namespace corvane
