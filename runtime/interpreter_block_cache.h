#pragma once
// The interpreter's basic blocks: from an entry PC, the run of straight-line
// instructions up to and including the first branch and its delay slot, each
// decoded once and kept with the word it came from. Direct-mapped by entry PC;
// a collision replaces.
//
// A block is known unchanged without reading its words: it keeps the cache's call
// epoch and the sum of the write generations of the (at most two) RAM granules its
// words lie in, which only grow within one guest memory. A write to either granule
// changes the sum, and a new interpreter call the epoch (translated code, whose
// stores are not counted, may have run in between, or another runtime's memory be
// in use); the block is then compared with guest RAM once and kept when its words
// are the same, else decoded afresh.

#include <cstdint>
#include <cstring>
#include <memory>

#include "runtime/decoder.h"
#include "runtime/guest_memory.h"

namespace corvane {

// One instruction of a block, its operands taken out of the word once.
struct InterpreterOp {
    // What the interpreter's block runner does: kGeneric hands the word to the executor;
    // an instruction whose only effect is a write to register 0 becomes a nop, and a load
    // into register 0 goes to the executor, so the runner writes registers unchecked.
    static constexpr uint8_t kGeneric = 255;
    uint8_t form = kGeneric;
    uint8_t kind = 0;
    uint8_t rs = 0, rt = 0, rd = 0, sa = 0;
    uint32_t imm = 0;  // as the instruction uses it: zero-extended for andi, ori, xori, shifted for lui
    uint32_t word = 0;

    static InterpreterOp of(uint32_t word, uint32_t kind) {
        using K = InstructionKind;
        InterpreterOp op;
        op.kind = static_cast<uint8_t>(kind);
        op.word = word;
        op.rs = (word >> 21) & 31;
        op.rt = (word >> 16) & 31;
        op.rd = (word >> 11) & 31;
        op.sa = (word >> 6) & 31;
        op.imm = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(word & 0xFFFF)));
        op.form = static_cast<uint8_t>(kind);
        switch (static_cast<K>(kind)) {
        case K::Andi: case K::Ori: case K::Xori:
            op.imm = word & 0xFFFF;
            [[fallthrough]];
        case K::Addi: case K::Slti: case K::Sltiu: case K::Ext: case K::Ins:
            if (op.rt == 0) op.form = static_cast<uint8_t>(K::Nop);
            break;
        case K::Lui:
            op.imm = (word & 0xFFFF) << 16;
            if (op.rt == 0) op.form = static_cast<uint8_t>(K::Nop);
            break;
        case K::Addu: case K::Subu: case K::And: case K::Or: case K::Xor: case K::Nor:
        case K::Slt: case K::Sltu: case K::Max: case K::Min: case K::Movz: case K::Movn:
        case K::Sll: case K::Srl: case K::Sra: case K::Rotr: case K::Sllv: case K::Srlv:
        case K::Srav: case K::Rotrv: case K::Clz: case K::Clo: case K::Seb: case K::Seh:
        case K::Bitrev: case K::Wsbh: case K::Wsbw: case K::Mfhi: case K::Mflo:
            if (op.rd == 0) op.form = static_cast<uint8_t>(K::Nop);
            break;
        case K::Lw: case K::Lh: case K::Lhu: case K::Lb: case K::Lbu:
            if (op.rt == 0) op.form = kGeneric;
            break;
        default:
            break;
        }
        return op;
    }
};

struct InterpreterBlock {
    static constexpr uint32_t kMaxInstructions = 64;
    uint32_t start = 1;   // entry PC; 1 (never aligned) marks an empty slot
    uint32_t ram_offset = 0;
    uint32_t body = 0;    // instructions before the branch (all of them without one)
    bool ends_in_branch = false;  // words[body] is a branch, words[body + 1] its delay slot
    bool entry_translated = false;  // the entry word itself has translated code
    // The first of words 1 .. body that has translated code (the interpreter hands back
    // there), or body + 1 for none; right while the runtime's function generation is
    // the one kept.
    uint32_t first_translated = 0;
    // Of the body, the instructions that run before a hand-back: min(body, first_translated).
    uint32_t run_length = 0;
    uint64_t function_generation = ~uint64_t{0};
    uint32_t first_granule = 0;  // of the first and the last word's bytes
    uint32_t last_granule = 0;
    // When last seen to hold RAM's words: the call epoch, and both granules' generations added.
    uint64_t epoch = 0;
    uint64_t generations = 0;
    // The blocks last entered from this one's end: at the branch target, and at the
    // address after the block (not taken, or a block without a branch). Blocks are
    // never freed, only rebuilt in place, so a link is tested by its start PC.
    InterpreterBlock* taken = nullptr;
    InterpreterBlock* next = nullptr;
    uint32_t words[kMaxInstructions + 1];  // as read, for the comparison with RAM
    InterpreterOp ops[kMaxInstructions + 1];

    uint32_t word_count() const { return body + (ends_in_branch ? 2 : 0); }
};

class InterpreterBlockCache {
public:
    static constexpr uint32_t kSlots = 4096;

    // What find needs of guest memory: its RAM, the last offset at which a word may be
    // read, and its write generations.
    struct Ram {
        const uint8_t* base;
        uint32_t limit32;
        const uint64_t* generations;
    };

    // A new interpreter call: every block is compared with RAM again at its first entry.
    void begin_call() { ++epoch_; }

    // Whether block, entered at pc, is known to hold RAM's words.
    bool valid(const InterpreterBlock& block, uint32_t pc, const Ram& ram) const {
        return block.start == pc && block.epoch == epoch_ &&
               generations_of(block, ram) == block.generations;
    }

    // The valid block entered at pc, built when missing or stale; null when no block can be
    // formed there (outside the RAM's fast window, or a branch straight away whose delay slot
    // the single step must handle). refreshed(block) runs whenever a block is compared or
    // built, at least once per call for each block entered.
    template <class Refreshed>
    InterpreterBlock* find(uint32_t pc, uint32_t off, const Ram& ram, Refreshed&& refreshed) {
        if ((pc & 3) != 0 || off > ram.limit32) [[unlikely]]
            return nullptr;
        std::unique_ptr<InterpreterBlock>& slot = slots_[(pc >> 2) & (kSlots - 1)];
        InterpreterBlock* block = slot.get();
        if (block != nullptr && valid(*block, pc, ram)) [[likely]]
            return block;
        if (block == nullptr) {
            slot = std::make_unique<InterpreterBlock>();
            block = slot.get();
        }
        if (!refresh(*block, pc, off, ram))
            return nullptr;
        refreshed(*block);
        return block;
    }

private:
    static uint64_t generations_of(const InterpreterBlock& block, const Ram& ram) {
        return ram.generations[block.first_granule] + ram.generations[block.last_granule];
    }
    void mark_valid(InterpreterBlock& block, const Ram& ram) const {
        block.epoch = epoch_;
        block.generations = generations_of(block, ram);
    }

    // Keeps the block when it already holds RAM's words at pc, else builds it afresh.
    [[gnu::noinline]] bool refresh(InterpreterBlock& block, uint32_t pc, uint32_t off, const Ram& ram) {
        if (block.start == pc && block.ram_offset == off) {
            const uint32_t count = block.word_count();
            if (off + count * 4 - 4 <= ram.limit32 &&
                std::memcmp(block.words, ram.base + off, count * 4) == 0) {
                mark_valid(block, ram);
                return true;
            }
        }
        return build(block, pc, off, ram);
    }

    bool build(InterpreterBlock& block, uint32_t pc, uint32_t off, const Ram& ram) {
        block.start = 1;
        block.body = 0;
        block.ends_in_branch = false;
        block.taken = nullptr;
        block.next = nullptr;
        const uint8_t* base = ram.base;
        const uint32_t limit32 = ram.limit32;
        uint32_t n = 0;
        while (n < InterpreterBlock::kMaxInstructions && off + n * 4 <= limit32) {
            uint32_t word;
            std::memcpy(&word, base + off + n * 4, 4);
            const uint32_t kind = decode_allegrex_kind(word).kind;
            if (DecodedInstruction::kind_has_delay_slot(kind)) {
                const uint32_t slot_off = off + (n + 1) * 4;
                if (slot_off > limit32)
                    break;
                uint32_t slot_word;
                std::memcpy(&slot_word, base + slot_off, 4);
                const uint32_t slot_kind = decode_allegrex_kind(slot_word).kind;
                if (DecodedInstruction::kind_is_control_flow(slot_kind))
                    break;  // the single step reports it
                block.words[n] = word;
                block.ops[n] = InterpreterOp::of(word, kind);
                block.words[n + 1] = slot_word;
                block.ops[n + 1] = InterpreterOp::of(slot_word, slot_kind);
                block.ends_in_branch = true;
                break;
            }
            if (DecodedInstruction::kind_is_control_flow(kind))
                break;  // a syscall or the like ends the block before it
            block.words[n] = word;
            block.ops[n] = InterpreterOp::of(word, kind);
            ++n;
        }
        block.body = n;
        if (block.word_count() == 0)
            return false;
        block.start = pc;
        block.ram_offset = off;
        block.function_generation = ~uint64_t{0};
        // At most 65 words: never more than two granules.
        block.first_granule = off >> GuestMemory::kGranuleShift;
        block.last_granule = (off + block.word_count() * 4 - 1) >> GuestMemory::kGranuleShift;
        mark_valid(block, ram);
        return true;
    }

    uint64_t epoch_ = 1;  // blocks start at 0: never valid before their first check
    std::unique_ptr<InterpreterBlock> slots_[kSlots];
};

// The process's one block cache (main thread only).
inline InterpreterBlockCache& interpreter_block_cache() {
    static InterpreterBlockCache cache;
    return cache;
}

}  // namespace corvane
