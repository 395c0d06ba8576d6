// Finds the function entry points of a loaded executable without running it:
// the ELF entry, jal targets, code addresses built in registers, code pointers
// in data and in relocated words; then walks each function's static control flow.

#include "runtime/program_analysis.h"

#include <algorithm>
#include <array>
#include <deque>
#include <unordered_map>

#include "runtime/decoder.h"
#include "runtime/elf_image.h"
#include "runtime/error.h"
#include "runtime/guest_memory.h"

namespace corvane {

namespace {

using K = InstructionKind;

// ELF section type, section flag bits, segment flag bit and MIPS relocation type. The executable
// bit is 4 in section flags but 1 in segment flags, so the two must not be swapped.
constexpr uint32_t kSectionProgbits = 1;
constexpr uint32_t kSectionAlloc = 2;
constexpr uint32_t kSectionExecutable = 4;
constexpr uint32_t kSegmentExecutable = 1;
constexpr uint32_t kRelocationWord32 = 2;
// The whole word of "jr ra": register 31 in the rs field is 31 << 21 = 0x03E00000, plus function
// code 8.
constexpr uint32_t kJrRa = 0x03E00008;

constexpr uint32_t kind_of(K kind) { return static_cast<uint32_t>(kind); }

// Depends on the order of the InstructionKind enumerators: the branches must fill these two spans
// without any other kind between them.
bool is_conditional_branch(uint32_t kind) {
    return (kind >= kind_of(K::Beq) && kind <= kind_of(K::Bgezall)) ||
           (kind >= kind_of(K::Bc1f) && kind <= kind_of(K::Bvtl));
}

// The 16-bit offset is signed and counts words from the delay slot. At 0x08804000 an offset of 3
// gives 0x08804010, and 0xFFFF, which is -1, gives 0x08804000 again.
uint32_t branch_target(uint32_t address, uint32_t word) {
    const int32_t offset = static_cast<int16_t>(word & 0xFFFF);
    return address + 4 + static_cast<uint32_t>(offset) * 4;
}

// The 26-bit field is a word index within the 256 MB region of the delay slot. The word 0x0E201000
// has field 0x02201000, which shifted by 2 gives 0x08804000. The result is always word aligned.
uint32_t jump_target(uint32_t address, uint32_t word) {
    return ((address + 4) & 0xF0000000u) | ((word & 0x03FFFFFFu) << 2);
}

// start <= address < end for some range; no alignment test.
bool in_a_range(const std::vector<ExecutableRange>& ranges, uint32_t address) {
    // Scans every range, so unlike is_executable_address it does not need them sorted.
    for (const ExecutableRange& range : ranges)
        if (range.start <= address && address < range.end)
            return true;
    return false;
}

// Calls visit(address) for every word address of every range with address + 4 <= end.
template <typename Visit>
void for_each_word(const std::vector<ExecutableRange>& ranges, Visit visit) {
    // The counter has 64 bits because a + 4 could wrap to 0 near the top of the address space and
    // the loop would not end. A tail shorter than a word is left out: a range of 10 bytes gives
    // offsets 0 and 4. An unaligned start gives unaligned addresses.
    for (const ExecutableRange& range : ranges)
        for (uint64_t a = range.start; a + 4 <= range.end; a += 4)
            visit(range, static_cast<uint32_t>(a));
}

void sort_ranges(std::vector<ExecutableRange>& ranges) {
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const ExecutableRange& a, const ExecutableRange& b) { return a.start < b.start; });
}

void record_discovered_entry(std::map<uint32_t, std::string>& entries,
                             const std::vector<ExecutableRange>& ranges, uint32_t address,
                             const char* reason) {
    // emplace keeps an existing entry, so the first pass to find an address fixes its reason.
    // Reordering the passes in analyze_program would change the reported reasons.
    if (is_executable_address(ranges, address))
        entries.emplace(address, reason);
}

// Register constants within one short straight-line stretch of code.
class RegisterTracker {
public:
    // Keeps references and writes finds straight into entries, so both arguments must outlive the
    // tracker.
    RegisterTracker(std::map<uint32_t, std::string>& entries, const std::vector<ExecutableRange>& ranges)
        : entries_(entries), ranges_(ranges) {
        reset();
    }

    // Forgets everything except register 0, which always reads as zero on MIPS.
    void reset() {
        value_.fill(0);
        known_.fill(false);
        known_[0] = true;
    }

    void track(const DecodedInstruction& insn, uint32_t pc) {
        // The operands are copied before any case writes, so an instruction whose destination is
        // also a source still computes from the old value.
        const uint32_t rs = value_[insn.rs];
        const uint32_t rt = value_[insn.rt];
        const bool rs_known = known_[insn.rs];
        const bool rt_known = known_[insn.rt];
        // Arithmetic immediates are sign-extended and logical ones are not. After a Lui of 0x0881,
        // an Addi of 0x8000 gives 0x08810000 - 0x8000 = 0x08808000, while an Ori of the same
        // immediate gives 0x08818000.
        const uint32_t simm = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(insn.imm16)));
        const uint32_t zimm = insn.imm16;
        switch (insn.kind_value()) {
        case K::Addi: computed(insn.rt, rs + simm, rs_known); break;
        case K::Andi: computed(insn.rt, rs & zimm, rs_known); break;
        case K::Ori: computed(insn.rt, rs | zimm, rs_known); break;
        case K::Xori: computed(insn.rt, rs ^ zimm, rs_known); break;
        case K::Lui: computed(insn.rt, zimm << 16, true); break;
        case K::Addu: computed(insn.rd, rs + rt, rs_known && rt_known); break;
        case K::Subu: computed(insn.rd, rs - rt, rs_known && rt_known); break;
        case K::And: computed(insn.rd, rs & rt, rs_known && rt_known); break;
        case K::Or: computed(insn.rd, rs | rt, rs_known && rt_known); break;
        case K::Xor: computed(insn.rd, rs ^ rt, rs_known && rt_known); break;
        case K::Nor: computed(insn.rd, ~(rs | rt), rs_known && rt_known); break;
        case K::Sll: computed(insn.rd, rt << insn.sa, rt_known); break;
        case K::Srl: computed(insn.rd, rt >> insn.sa, rt_known); break;
        case K::Sra:
            computed(insn.rd, static_cast<uint32_t>(static_cast<int32_t>(rt) >> insn.sa), rt_known);
            break;
        // The rd field holds the width minus one. With sa 4 and rd 7 the mask is 0xFF, so 0x1234
        // yields 0x23. A width of 32 is handled apart because shifting a 32-bit value by 32 is
        // undefined in C++.
        case K::Ext: {
            const uint32_t bits = insn.rd + 1;
            const uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
            computed(insn.rt, (rs >> insn.sa) & mask, rs_known);
            break;
        }
        // Here rd holds the highest bit written and sa the lowest: sa 8 and rd 15 replace bits 8
        // to 15. If rd is below sa, the mask is 0 and rt keeps its value. Both registers must be
        // known, since the other bits of rt survive.
        case K::Ins: {
            const uint32_t size = insn.rd >= insn.sa ? insn.rd - insn.sa + 1 : 0;
            const uint32_t mask = size >= 32 ? 0xFFFFFFFFu : (1u << size) - 1;
            computed(insn.rt, (rt & ~(mask << insn.sa)) | ((rs & mask) << insn.sa), rs_known && rt_known);
            break;
        }
        // Results that come from memory, a comparison or another register file are not modelled.
        // Forgetting a register can only miss a pointer; keeping its old value could offer a wrong
        // one.
        case K::Slti: case K::Sltiu: case K::Lw: case K::Lwl: case K::Lwr: case K::Lh: case K::Lhu:
        case K::Lb: case K::Lbu: case K::Lwc1: case K::Mfc1: case K::Cfc1: case K::Mfv:
            unset(insn.rt);
            break;
        case K::Slt: case K::Sltu: case K::Mfhi: case K::Mflo:
            unset(insn.rd);
            break;
        // Register writers the table leaves open: their results are not followed.
        case K::Add: case K::Sub: case K::Max: case K::Min: case K::Movz: case K::Movn:
        case K::Rotr: case K::Sllv: case K::Srlv: case K::Srav: case K::Rotrv: case K::Clz:
        case K::Clo: case K::Seb: case K::Seh: case K::Bitrev: case K::Wsbh: case K::Wsbw:
            unset(insn.rd);
            break;
        // The return address lies past the delay slot, hence pc + 8. pc must therefore be the
        // address of this very instruction.
        case K::Bltzal: case K::Bgezal: case K::Bltzall: case K::Bgezall: case K::Jal:
            linked(31, pc + 8);
            break;
        case K::Jalr: linked(insn.rd, pc + 8); break;
        // These may change registers that the decoded fields do not reveal, so nothing known
        // before them can be kept.
        case K::Syscall: case K::Break: case K::Extra: case K::VfpuGroup: case K::Undecoded:
            reset();
            break;
        // Any kind not listed is taken to leave the general registers alone. A new kind that
        // writes one must be added above, or its old value would still count as known.
        default:
            break;
        }
        value_[0] = 0;
        known_[0] = true;
    }

private:
    void computed(uint32_t reg, uint32_t value, bool known) {
        if (reg == 0)
            return;
        value_[reg] = known ? value : 0;
        known_[reg] = known;
        // Every known result is offered, intermediate ones included, and record_discovered_entry
        // drops those that are not aligned code addresses. Register 31 is tracked but not offered,
        // as it normally holds a return address.
        if (known && reg != 31)
            record_discovered_entry(entries_, ranges_, value, "materialized_code_pointer");
    }
    void unset(uint32_t reg) {
        if (reg == 0)
            return;
        value_[reg] = 0;
        known_[reg] = false;
    }
    // Return addresses are never offered as entries.
    void linked(uint32_t reg, uint32_t value) {
        if (reg == 0)
            return;
        value_[reg] = value;
        known_[reg] = true;
    }

    // value_[r] counts only while known_[r] is true; an unknown register holds 0 here.
    std::array<uint32_t, 32> value_{};
    std::array<bool, 32> known_{};
    std::map<uint32_t, std::string>& entries_;
    const std::vector<ExecutableRange>& ranges_;
};

// Prefers executable sections, which bound the code tightly, and turns to whole segments only when
// no section qualifies, as in a file without section headers. The result is sorted by start.
std::vector<ExecutableRange> executable_ranges(const Elf32Image& image, uint32_t load_base) {
    std::vector<ExecutableRange> ranges;
    const std::vector<uint32_t> segment_addresses = image.segment_runtime_addresses(load_base);
    const std::vector<ElfSegment>& segments = image.segments();
    for (const ElfSection& section : image.sections()) {
        if (section.type != kSectionProgbits || (section.flags & kSectionExecutable) == 0 || section.size == 0)
            continue;
        const uint32_t start = image.section_runtime_address(section, load_base);
        const uint64_t end = uint64_t{start} + section.size;
        // The sum is made in 64 bits, so a section running past the 32-bit limit is seen and
        // dropped instead of wrapping to a small end.
        if (end > 0xFFFFFFFFull)
            continue;
        bool loaded = false;
        for (size_t i = 0; i < segments.size() && !loaded; ++i) {
            const ElfSegment& segment = segments[i];
            // The section must lie wholly within the file-backed bytes of one load segment.
            // Testing filesz leaves out memory that the file does not fill.
            loaded = segment.type == kElfSegmentLoad && segment.filesz != 0 && segment_addresses[i] <= start &&
                     end <= uint64_t{segment_addresses[i]} + segment.filesz;
        }
        if (loaded)
            ranges.push_back({start, static_cast<uint32_t>(end)});
    }
    if (ranges.empty()) {
        for (size_t i = 0; i < segments.size(); ++i) {
            const ElfSegment& segment = segments[i];
            if (segment.type != kElfSegmentLoad || (segment.flags & kSegmentExecutable) == 0 || segment.filesz == 0)
                continue;
            const uint64_t end = uint64_t{segment_addresses[i]} + segment.filesz;
            if (end > 0xFFFFFFFFull)
                continue;
            ranges.push_back({segment_addresses[i], static_cast<uint32_t>(end)});
        }
    }
    sort_ranges(ranges);
    return ranges;
}

void add_extra_ranges(std::vector<ExecutableRange>& ranges, const std::vector<ExecutableRange>& extra) {
    for (const ExecutableRange& range : extra) {
        if (!(range.end > range.start) || range.start % 4 != 0 || range.end % 4 != 0)
            throw Error("extra code range must be non-empty and word aligned");
        // Ranges are half-open, so 0x1000-0x2000 and 0x2000-0x3000 may touch. Each accepted range
        // joins the list at once, so the extra ranges are also checked against one another.
        for (const ExecutableRange& other : ranges)
            if (range.start < other.end && other.start < range.end)
                throw Error("extra code range overlaps an executable section");
        ranges.push_back(range);
    }
    // The binary search in is_executable_address needs the order restored after the appends.
    if (!extra.empty())
        sort_ranges(ranges);
}

// Collects the addresses where the register tracking in analyze_program must start afresh: range
// starts, branch and jump targets, and the points where execution resumes after a branch or call,
// which is a + 8 because of the delay slot. An unconditional J adds only its target, as control
// does not fall through it.
std::set<uint32_t> block_leaders(const std::vector<ExecutableRange>& ranges, const GuestMemory& memory) {
    std::set<uint32_t> leaders;
    for (const ExecutableRange& range : ranges)
        leaders.insert(range.start);
    for_each_word(ranges, [&](const ExecutableRange& range, uint32_t a) {
        const uint32_t word = memory.load32(a);
        const uint32_t kind = decode_allegrex_kind(word).kind;
        // Words are stepped by 4 from the range start, so a, a + 8 and a branch target are aligned
        // exactly when that start is. Targets of J need no such test.
        const bool aligned_range = range.start % 4 == 0;
        if (is_conditional_branch(kind)) {
            const uint32_t target = branch_target(a, word);
            if (aligned_range && in_a_range(ranges, target))
                leaders.insert(target);
            if (aligned_range && in_a_range(ranges, a + 8))
                leaders.insert(a + 8);
        } else if (kind == kind_of(K::J)) {
            const uint32_t target = jump_target(a, word);
            if (in_a_range(ranges, target))
                leaders.insert(target);
        } else if (kind == kind_of(K::Jal) || kind == kind_of(K::Jalr)) {
            if (aligned_range && in_a_range(ranges, a + 8))
                leaders.insert(a + 8);
        }
    });
    return leaders;
}

// Follows the control flow breadth first from one entry. Each queued address starts a straight run
// that ends at a control transfer, an already visited word, the start of another function or the
// end of the code; the ways onward are queued. Calls are noted but not entered.
AnalyzedFunction walk_function(uint32_t entry, const std::map<uint32_t, std::string>& entries,
                               const std::vector<ExecutableRange>& ranges, const GuestMemory& memory,
                               uint64_t max_instructions) {
    AnalyzedFunction function;
    function.entry = entry;
    std::deque<uint32_t> queue;
    std::set<uint32_t> queued;
    // An address is queued at most once per walk, so loops in the guest code cannot keep the walk
    // going.
    auto enqueue = [&](uint32_t address) {
        if (queued.insert(address).second)
            queue.push_back(address);
    };
    enqueue(entry);

    while (!queue.empty()) {
        const uint32_t leader = queue.front();
        queue.pop_front();
        if (!in_a_range(ranges, leader) || leader % 4 != 0)
            continue;
        // A leader counts as a block even if an earlier run already passed through its words, so
        // this comes before the visited test.
        if (function.blocks.insert(leader).second)
            ++function.block_count;
        if (function.instructions.count(leader) != 0)
            continue;
        for (uint32_t a = leader;; a += 4) {
            if (!in_a_range(ranges, a) || a % 4 != 0)
                break;
            // Tested before each new word, so at most max_instructions are recorded. On reaching
            // the limit the walk returns what it has, and addresses still queued are dropped.
            if (function.instructions.size() >= max_instructions) {
                function.truncated = true;
                return function;
            }
            if (function.instructions.count(a) != 0)
                break;
            // Falling into another entry ends the run, so that function keeps its own code. The
            // leader is exempt: a branch straight to another entry is still walked as part of this
            // function.
            if (a != entry && a != leader && entries.count(a) != 0)
                break;
            function.instructions.insert(a);
            const uint32_t word = memory.load32(a);
            const uint32_t kind = decode_allegrex_kind(word).kind;
            if (kind == kind_of(K::VfpuGroup) || kind == kind_of(K::Undecoded))
                ++function.undecoded;
            // Both outcomes are queued, the target and the word after the delay slot. The delay
            // slot itself is stepped over, so it is not recorded by this run. Branches that set a
            // return address are treated the same way and add no callee.
            if (is_conditional_branch(kind)) {
                const uint32_t target = branch_target(a, word);
                if (in_a_range(ranges, target))
                    enqueue(target);
                if (in_a_range(ranges, a + 8))
                    enqueue(a + 8);
                break;
            }
            if (kind == kind_of(K::J)) {
                const uint32_t target = jump_target(a, word);
                if (!in_a_range(ranges, target))
                    break;
                // A jump to another known entry is taken as a call in last position. A jump back
                // to this function's own entry is a loop and stays inside, as does a jump to an
                // address that is no entry.
                if (target != entry && entries.count(target) != 0) {
                    function.callees.insert(target);  // a tail jump
                    break;
                }
                enqueue(target);
                break;
            }
            if (kind == kind_of(K::Jal)) {
                const uint32_t target = jump_target(a, word);
                if (in_a_range(ranges, target))
                    function.callees.insert(target);
                if (in_a_range(ranges, a + 8))
                    enqueue(a + 8);
                break;
            }
            // The target is in a register, so a return and a computed jump both end the run here.
            if (kind == kind_of(K::Jr))
                break;
            if (kind == kind_of(K::Jalr)) {
                function.indirect_calls.insert(a);
                if (in_a_range(ranges, a + 8))
                    enqueue(a + 8);
                break;
            }
        }
    }
    return function;
}

}  // namespace

bool is_executable_address(const std::vector<ExecutableRange>& ranges, uint32_t address) {
    // Finds the first range that starts above the address; the one before it is the only
    // candidate, so ranges must be sorted by start. With 0x1000-0x2000 and 0x3000-0x4000, address
    // 0x2004 selects the first and fails its end test. An empty list, or an address below every
    // range, stops at the next check.
    auto after = std::upper_bound(ranges.begin(), ranges.end(), address,
                                  [](uint32_t a, const ExecutableRange& range) { return a < range.start; });
    if (after == ranges.begin())
        return false;
    const ExecutableRange& range = *std::prev(after);
    return range.start <= address && address < range.end && address % 4 == 0;
}

// Settles the ranges first, then runs the discovery passes, and walks functions only once entries
// is complete. The order of the passes also decides which reason an address found twice is given.
ProgramAnalysis analyze_program(const Elf32Image& image, const GuestMemory& memory, uint32_t load_base,
                                uint64_t max_function_instructions,
                                const std::vector<ExecutableRange>& extra_code_ranges) {
    ProgramAnalysis result;
    std::vector<ExecutableRange>& ranges = result.ranges;
    std::map<uint32_t, std::string>& entries = result.entries;
    ranges = executable_ranges(image, load_base);
    add_extra_ranges(ranges, extra_code_ranges);

    record_discovered_entry(entries, ranges, image.runtime_entry(load_base), "elf_entry");

    // Looks at every word of the ranges, reached or not, so data lying among code can also be read
    // as a jal. The plain range test is enough because jump targets are always aligned.
    for_each_word(ranges, [&](const ExecutableRange&, uint32_t a) {
        const uint32_t word = memory.load32(a);
        if (decode_allegrex_kind(word).kind != kind_of(K::Jal))
            return;
        const uint32_t target = jump_target(a, word);
        if (in_a_range(ranges, target))
            entries.emplace(target, "direct_jal_target");
    });

    RegisterTracker tracker(entries, ranges);
    const std::set<uint32_t> leaders = block_leaders(ranges, memory);
    for (const uint32_t leader : leaders) {
        if (!in_a_range(ranges, leader) || leader % 4 != 0)
            continue;
        // Constants are not carried from one block to the next, because another path with other
        // register values may join at a leader.
        tracker.reset();
        for (uint32_t a = leader;; a += 4) {
            if (!in_a_range(ranges, a) || a % 4 != 0 || (a != leader && leaders.count(a) != 0))
                break;
            const DecodedInstruction insn = decode_allegrex(memory.load32(a));
            tracker.track(insn, a);
            if (insn.has_delay_slot()) {
                tracker.track(decode_allegrex(memory.load32(a + 4)), a + 4);
                break;
            }
            if (insn.is_control_flow())
                break;
        }
    }

    // A second pass that ignores leaders, so it can join a Lui with a low half that lies beyond a
    // block boundary. A Lui into register 0 has no effect and is skipped; bits 16 to 20 are the rt
    // field.
    for_each_word(ranges, [&](const ExecutableRange&, uint32_t lui) {
        const uint32_t word = memory.load32(lui);
        if (decode_allegrex_kind(word).kind != kind_of(K::Lui) || ((word >> 16) & 31) == 0)
            return;
        tracker.reset();
        uint32_t a = lui;
        // The window counts the Lui itself, so it spans at most 24 words, or 96 bytes.
        for (int count = 0; count < 24; ++count, a += 4) {
            if (!in_a_range(ranges, a) || a % 4 != 0)
                break;
            const DecodedInstruction insn = decode_allegrex(memory.load32(a));
            tracker.track(insn, a);
            // The delay slot takes effect before control arrives at the target, so an address is
            // often finished there, as in a Lui, a Jal and then an Addi in the slot. It is tracked
            // after the jump itself, so it sees the new return address.
            if (insn.has_delay_slot()) {
                if (in_a_range(ranges, a + 4))
                    tracker.track(decode_allegrex(memory.load32(a + 4)), a + 4);
                break;
            }
            if (insn.is_control_flow())
                break;
        }
    });

    const std::vector<uint32_t> segment_addresses = image.segment_runtime_addresses(load_base);
    for (size_t i = 0; i < image.segments().size(); ++i) {
        const ElfSegment& segment = image.segments()[i];
        // Only the bytes the file supplies are scanned, in segments without the executable flag.
        // Here any aligned address inside the code is accepted without further evidence.
        if (segment.type != kElfSegmentLoad || (segment.flags & kSegmentExecutable) != 0 || segment.filesz < 4)
            continue;
        for (uint64_t k = 0; k + 4 <= segment.filesz; k += 4) {
            const uint32_t v = memory.load32(segment_addresses[i] + static_cast<uint32_t>(k));
            if (is_executable_address(ranges, v))
                entries.emplace(v, "relocated_data_code_pointer");
        }
    }

    if (!image.is_psp_prx()) {
        for (const ElfSection& section : image.sections()) {
            // The masked comparison requires the alloc bit to be set and the executable bit to be
            // clear, so code sections and sections not loaded into memory are both left out.
            if (section.type != kSectionProgbits ||
                (section.flags & (kSectionAlloc | kSectionExecutable)) != kSectionAlloc || section.size < 4)
                continue;
            const uint32_t start = image.section_runtime_address(section, load_base);
            if (!memory.contains(start, section.size))
                continue;
            for (uint64_t k = 0; k + 4 <= section.size; k += 4) {
                const uint32_t v = memory.load32(start + static_cast<uint32_t>(k));
                if (!is_executable_address(ranges, v))
                    continue;
                // The shift keeps the opcode, both register fields and the sign of the immediate.
                // 0x27BDFFE0, which lowers the stack pointer by 32, passes, while 0x27BD0020,
                // which raises it, gives 0x4F7A and fails.
                const bool opens_frame = (memory.load32(v) >> 15) == 0x4F7B;
                // A function ending in "jr ra" and its delay slot puts that jump 8 bytes before
                // the next function. Padding between the two defeats this test. For v below 8 the
                // subtraction wraps, and the range test comes first to rule out a load from
                // outside the code.
                const bool follows_return = in_a_range(ranges, v - 8) && memory.load32(v - 8) == kJrRa;
                if (opens_frame || follows_return)
                    record_discovered_entry(entries, ranges, v, "data_section_code_pointer");
            }
        }
    }

    for (const RelocationSite& site : image.relocation_sites(load_base)) {
        // The word at the site is read from guest memory, so it is the pointer's value as it
        // stands there, not the relocation's own data.
        if (site.kind == kRelocationWord32 && memory.contains(site.address, 4))
            record_discovered_entry(entries, ranges, memory.load32(site.address),
                                    "relocated_r_mips32_code_pointer");
    }

    std::unordered_map<uint32_t, size_t> block_owner;
    // The map gives entries in ascending order, and walk_function uses the full set to tell where
    // other functions begin, so no entry may be added from here on.
    for (const auto& [entry, reason] : entries) {
        AnalyzedFunction function =
            walk_function(entry, entries, ranges, memory, max_function_instructions);
        result.instructions.insert(function.instructions.begin(), function.instructions.end());
        for (const uint32_t block : function.blocks) {
            // The first function to reach a block claims it, and each later one adds one to the
            // count: a block reached by three functions adds 2. size() is the index this function
            // is about to get, so push_back must stay after the loop.
            if (block_owner.emplace(block, result.functions.size()).second == false)
                ++result.shared_blocks;
            result.blocks.insert(block);
        }
        result.functions.push_back(std::move(function));
    }
    return result;
}

}  // namespace corvane
