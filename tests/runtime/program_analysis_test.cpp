// analyze_program over the kit-built program of tests/guest/analysis, as a
// fixed-address ELF and as a relocatable module at another base, plus small
// code fragments placed through extra code ranges.

#include "runtime/program_analysis.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/elf_image.h"
#include "runtime/error.h"
#include "runtime/guest_memory.h"

namespace {

using corvane::AnalyzedFunction;
using corvane::Elf32Image;
using corvane::ExecutableRange;
using corvane::GuestMemory;
using corvane::ProgramAnalysis;

// The address the fixed ELF is linked at; at() subtracts it to turn a symbol into an offset.
constexpr uint32_t kLinkBase = 0x08804000;
constexpr uint32_t kModuleBase = 0x08A00000;
// 32 MiB. PSP main memory starts at 0x08000000, so it ends just below 0x0A000000, the address used
// further down as one outside memory.
constexpr uint32_t kRam32 = 0x2000000;
// An ordinary limit, merely larger than these programs need. Zero is no substitute for it, as it
// really allows no instructions.
constexpr uint64_t kNoLimit = 100000;

// Found from the running executable, not the working directory: for /b/tests/t the result is
// /b/guest/analysis/analysis.elf. Reading /proc/self/exe ties this to Linux.
std::filesystem::path guest_program(const char* extension) {
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    return exe.parent_path().parent_path() / "guest" / "analysis" / (std::string("analysis") + extension);
}

// The copy works at unaligned offsets and takes the host's byte order, which must be little-endian
// like the file's. The caller keeps at + 4 within the bytes.
uint32_t read32(const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// Symbol name to link-time address, from the ELF's symbol table.
std::map<std::string, uint32_t> read_symbols(const Elf32Image& image) {
    std::map<std::string, uint32_t> symbols;
    const std::vector<corvane::ElfSection>& sections = image.sections();
    for (const corvane::ElfSection& table : sections) {
        // Section type 2 is the ELF symbol table, and its link field holds the index of the
        // section with the names.
        if (table.type != 2 || table.link >= sections.size())
            continue;
        const corvane::ElfSection& strings = sections[table.link];
        const std::vector<uint8_t>& bytes = image.bytes();
        // An ELF32 symbol takes 16 bytes, with the name's offset at 0 and its value at 4. Offset 0
        // means no name, as in the table's first entry. If a name occurs twice, the later symbol
        // wins.
        for (uint32_t at = table.offset; at + 16 <= table.offset + table.size; at += 16) {
            const uint32_t name = read32(bytes, at);
            if (name == 0)
                continue;
            symbols[reinterpret_cast<const char*>(bytes.data() + strings.offset + name)] = read32(bytes, at + 4);
        }
    }
    return symbols;
}

// Loads the fixed ELF and its symbols anew for each test. Expected addresses are derived from
// symbol names, so the guest program can shift its code without new numbers here, as long as the
// names stay.
class AnalysisProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so a build without guest
        // programs reports skips and not failures.
        if (!std::filesystem::exists(guest_program(".elf")))
            GTEST_SKIP() << guest_program(".elf") << " is not built (guest programs off)";
        elf = std::make_unique<Elf32Image>(Elf32Image::from_file(guest_program(".elf")));
        symbols = read_symbols(*elf);
        ASSERT_TRUE(symbols.count("main"));
    }

    // The symbol's run-time address for an image loaded at base.
    uint32_t at(const std::string& name, uint32_t base = kLinkBase) const {
        // A symbol linked at 0x08804120 lies 0x120 past the link base, so at base 0x08A00000 it
        // becomes 0x08A00120. An unknown name is reported and gives 0, since a function that
        // returns a value cannot use the fatal ASSERT macros.
        const auto it = symbols.find(name);
        EXPECT_NE(it, symbols.end()) << name;
        return it == symbols.end() ? 0 : it->second - kLinkBase + base;
    }

    // Starts from new guest memory on each call, so nothing stays from an earlier load. The image
    // has to be loaded and relocated before the analysis, which is handed that memory.
    ProgramAnalysis analyze(const Elf32Image& image, uint32_t base, uint64_t limit = kNoLimit,
                            const std::vector<ExecutableRange>& extra = {}) {
        memory = std::make_unique<GuestMemory>(kRam32);
        image.load_and_relocate(*memory, base);
        return corvane::analyze_program(image, *memory, base, limit, extra);
    }

    // The reference points into the analysis passed in, which must outlive it. After a missed
    // entry the first function is returned so that the test can go on, which needs the list to
    // hold at least one.
    const AnalyzedFunction& function(const ProgramAnalysis& analysis, uint32_t entry) const {
        for (const AnalyzedFunction& f : analysis.functions)
            if (f.entry == entry)
                return f;
        ADD_FAILURE() << "no function at " << corvane::hex32(entry);
        return analysis.functions.front();
    }

    // The entries common to both forms of the program, plus those whose presence or reason depends
    // on the form. _start keeps "elf_entry" although main calls it as well.
    std::map<uint32_t, std::string> expected_entries(uint32_t base,
                                                     std::initializer_list<std::pair<const char*, const char*>> extra) {
        std::map<uint32_t, std::string> entries = {
            {at("_start", base), "elf_entry"},
            {at("main", base), "direct_jal_target"},
            {at("sceKernelExitGame", base), "direct_jal_target"},
            {at("leaf", base), "direct_jal_target"},
            {at("calls_pointer", base), "direct_jal_target"},
            {at("shared_a", base), "direct_jal_target"},
            {at("shared_b", base), "direct_jal_target"},
            {at("tail_caller", base), "direct_jal_target"},
            {at("split_pair", base), "direct_jal_target"},
            {at("self_loop", base), "direct_jal_target"},
            {at("falls_into", base), "direct_jal_target"},
            {at("fall_target", base), "direct_jal_target"},
            {at("built_and_called", base), "direct_jal_target"},
            {at("via_pointer", base), "materialized_code_pointer"},
            {at("split_target", base), "materialized_code_pointer"},
            {at("data_target", base), "relocated_data_code_pointer"},
        };
        for (const auto& [name, reason] : extra)
            entries[at(name, base)] = reason;
        return entries;
    }

    std::unique_ptr<Elf32Image> elf;
    std::map<std::string, uint32_t> symbols;
    std::unique_ptr<GuestMemory> memory;
};

TEST_F(AnalysisProgram, FixedImageEntriesAndReasons) {
    const ProgramAnalysis a = analyze(*elf, kLinkBase);
    // .text and .sceStub.text: the executable sections inside the code segment.
    ASSERT_EQ(a.ranges.size(), 2u);
    // The two ranges touch but stay separate: the first ends where the stub begins, and the second
    // is that one stub of two instructions, 8 bytes.
    EXPECT_EQ(a.ranges[0].start, kLinkBase);
    EXPECT_EQ(a.ranges[0].end, at("sceKernelExitGame"));
    EXPECT_EQ(a.ranges[1].start, at("sceKernelExitGame"));
    EXPECT_EQ(a.ranges[1].end, at("sceKernelExitGame") + 8);

    // The table in .rodata names frame_func and after_return, which look like
    // function starts, and middle_target, which does not.
    EXPECT_EQ(a.entries, expected_entries(kLinkBase, {{"frame_func", "data_section_code_pointer"},
                                                      {"after_return", "data_section_code_pointer"}}));
    EXPECT_EQ(a.entries.count(at("after_jal")), 0u);  // a jal's return address
    EXPECT_EQ(a.entries.count(at("middle_target")), 0u);
    // Functions come in the same ascending order as the entries. The size check is fatal because
    // the loop advances the map iterator without testing for its end.
    ASSERT_EQ(a.functions.size(), a.entries.size());
    auto entry = a.entries.begin();
    for (const AnalyzedFunction& f : a.functions)
        EXPECT_EQ(f.entry, (entry++)->first);
}

TEST_F(AnalysisProgram, ModuleAtAnotherBaseFindsRelocatedWords) {
    if (!std::filesystem::exists(guest_program(".prx")))
        GTEST_SKIP() << "no module form";
    const Elf32Image prx = Elf32Image::from_file(guest_program(".prx"));
    ASSERT_TRUE(prx.is_psp_prx());
    // The symbols still come from the fixed ELF and are only moved to the new base, so both forms
    // must lay out their code alike.
    const ProgramAnalysis a = analyze(prx, kModuleBase);
    ASSERT_EQ(a.ranges.size(), 2u);
    EXPECT_EQ(a.ranges[0].start, kModuleBase);
    // No prologue test for a module: every relocated word naming code counts.
    EXPECT_EQ(a.entries,
              expected_entries(kModuleBase, {{"frame_func", "relocated_r_mips32_code_pointer"},
                                             {"after_return", "relocated_r_mips32_code_pointer"},
                                             {"middle_target", "relocated_r_mips32_code_pointer"}}));
}

TEST_F(AnalysisProgram, FunctionWalks) {
    const ProgramAnalysis a = analyze(*elf, kLinkBase);
    const AnalyzedFunction& main_fn = function(a, at("main"));
    EXPECT_EQ(main_fn.callees,
              (std::set<uint32_t>{at("leaf"), at("calls_pointer"), at("shared_a"), at("shared_b"),
                                  at("tail_caller"), at("split_pair"), at("self_loop"), at("falls_into"),
                                  at("fall_target"), at("_start"), at("built_and_called")}));
    EXPECT_TRUE(main_fn.indirect_calls.empty());
    EXPECT_FALSE(main_fn.truncated);
    // Every call returns into a new block; delay slots after jal and the final jr are not visited.
    EXPECT_EQ(main_fn.block_count, 12u);
    // Eleven callees give eleven return points, and the entry makes the twelfth block.
    EXPECT_EQ(main_fn.blocks.size(), 12u);
    EXPECT_EQ(main_fn.instructions.size(), 15u);
    // The word just before leaf is the delay slot of main's closing jr.
    EXPECT_EQ(main_fn.instructions.count(at("leaf") - 4), 0u);

    const AnalyzedFunction& pointer = function(a, at("calls_pointer"));
    // A call through a register is recorded by its own address, as the target is not known, so it
    // adds no callee. The next block starts 8 bytes on, past the jalr and its delay slot.
    EXPECT_EQ(pointer.indirect_calls, std::set<uint32_t>{at("calls_pointer_jalr")});
    EXPECT_EQ(pointer.blocks, (std::set<uint32_t>{at("calls_pointer"), at("calls_pointer_jalr") + 8}));
    EXPECT_TRUE(pointer.callees.empty());

    // A j to another function's entry is a tail call and counts as a callee.
    EXPECT_EQ(function(a, at("tail_caller")).callees, std::set<uint32_t>{at("leaf")});
    const AnalyzedFunction& loop = function(a, at("self_loop"));
    EXPECT_TRUE(loop.callees.empty());  // a j back to its own entry stays inside
    EXPECT_EQ(loop.blocks, (std::set<uint32_t>{at("self_loop"), at("self_loop") + 12, at("self_loop") + 20}));

    const AnalyzedFunction& falls = function(a, at("falls_into"));
    // The walk does not run on into fall_target, which is an entry of its own.
    EXPECT_EQ(falls.instructions, (std::set<uint32_t>{at("falls_into"), at("falls_into") + 4}));

    // shared_tail is a block of shared_a and, through a j that is no tail call, of shared_b.
    EXPECT_TRUE(function(a, at("shared_a")).blocks.count(at("shared_tail")));
    // shared_tail is not an entry, so the jump to it adds a block to shared_b and no callee.
    EXPECT_EQ(function(a, at("shared_b")).blocks, (std::set<uint32_t>{at("shared_b"), at("shared_tail")}));
    EXPECT_TRUE(function(a, at("shared_b")).callees.empty());
    EXPECT_EQ(a.shared_blocks, 1u);
    EXPECT_EQ(a.blocks.count(at("shared_tail")), 1u);

    std::set<uint32_t> all_instructions;
    uint64_t block_pairs = 0;
    for (const AnalyzedFunction& f : a.functions) {
        all_instructions.insert(f.instructions.begin(), f.instructions.end());
        block_pairs += f.blocks.size();
        EXPECT_EQ(f.block_count, f.blocks.size());
    }
    EXPECT_EQ(a.instructions, all_instructions);
    // A block in two functions adds two to the pairs but one to the distinct blocks; shared_blocks
    // makes up the difference.
    EXPECT_EQ(block_pairs - a.shared_blocks, a.blocks.size());
}

TEST_F(AnalysisProgram, InstructionLimit) {
    // With nothing allowed, each function still keeps its entry as a block and is marked
    // truncated.
    const ProgramAnalysis none = analyze(*elf, kLinkBase, 0);
    for (const AnalyzedFunction& f : none.functions) {
        EXPECT_TRUE(f.truncated) << corvane::hex32(f.entry);
        EXPECT_TRUE(f.instructions.empty());
        EXPECT_EQ(f.blocks, std::set<uint32_t>{f.entry});
    }
    EXPECT_TRUE(none.instructions.empty());

    // The limit applies to each function by itself: main uses up its two instructions, and leaf is
    // still walked to its end.
    const ProgramAnalysis two = analyze(*elf, kLinkBase, 2);
    const AnalyzedFunction& main_fn = function(two, at("main"));
    EXPECT_TRUE(main_fn.truncated);
    EXPECT_EQ(main_fn.instructions, (std::set<uint32_t>{at("main"), at("main") + 4}));
    EXPECT_FALSE(function(two, at("leaf")).truncated);  // one instruction and its delay slot
}

TEST_F(AnalysisProgram, SegmentsServeWhenNoSectionQualifies) {
    // Works on a copy, since the fixture's ELF must keep its section headers. Clearing these
    // header fields leaves only the program headers to say where code lies.
    std::vector<uint8_t> bytes = elf->bytes();
    std::memset(bytes.data() + 32, 0, 4);  // e_shoff
    std::memset(bytes.data() + 48, 0, 4);  // e_shnum, e_shstrndx
    const Elf32Image bare = Elf32Image::from_bytes(std::move(bytes), "analysis without sections");
    ASSERT_TRUE(bare.sections().empty());
    const ProgramAnalysis a = analyze(bare, kLinkBase);
    // One range now covers the whole file-backed part of the first segment, where the sections
    // gave two.
    ASSERT_EQ(a.ranges.size(), 1u);
    EXPECT_EQ(a.ranges[0].start, kLinkBase);
    EXPECT_EQ(a.ranges[0].end, kLinkBase + bare.segments()[0].filesz);
    EXPECT_EQ(a.entries.at(at("main")), "direct_jal_target");
    EXPECT_EQ(a.entries.count(at("frame_func")), 0u);  // no data sections to scan
}

TEST_F(AnalysisProgram, ExtraRangeChecks) {
    const uint32_t text = at("main");
    struct Case {
        std::vector<ExecutableRange> extra;
        const char* message;
    };
    const char* bad_range = "extra code range must be non-empty and word aligned";
    const char* overlap = "extra code range overlaps an executable section";
    // In order: empty, reversed, unaligned start, unaligned end, a clash with .text, and two extra
    // ranges that share 0x089000F0 to 0x08900100. The last pair gets the same message although no
    // section is involved.
    const std::vector<Case> cases = {
        {{{0x08900000, 0x08900000}}, bad_range},
        {{{0x08900010, 0x08900000}}, bad_range},
        {{{0x08900002, 0x08900010}}, bad_range},
        {{{0x08900000, 0x08900006}}, bad_range},
        {{{text, text + 16}}, overlap},
        {{{0x08900000, 0x08900100}, {0x089000F0, 0x08900200}}, overlap},
    };
    for (const Case& c : cases) {
        try {
            analyze(*elf, kLinkBase, kNoLimit, c.extra);
            ADD_FAILURE() << "no error for " << corvane::hex32(c.extra.back().start);
        } catch (const corvane::Error& e) {
            EXPECT_STREQ(e.what(), c.message) << corvane::hex32(c.extra.back().start);
        }
    }
    // A range outside guest memory raises the guest memory's own error.
    EXPECT_THROW(analyze(*elf, kLinkBase, kNoLimit, {{0x0A000000, 0x0A000010}}), corvane::Error);
}

TEST_F(AnalysisProgram, ExtraRangeCode) {
    // The fixture's analyze() is not used here, because the words must be stored after the image
    // is loaded and before the analysis runs.
    memory = std::make_unique<GuestMemory>(kRam32);
    elf->load_and_relocate(*memory, kLinkBase);
    constexpr uint32_t kCode = 0x08900000;
    // The jal holds its target as a word index in the low 26 bits: 0x02240004 times 4 is
    // 0x08900010.
    const uint32_t words[] = {
        0x0E240004,  // 00: jal 0x08900010
        0x00000000,
        0x03E00008,  // 08: jr ra
        0x00000000,
        0x68123456,  // 10: not an Allegrex instruction
        0x48123456,  // 14: a VFPU word whose operation is not decoded
        0x03E00008,  // 18: jr ra
        0x00000000,
    };
    for (uint32_t i = 0; i < 8; ++i)
        memory->store32(kCode + 4 * i, words[i]);
    const ProgramAnalysis a =
        corvane::analyze_program(*elf, *memory, kLinkBase, kNoLimit, {{kCode, kCode + sizeof words}});
    ASSERT_EQ(a.ranges.size(), 3u);
    EXPECT_EQ(a.ranges[2].start, kCode);
    EXPECT_EQ(a.entries.at(kCode + 0x10), "direct_jal_target");
    // The start of an extra range is no entry by itself, yet the jal found there still makes its
    // target one.
    EXPECT_EQ(a.entries.count(kCode), 0u);
    // The two undecoded words do not stop the walk. It goes on to the jr at 0x18, giving three
    // instructions, with the delay slot at 0x1C left out.
    EXPECT_EQ(function(a, kCode + 0x10).undecoded, 2u);
    EXPECT_EQ(function(a, kCode + 0x10).instructions.size(), 3u);
}

TEST(ExecutableAddress, BisectsSortedRanges) {
    const std::vector<ExecutableRange> ranges = {{0x100, 0x200}, {0x300, 0x310}};
    // Ranges exclude their end, and a whole aligned word must fit: 0x1FC ends exactly at 0x200 and
    // passes, while 0x1FD does not. For 0xFFFFFFFC, adding 4 wraps to 0 in 32 bits, which must not
    // make it look inside a range.
    const std::vector<std::pair<uint32_t, bool>> cases = {
        {0x0FC, false}, {0x100, true}, {0x1FC, true}, {0x1FD, false}, {0x1FF, false}, {0x200, false},
        {0x2FC, false}, {0x300, true}, {0x30C, true}, {0x310, false}, {0xFFFFFFFC, false},
    };
    for (const auto& [address, expected] : cases)
        EXPECT_EQ(corvane::is_executable_address(ranges, address), expected) << corvane::hex32(address);
    EXPECT_FALSE(corvane::is_executable_address({}, 0x100));
}

}  // namespace
