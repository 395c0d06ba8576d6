#include "tests/support/host_routines.h"

#include <gtest/gtest.h>

#include <map>

#include "runtime/error.h"

namespace test_support {

namespace {

struct BlockEntry {
    Block block;
    uint32_t next = 0;
};

std::map<uint32_t, BlockEntry>& blocks() {
    static std::map<uint32_t, BlockEntry> table;
    return table;
}

void run_block(corvane::CorpusRuntime&, corvane::AllegrexContext& ctx) {
    auto it = blocks().find(ctx.pc);
    ASSERT_NE(it, blocks().end()) << "no test block at " << corvane::hex32(ctx.pc);
    const BlockEntry entry = it->second;  // the block may add routines and move the table
    entry.block(ctx, entry.next);
}

}  // namespace

uint32_t HostRoutines::add(corvane::Runtime& runtime, std::vector<Block> list) {
    const uint32_t first = next_code_;
    for (Block& block : list) {
        const uint32_t address = next_code_;
        next_code_ += 4;
        blocks()[address] = BlockEntry{std::move(block), next_code_};
        runtime.register_function(address, run_block, "test_block");
    }
    next_code_ += 12;  // keep routines apart so a stray next lands on nothing
    return first;
}

void HostRoutines::clear() { blocks().clear(); }

}  // namespace test_support
