#pragma once
// Static analysis of an executable loaded and relocated into guest memory: the
// addresses where guest functions begin, why each was found, and per function
// the instructions and blocks that static control flow reaches, its direct
// callees and its indirect call sites. Reads only its arguments; no state
// between calls.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace corvane {

class Elf32Image;
class GuestMemory;

struct ExecutableRange {
    uint32_t start = 0;
    uint32_t end = 0;  // first address after the range
};

struct AnalyzedFunction {
    uint32_t entry = 0;
    std::set<uint32_t> instructions;    // visited words (a walk's final delay slot is not)
    std::set<uint32_t> blocks;          // block starts taken from the work queue
    std::set<uint32_t> callees;         // direct call and tail-jump targets
    std::set<uint32_t> indirect_calls;  // jalr sites
    uint64_t block_count = 0;
    uint64_t undecoded = 0;  // words of kinds 161 and 162
    bool truncated = false;  // stopped at the instruction limit
};

struct ProgramAnalysis {
    std::vector<ExecutableRange> ranges;      // sorted by start
    std::map<uint32_t, std::string> entries;  // entry address to the reason it was first found
    std::vector<AnalyzedFunction> functions;  // one per entry, ascending
    std::set<uint32_t> instructions;
    std::set<uint32_t> blocks;
    uint64_t shared_blocks = 0;  // block starts already claimed by an earlier function
};

// Throws corvane::Error for an extra range that is empty, not word aligned or
// overlapping another range; a word outside guest memory raises the guest
// memory's access error.
ProgramAnalysis analyze_program(const Elf32Image& image, const GuestMemory& memory, uint32_t load_base,
                                uint64_t max_function_instructions,
                                const std::vector<ExecutableRange>& extra_code_ranges);

// A word-aligned address inside the range with the largest start not above it.
bool is_executable_address(const std::vector<ExecutableRange>& ranges, uint32_t address);

}  // namespace corvane
