#pragma once
// Small guest programs made of host blocks: each block is a translated function of its own
// at the next free word, so the dispatch loop runs the blocks as it runs guest code.

#include <cstdint>
#include <functional>
#include <vector>

#include "runtime/runtime.h"

namespace test_support {

// A guest block: runs with the context; `next` is the address of the routine's next block.
using Block = std::function<void(corvane::AllegrexContext& ctx, uint32_t next)>;

class HostRoutines {
public:
    explicit HostRoutines(uint32_t code_base) : next_code_(code_base) {}

    // A straight-line guest routine; block i's `next` is block i + 1. Returns its address.
    uint32_t add(corvane::Runtime& runtime, std::vector<Block> blocks);

    // Forgets the blocks of every routine. The table is the process's: a translated
    // function is a plain function that finds its block by the PC.
    static void clear();

private:
    uint32_t next_code_;
};

}  // namespace test_support
