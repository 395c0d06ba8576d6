/*
 * Pins down how decode_allegrex turns a 32-bit instruction word into a kind number and a mnemonic.
 * Several tests hold a table for one bit field, keep the other bits fixed and step through the
 * field's whole range, so encodings without an entry are checked against the group's fallback.
 * Others cover edge words, the extracted operand fields, the extra-instruction list and the
 * control-flow predicates. The last test assembles source lines with the GNU tools and decodes
 * what comes out, so that the standard encodings are also checked against a second source.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "runtime/decoder.h"

namespace {

using corvane::decode_allegrex;

// Used in failure messages: eight digits with leading zeros, so the word can be compared with the
// tables digit by digit.
std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

struct Case {
    uint32_t word;
    uint32_t kind;
    const char* mnemonic;
};

// The kind alone would not be enough, because mnemonics can share one: addi and addiu are both 1,
// and the extra instructions are all 160.
void expect_decodes(const Case& c) {
    const auto insn = decode_allegrex(c.word);
    EXPECT_EQ(insn.kind, c.kind) << "word " << hex(c.word);
    EXPECT_EQ(insn.mnemonic, c.mnemonic) << "word " << hex(c.word);
}

using Cells = std::map<uint32_t, std::pair<uint32_t, const char*>>;

// Every value of one field (at shift, count values) on top of base: the decided
// cells from the table, every other cell the group's fallback.
void expect_every_cell(uint32_t base, unsigned shift, unsigned count, const Cells& cells,
                       uint32_t miss_kind, const char* miss_mnemonic) {
    // v is merged in with OR, so base must have zeros in the tested field. A bit left set there
    // would make two values of v give the same word, and one of them would be compared with the
    // wrong cell.
    for (uint32_t v = 0; v < count; ++v) {
        const uint32_t word = base | (v << shift);
        const auto it = cells.find(v);
        if (it != cells.end())
            expect_decodes({word, it->second.first, it->second.second});
        else
            expect_decodes({word, miss_kind, miss_mnemonic});
    }
}

TEST(Decoder, EdgeWords) {
    // Neighbouring words that differ in a few bits. 0x00000000 is nop, while 0x00000040 has a
    // shift amount of 1 and is a plain sll. rs = 1 in 0x00200002 makes rotr, but rs = 2 in
    // 0x00400002 stays srl. 0x45040000 sets bit 18, which has no say in the choice of branch.
    const Case cases[] = {
        {0x00000000, 0, "nop"},
        {0x00000040, 22, "sll"},
        {0x00200002, 25, "rotr"},
        {0x00400002, 23, "srl"},
        {0x00200003, 24, "sra"},
        {0x00000046, 29, "rotrv"},
        {0x00000086, 27, "srlv"},  // sa = 2 stays srlv
        {0x000000C7, 28, "srav"},
        {0x45040000, 106, "bc1f"},
        {0x46000020, 162, "cop1.s?"},
        {0x46800000, 162, "cop1?"},
        {0x40000000, 162, "unknown"},
        {0xC0000000, 160, "ll"},
        {0xE0000000, 160, "sc"},
        {0xD4000000, 160, "lvl.q"},
        {0xD4000002, 160, "lvr.q"},
        {0xF4000000, 160, "svl.q"},
        {0xF4000002, 160, "svr.q"},
        {0x60800000, 137, "vsub"},
        {0x61000000, 160, "vsbn"},
        {0x61800000, 161, "vfpu0"},
        {0xF2800000, 148, "vcrsp/vqmul"},
        {0xF2800080, 148, "vcrsp/vqmul"},  // pair
        {0xF2808000, 148, "vcrsp"},
        {0xF2808080, 148, "vqmul"},
        {0x66808000, 149, "vcrs.t"},
        {0x66808080, 161, "vfpu1"},
        {0x66800000, 161, "vfpu1"},
        {0x67000000, 160, "vdet"},
        {0xD2A80000, 144, "vcmovf"},
        {0xD2A00000, 144, "vcmovt"},
        {0xFC000000, 159, "vflush"},
        {0xFFFF040D, 159, "vflush"},
    };
    // In the 0xF28 words the operand size decides: bits 15 and 7 together give vqmul, bit 15 alone
    // gives vcrsp, and without bit 15 the joint name remains. vcrs.t is stricter: 0x66808000 is
    // accepted, but with bit 7 added or bit 15 cleared the word falls back to vfpu1.
    for (const Case& c : cases) expect_decodes(c);
}

TEST(Decoder, FieldsAreExtractedForEveryWord) {
    // addiu with every field distinct, and an undecoded word: fields come from the word alone.
    for (const uint32_t word : {0x27BDFFF0u, 0xFFFFFFFFu, 0x4C123456u}) {
        // 0x4C123456 has no instruction behind it, yet its fields must be filled in like those of
        // any other word.
        const auto insn = decode_allegrex(word);
        EXPECT_EQ(insn.word, word);
        EXPECT_EQ(insn.rs, (word >> 21) & 31);
        EXPECT_EQ(insn.rt, (word >> 16) & 31);
        EXPECT_EQ(insn.rd, (word >> 11) & 31);
        EXPECT_EQ(insn.sa, (word >> 6) & 31);
        EXPECT_EQ(insn.imm16, word & 0xFFFF);
        EXPECT_EQ(insn.target26, word & 0x03FFFFFF);
    }
    // Plain numbers as a second check beside the shift formulas above. Both rs and rt are 29, and
    // imm16 stays 0xFFF0: it is not sign-extended to -16 here.
    const auto addiu = decode_allegrex(0x27BDFFF0);
    EXPECT_EQ(addiu.rs, 29u);
    EXPECT_EQ(addiu.rt, 29u);
    EXPECT_EQ(addiu.imm16, 0xFFF0);
    // The kind-only form agrees with the full record.
    for (const uint32_t word : {0x27BDFFF0u, 0u, 0xC0000000u, 0x61800000u, 0x4C123456u}) {
        // The five words stand for an ordinary instruction, nop, an extra instruction, a VFPU
        // fallback and an unknown opcode, so the two entry points are compared on each of these
        // outcomes.
        const auto full = decode_allegrex(word);
        const auto fast = corvane::decode_allegrex_kind(word);
        EXPECT_EQ(full.kind, fast.kind);
        EXPECT_EQ(full.mnemonic, fast.mnemonic);
    }
}

TEST(Decoder, PrimaryOpcodeCells) {
    // Keyed by the top six bits, for opcodes that settle the instruction by themselves. Opcodes
    // that lead to a further table, such as 0x00, 0x01 and 0x11, are covered by the tests below.
    const Cells cells = {
        {0x02, {71, "j"}},      {0x03, {72, "jal"}},    {0x04, {55, "beq"}},    {0x05, {56, "bne"}},
        {0x06, {59, "blez"}},   {0x07, {60, "bgtz"}},   {0x08, {1, "addi"}},    {0x09, {1, "addiu"}},
        {0x0A, {2, "slti"}},    {0x0B, {3, "sltiu"}},   {0x0C, {4, "andi"}},    {0x0D, {5, "ori"}},
        {0x0E, {6, "xori"}},    {0x0F, {7, "lui"}},     {0x14, {57, "beql"}},   {0x15, {58, "bnel"}},
        {0x16, {61, "blezl"}},  {0x17, {62, "bgtzl"}},  {0x20, {49, "lb"}},     {0x21, {46, "lh"}},
        {0x22, {41, "lwl"}},    {0x23, {40, "lw"}},     {0x24, {50, "lbu"}},    {0x25, {47, "lhu"}},
        {0x26, {42, "lwr"}},    {0x28, {51, "sb"}},     {0x29, {48, "sh"}},     {0x2A, {44, "swl"}},
        {0x2B, {43, "sw"}},     {0x2E, {45, "swr"}},    {0x2F, {54, "cache"}},  {0x31, {52, "lwc1"}},
        {0x32, {150, "lv.s"}},  {0x36, {152, "lv.q"}},  {0x39, {53, "swc1"}},   {0x3A, {151, "sv.s"}},
        {0x3E, {153, "sv.q"}},  {0x3F, {159, "vflush"}},
    };
    // The constant fills the low 26 bits with mixed values, among them rs = 9 and rt = 3, and none
    // of them may change the answer. For op 0x23 the word is 0x8D23ABCD, which is still lw.
    for (const auto& [op, expected] : cells)
        expect_decodes({(op << 26) | 0x0123ABCD, expected.first, expected.second});
    // An opcode without an instruction must not borrow its neighbour's: 0x27 lies between lwr at
    // 0x26 and sb at 0x28.
    for (const uint32_t op : {0x10u, 0x13u, 0x1Au, 0x1Cu, 0x1Du, 0x1Eu, 0x27u, 0x2Cu, 0x2Du, 0x33u, 0x3Bu})
        expect_decodes({(op << 26) | 0x0123ABCD, 162, "unknown"});
    // The extra-only opcodes, whatever the other bits.
    for (const uint32_t op : {0x30u, 0x35u, 0x38u, 0x3Du})
        EXPECT_EQ(decode_allegrex((op << 26) | 0x0123ABCD).kind, 160u);
}

TEST(Decoder, SpecialCells) {
    // Keyed by the low six bits, written in decimal: 42 is 0x2A, slt. Numbers left out, such as 1,
    // 5 and 14, are expected to come back as the fallback.
    const Cells cells = {
        {0, {22, "sll"}},     {2, {23, "srl"}},     {3, {24, "sra"}},     {4, {26, "sllv"}},
        {6, {27, "srlv"}},    {7, {28, "srav"}},    {8, {73, "jr"}},      {9, {74, "jalr"}},
        {10, {20, "movz"}},   {11, {21, "movn"}},   {12, {157, "syscall"}}, {13, {158, "break"}},
        {15, {39, "sync"}},   {16, {75, "mfhi"}},   {17, {77, "mthi"}},   {18, {76, "mflo"}},
        {19, {78, "mtlo"}},   {22, {30, "clz"}},    {23, {31, "clo"}},    {24, {79, "mult"}},
        {25, {80, "multu"}},  {26, {81, "div"}},    {27, {82, "divu"}},   {28, {83, "madd"}},
        {29, {84, "maddu"}},  {46, {85, "msub"}},   {47, {86, "msubu"}},  {32, {8, "add"}},
        {33, {9, "addu"}},    {34, {10, "sub"}},    {35, {11, "subu"}},   {36, {12, "and"}},
        {37, {13, "or"}},     {38, {14, "xor"}},    {39, {15, "nor"}},    {42, {16, "slt"}},
        {43, {17, "sltu"}},   {44, {18, "max"}},    {45, {19, "min"}},
    };
    // rs = 3 and sa = 2 keep srl and srlv from turning into rotations.
    expect_every_cell((3u << 21) | (4u << 16) | (5u << 11) | (2u << 6), 0, 64, cells, 162, "special?");
    // rotr only for rs = 1; every other rs stays srl; sra ignores rs.
    for (uint32_t rs = 0; rs < 32; ++rs) {
        expect_decodes({(rs << 21) | 2, rs == 1 ? 25u : 23u, rs == 1 ? "rotr" : "srl"});
        // Function 3 stays sra even at rs = 1, the value that turns function 2 into a rotation.
        expect_decodes({(rs << 21) | (1u << 6) | 3, 24, "sra"});
    }
}

TEST(Decoder, RegimmCells) {
    // In this group the rt field holds the branch code and not a register. The linking forms lie
    // 16 above the plain ones: bltz is 0 and bltzal is 16.
    const Cells cells = {
        {0, {63, "bltz"}},    {1, {64, "bgez"}},    {2, {65, "bltzl"}},    {3, {66, "bgezl"}},
        {16, {67, "bltzal"}}, {17, {68, "bgezal"}}, {18, {69, "bltzall"}}, {19, {70, "bgezall"}},
    };
    // rs = 9 and the offset 0x10 are mere operands; code 0 gives the word 0x05200010, bltz.
    expect_every_cell(0x04000000 | (9u << 21) | 0x0010, 16, 32, cells, 162, "regimm?");
}

TEST(Decoder, Cop1Cells) {
    // rs picks the group while all lower bits are zero: 8 is the branches, 16 single-precision
    // arithmetic, 20 the word format. 20 is listed with the fallback's values because function 0
    // has no meaning there; the last check of this test finds cvt.s.w at function 32.
    const Cells by_rs = {
        {0, {87, "mfc1"}}, {2, {89, "cfc1"}}, {4, {88, "mtc1"}}, {6, {90, "ctc1"}},
        {8, {106, "bc1f"}}, {16, {91, "add.s"}}, {20, {162, "cop1?"}},
    };
    expect_every_cell(0x44000000, 21, 32, by_rs, 162, "cop1?");
    // Branches: bits 16 and 17 choose; bits 18..20 are ignored.
    for (uint32_t rt = 0; rt < 32; ++rt) {
        // The list order has to match the kinds counted up from 106. For rt = 6, 6 & 3 = 2, so the
        // word is bc1fl with kind 108.
        static const char* const names[] = {"bc1f", "bc1t", "bc1fl", "bc1tl"};
        expect_decodes({0x45000000 | (rt << 16) | 0x0004, 106 + (rt & 3), names[rt & 3]});
    }
    const Cells single = {
        {0, {91, "add.s"}},      {1, {92, "sub.s"}},      {2, {93, "mul.s"}},      {3, {94, "div.s"}},
        {4, {95, "sqrt.s"}},     {5, {96, "abs.s"}},      {6, {97, "mov.s"}},      {7, {98, "neg.s"}},
        {12, {99, "round.w.s"}}, {13, {100, "trunc.w.s"}}, {14, {101, "ceil.w.s"}}, {15, {102, "floor.w.s"}},
        {36, {103, "cvt.w.s"}},
    };
    // The sixteen compare codes 48 to 63 share one kind and one name. Which comparison is meant
    // can be read only from the low four bits of the word.
    Cells single_with_compares = single;
    for (uint32_t fn = 48; fn < 64; ++fn) single_with_compares[fn] = {105, "c.cond.s"};
    // The three register fields hold 2, 3 and 4, so a decoder that mixed one of them into the
    // function code would miss its cell.
    expect_every_cell(0x46000000 | (2u << 16) | (3u << 11) | (4u << 6), 0, 64, single_with_compares, 162,
                      "cop1.s?");
    // The word format defines a single function code, 32; the 63 others must fall through.
    expect_every_cell(0x46800000 | (3u << 11), 0, 64, {{32, {104, "cvt.s.w"}}}, 162, "cop1?");
}

TEST(Decoder, Cop2Cells) {
    // 8 reads bvf because rt is 0 in these words; the loop below goes through the other branch
    // names.
    const Cells by_rs = {{3, {114, "mfv"}}, {7, {115, "mtv"}}, {8, {110, "bvf"}}};
    expect_every_cell(0x48000000 | 0x0005, 21, 32, by_rs, 161, "cop2/vfpu");
    static const char* const names[] = {"bvf", "bvt", "bvfl", "bvtl"};
    // Same scheme as the FPU branches, counted from 110: rt = 5 gives 5 & 3 = 1, so bvt with kind
    // 111. The upper three bits of rt are ignored.
    for (uint32_t rt = 0; rt < 32; ++rt)
        expect_decodes({0x49000000 | (rt << 16) | 0x0004, 110 + (rt & 3), names[rt & 3]});
}

TEST(Decoder, Special3Cells) {
    // Codes 24 and 32 both open a second table in which sa names the instruction, so what they
    // show here depends on the sa in the base word.
    const Cells by_fn = {{0, {32, "ext"}}, {4, {33, "ins"}}, {24, {34, "seb"}}, {32, {34, "seb"}}};
    // sa = 16 (seb) under the shuffle function codes.
    expect_every_cell(0x7C000000 | (4u << 16) | (5u << 11) | (16u << 6), 0, 64, by_fn, 162, "special3?");
    const Cells by_sa = {
        {2, {37, "wsbh"}}, {3, {38, "wsbw"}}, {16, {34, "seb"}}, {20, {36, "bitrev"}}, {24, {35, "seh"}},
    };
    // Now the function code is fixed and sa is swept, to show that both codes lead to the same
    // table: sa = 20 is bitrev under either. A miss inside it is named allegrex0?, not special3?
    // as in the outer table.
    for (const uint32_t fn : {24u, 32u})
        expect_every_cell(0x7C000000 | (4u << 16) | (5u << 11) | fn, 6, 32, by_sa, 162, "allegrex0?");
}

TEST(Decoder, VfpuSubGroupCells) {
    // One opcode with its eight cells, indexed by bits 23 to 25. The word in each Case is an
    // unused 0, since the loop below builds the real one.
    struct Sub {
        uint32_t op;
        Case cells[8];
    };
    // The position in a row is the sub-code, so entries must not be reordered. A name that fills
    // two neighbouring cells, as vpfxs does in 0 and 1, does not depend on bit 23.
    const Sub groups[] = {
        {0x18, {{0, 137, "vadd"}, {0, 137, "vsub"}, {0, 160, "vsbn"}, {0, 161, "vfpu0"},
                {0, 161, "vfpu0"}, {0, 161, "vfpu0"}, {0, 161, "vfpu0"}, {0, 137, "vdiv"}}},
        {0x19, {{0, 137, "vmul"}, {0, 139, "vdot"}, {0, 138, "vscl"}, {0, 161, "vfpu1"},
                {0, 140, "vhdp"}, {0, 149, "vcrs.t"}, {0, 160, "vdet"}, {0, 161, "vfpu1"}}},
        {0x1B, {{0, 141, "vcmp"}, {0, 161, "vfpu3"}, {0, 142, "vmin"}, {0, 142, "vmax"},
                {0, 161, "vfpu3"}, {0, 143, "vscmp"}, {0, 143, "vsge"}, {0, 143, "vslt"}}},
        {0x37, {{0, 116, "vpfxs"}, {0, 116, "vpfxs"}, {0, 116, "vpfxt"}, {0, 116, "vpfxt"},
                {0, 116, "vpfxd"}, {0, 116, "vpfxd"}, {0, 117, "viim.s"}, {0, 118, "vfim.s"}}},
    };
    for (const Sub& g : groups) {
        for (uint32_t sub = 0; sub < 8; ++sub) {
            // Triple size (bit 15) so that vcrs.t decodes as itself.
            const uint32_t word = (g.op << 26) | (sub << 23) | 0x00028000 | 0x0301;
            // For op 0x1B and sub 6 the word is 0x6C000000 | 0x03000000 | 0x28301 = 0x6F028301,
            // which is vsge.
            expect_decodes({word, g.cells[sub].kind, g.cells[sub].mnemonic});
        }
    }
}

TEST(Decoder, Vfpu4Cells) {
    // The three tables are named after the value of rs and keyed by rt. Here the one-operand
    // operations share kind 145 and differ in the mnemonic alone, while vidt, vzero and vone have
    // other kinds.
    const Cells rs0 = {
        {0, {145, "vmov"}},   {1, {145, "vabs"}},   {2, {145, "vneg"}},   {3, {130, "vidt"}},
        {4, {145, "vsat0"}},  {5, {145, "vsat1"}},  {6, {136, "vzero"}},  {7, {136, "vone"}},
        {16, {145, "vrcp"}},  {17, {145, "vrsq"}},  {18, {145, "vsin"}},  {19, {145, "vcos"}},
        {20, {145, "vexp2"}}, {21, {145, "vlog2"}}, {22, {145, "vsqrt"}}, {23, {145, "vasin"}},
        {24, {145, "vnrcp"}}, {26, {145, "vnsin"}}, {28, {145, "vrexp2"}},
    };
    // 0x8080 sets both size bits, which means quad. The gaps at 25 and 27 lie between valid codes
    // and must still give vfpu4.
    expect_every_cell(0xD0000000 | 0x8080, 16, 32, rs0, 161, "vfpu4");
    // Kind 160 can turn up in the middle of a family: of the conversions at 28 to 31, vi2uc and
    // vi2s are 124, while vi2c and vi2us belong to the extra instructions.
    const Cells rs1 = {
        {0, {160, "vrnds"}},  {1, {125, "vrndi"}},  {2, {125, "vrndf1"}}, {3, {125, "vrndf2"}},
        {18, {120, "vf2h"}},  {19, {119, "vh2f"}},  {22, {160, "vsbz"}},  {23, {160, "vlgb"}},
        {24, {123, "vuc2i"}}, {25, {123, "vc2i"}},  {26, {123, "vus2i"}}, {27, {123, "vs2i"}},
        {28, {124, "vi2uc"}}, {29, {160, "vi2c"}},  {30, {160, "vi2us"}}, {31, {124, "vi2s"}},
    };
    expect_every_cell(0xD0200000 | 0x8080, 16, 32, rs1, 161, "vfpu4");
    // The same mixture: vbfy1 has its own kind 156 and vbfy2, one code further on, is 160; vt5650
    // is 126 beside the extra vt4444 and vt5551.
    const Cells rs2 = {
        {0, {160, "vsrt1"}},  {1, {160, "vsrt2"}},  {2, {156, "vbfy1"}},  {3, {160, "vbfy2"}},
        {4, {132, "vocp"}},   {5, {155, "vsocp"}},  {6, {133, "vfad"}},   {7, {133, "vavg"}},
        {8, {160, "vsrt3"}},  {9, {160, "vsrt4"}},  {10, {154, "vsgn"}},  {16, {160, "vmfvc"}},
        {17, {160, "vmtvc"}}, {25, {160, "vt4444"}}, {26, {160, "vt5551"}}, {27, {126, "vt5650"}},
    };
    expect_every_cell(0xD0400000 | 0x8080, 16, 32, rs2, 161, "vfpu4");
    // Keyed by rs this time, with rt left at 0, so 0, 1 and 2 show the first entry of each table
    // above. 21 is vcmovt because bit 19 is clear; the edge words have the vcmovf twin with that
    // bit set.
    Cells by_rs = {
        {3, {131, "vcst"}},   {16, {121, "vf2in"}}, {17, {121, "vf2iz"}}, {18, {121, "vf2iu"}},
        {19, {121, "vf2id"}}, {20, {122, "vi2f"}},  {21, {144, "vcmovt"}},
        {0, {145, "vmov"}},   {1, {160, "vrnds"}},  {2, {160, "vsrt1"}},
    };
    // vwbn takes the whole upper quarter of the field, so the low three bits of rs do not select
    // an instruction there.
    for (uint32_t rs = 24; rs < 32; ++rs) by_rs[rs] = {160, "vwbn"};
    expect_every_cell(0xD0000000 | 0x0080, 21, 32, by_rs, 161, "vfpu4");
}

TEST(Decoder, Vfpu6Cells) {
    // Below 24 the upper three bits of rs choose the group and the low two do not matter, hence
    // the ranges. 28 and 29 are decided singly, and 24 to 27, 30 and 31 are left to the fallback.
    Cells by_rs = {{29, {134, "vrot"}}, {28, {128, "vmmov"}}};
    for (uint32_t rs = 0; rs < 4; ++rs) by_rs[rs] = {146, "vmmul"};
    for (uint32_t rs = 4; rs < 16; ++rs) by_rs[rs] = {135, "vtfm"};
    for (uint32_t rs = 16; rs < 20; ++rs) by_rs[rs] = {147, "vmscl"};
    // vqmul holds because the base word sets both size bits; with bit 15 alone these four codes
    // would be vcrsp.
    for (uint32_t rs = 20; rs < 24; ++rs) by_rs[rs] = {148, "vqmul"};  // quad size below
    expect_every_cell(0xF0000000 | 0x8080, 21, 32, by_rs, 161, "vfpu6");
    // The matrix group by the low four bits of rt; bit 20 is ignored.
    const Cells matrix = {
        {0, {128, "vmmov"}}, {3, {127, "vmidt"}}, {6, {129, "vmzero"}}, {7, {129, "vmone"}},
        {16, {128, "vmmov"}}, {19, {127, "vmidt"}}, {22, {129, "vmzero"}}, {23, {129, "vmone"}},
    };
    // 0xF3800000 is rs = 28. rt = 22 is 16 + 6, so it has the same low four bits as 6 and is
    // vmzero again. A miss in this group has its own name and does not fall back to vfpu6.
    expect_every_cell(0xF3800000 | 0x8080, 16, 32, matrix, 161, "vfpu-matrix1");
}

TEST(Decoder, ExtraInstructionTable) {
    // The order is part of the test: the class number is the position in this list, from 1 for ll
    // to 23 for vt5551. An entry moved or put in the middle would shift the number expected for
    // those behind it.
    const std::pair<uint32_t, const char*> cases[] = {
        {0xC0000000, "ll"},    {0xE0000000, "sc"},    {0xD4000000, "lvl.q"}, {0xD4000002, "lvr.q"},
        {0xF4000000, "svl.q"}, {0xF4000002, "svr.q"}, {0x61000000, "vsbn"},  {0x67000000, "vdet"},
        {0xD3000000, "vwbn"},  {0xD0200000, "vrnds"}, {0xD0360000, "vsbz"},  {0xD0370000, "vlgb"},
        {0xD03D0000, "vi2c"},  {0xD03E0000, "vi2us"}, {0xD0400000, "vsrt1"}, {0xD0410000, "vsrt2"},
        {0xD0480000, "vsrt3"}, {0xD0490000, "vsrt4"}, {0xD0430000, "vbfy2"}, {0xD0500000, "vmfvc"},
        {0xD0510000, "vmtvc"}, {0xD0590000, "vt4444"}, {0xD05A0000, "vt5551"},
    };
    uint32_t expected_class = 1;
    for (const auto& [word, name] : cases) {
        // The class number, the name lookup and the full decoder have to agree on each of these
        // words.
        EXPECT_EQ(corvane::classify_extra_instruction(word), expected_class) << name;
        EXPECT_EQ(corvane::extra_instruction_name(word), name);
        expect_decodes({word, 160, name});
        ++expected_class;
    }
    // Class 0 means that a word is not an extra instruction, so slot 0 has an empty name and the
    // count above starts at 1.
    EXPECT_EQ(corvane::kExtraInstructionNames[0], "");
    // Words next to the extra encodings are not extra instructions.
    for (const uint32_t word : {0x27BD0010u, 0x60000000u, 0x66000000u, 0xD0000000u, 0xD8000000u,
                                0xDC000000u, 0xD0210000u, 0xD0420000u, 0xF8000000u, 0xFC000000u}) {
        // Near misses must give 0: 0xD0420000 is vbfy1, one code below the extra vbfy2 at
        // 0xD0430000, and 0xD0210000 is vrndi, next to the extra vrnds.
        EXPECT_EQ(corvane::classify_extra_instruction(word), 0) << hex(word);
        EXPECT_TRUE(corvane::extra_instruction_name(word).empty());
        EXPECT_NE(decode_allegrex(word).kind, 160u);
    }
}

TEST(Decoder, ControlFlowClasses) {
    // Kinds 55 to 74 are the integer branches and jumps, and 106 to 113 the FPU and VFPU branches,
    // 28 kinds in all. Renumbering the kinds means changing these ranges too.
    std::vector<uint32_t> delay_slot_kinds;
    for (uint32_t k = 55; k <= 74; ++k) delay_slot_kinds.push_back(k);
    for (uint32_t k = 106; k <= 113; ++k) delay_slot_kinds.push_back(k);
    for (uint32_t k = 0; k < corvane::kInstructionKindCount; ++k) {
        // Just the kind is filled in, so both predicates have to answer from it without looking at
        // the word.
        corvane::DecodedInstruction insn;
        insn.kind = k;
        const bool slot = std::find(delay_slot_kinds.begin(), delay_slot_kinds.end(), k) !=
                          delay_slot_kinds.end();
        EXPECT_EQ(insn.has_delay_slot(), slot) << k;
        // 157 is syscall, the one kind that counts as control flow but has no delay slot.
        EXPECT_EQ(insn.is_control_flow(), slot || k == 157) << k;
    }
    EXPECT_TRUE(decode_allegrex(0x0000000C).is_control_flow());   // syscall
    EXPECT_FALSE(decode_allegrex(0x0000000D).is_control_flow());  // break
    EXPECT_FALSE(decode_allegrex(0xFFFF040D).is_control_flow());  // vflush
    EXPECT_FALSE(decode_allegrex(0x8C820000).is_control_flow());  // lw
    EXPECT_FALSE(decode_allegrex(0xF8000000).is_control_flow());  // sv.q
    EXPECT_TRUE(decode_allegrex(0x03E00008).has_delay_slot());    // jr ra
    // rt = 3 makes this bvtl, kind 113, the upper end of the second range.
    EXPECT_TRUE(decode_allegrex(0x49030004).has_delay_slot());    // bvtl
}

// Standard encodings checked against the GNU assembler: each line is assembled
// at test time and must decode to the listed kind and mnemonic.
TEST(Decoder, AgreesWithBinutils) {
    const char* as = "mipsel-linux-gnu-as";
    const char* objcopy = "mipsel-linux-gnu-objcopy";
    // Without the cross assembler the test is skipped and not failed. Only the shell's exit code
    // matters, so its output is thrown away.
    if (std::system("command -v mipsel-linux-gnu-as >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "mipsel-linux-gnu-as is not installed";

    struct Line {
        const char* text;
        uint32_t kind;
        const char* mnemonic;
    };
    // Each entry must become exactly one word, since results are matched by position. div names
    // $zero as its destination, the form that gives the bare instruction and not the macro with
    // its checks. The .word entries are needed because mips32r2 either lacks those instructions
    // or, as with clz and madd, encodes them differently.
    const Line lines[] = {
        {"nop", 0, "nop"},
        {"addi $t0, $t1, -5", 1, "addi"},
        {"addiu $sp, $sp, -32", 1, "addiu"},
        {"slti $t0, $t1, 7", 2, "slti"},
        {"sltiu $t0, $t1, 7", 3, "sltiu"},
        {"andi $t0, $t1, 0xFF", 4, "andi"},
        {"ori $t0, $t1, 0xFF", 5, "ori"},
        {"xori $t0, $t1, 0xFF", 6, "xori"},
        {"lui $t0, 0x1234", 7, "lui"},
        {"add $t0, $t1, $t2", 8, "add"},
        {"addu $t0, $t1, $t2", 9, "addu"},
        {"sub $t0, $t1, $t2", 10, "sub"},
        {"subu $t0, $t1, $t2", 11, "subu"},
        {"and $t0, $t1, $t2", 12, "and"},
        {"or $t0, $t1, $t2", 13, "or"},
        {"xor $t0, $t1, $t2", 14, "xor"},
        {"nor $t0, $t1, $t2", 15, "nor"},
        {"slt $t0, $t1, $t2", 16, "slt"},
        {"sltu $t0, $t1, $t2", 17, "sltu"},
        {"movz $t0, $t1, $t2", 20, "movz"},
        {"movn $t0, $t1, $t2", 21, "movn"},
        {"sll $t0, $t1, 3", 22, "sll"},
        {"srl $t0, $t1, 3", 23, "srl"},
        {"sra $t0, $t1, 3", 24, "sra"},
        {"rotr $t0, $t1, 3", 25, "rotr"},
        {"sllv $t0, $t1, $t2", 26, "sllv"},
        {"srlv $t0, $t1, $t2", 27, "srlv"},
        {"srav $t0, $t1, $t2", 28, "srav"},
        {"rotrv $t0, $t1, $t2", 29, "rotrv"},
        {"ext $t0, $t1, 4, 8", 32, "ext"},
        {"ins $t0, $t1, 4, 8", 33, "ins"},
        {"seb $t0, $t1", 34, "seb"},
        {"seh $t0, $t1", 35, "seh"},
        {"wsbh $t0, $t1", 37, "wsbh"},
        {"sync", 39, "sync"},
        {"lw $t0, 8($sp)", 40, "lw"},
        {"lwl $t0, 3($a0)", 41, "lwl"},
        {"lwr $t0, 0($a0)", 42, "lwr"},
        {"sw $t0, 8($sp)", 43, "sw"},
        {"swl $t0, 3($a0)", 44, "swl"},
        {"swr $t0, 0($a0)", 45, "swr"},
        {"lh $t0, 2($a0)", 46, "lh"},
        {"lhu $t0, 2($a0)", 47, "lhu"},
        {"sh $t0, 2($a0)", 48, "sh"},
        {"lb $t0, 1($a0)", 49, "lb"},
        {"lbu $t0, 1($a0)", 50, "lbu"},
        {"sb $t0, 1($a0)", 51, "sb"},
        {"lwc1 $f2, 4($a0)", 52, "lwc1"},
        {"swc1 $f2, 4($a0)", 53, "swc1"},
        {"cache 0x14, 0($a0)", 54, "cache"},
        {"beq $t0, $t1, .+16", 55, "beq"},
        {"bne $t0, $t1, .+16", 56, "bne"},
        {"beql $t0, $t1, .+16", 57, "beql"},
        {"bnel $t0, $t1, .+16", 58, "bnel"},
        {"blez $t0, .+16", 59, "blez"},
        {"bgtz $t0, .+16", 60, "bgtz"},
        {"blezl $t0, .+16", 61, "blezl"},
        {"bgtzl $t0, .+16", 62, "bgtzl"},
        {"bltz $t0, .+16", 63, "bltz"},
        {"bgez $t0, .+16", 64, "bgez"},
        {"bltzl $t0, .+16", 65, "bltzl"},
        {"bgezl $t0, .+16", 66, "bgezl"},
        {"bltzal $t0, .+16", 67, "bltzal"},
        {"bgezal $t0, .+16", 68, "bgezal"},
        {"bltzall $t0, .+16", 69, "bltzall"},
        {"bgezall $t0, .+16", 70, "bgezall"},
        {"j 0x100", 71, "j"},
        {"jal 0x100", 72, "jal"},
        {"jr $ra", 73, "jr"},
        {"jalr $t9", 74, "jalr"},
        {"mfhi $t0", 75, "mfhi"},
        {"mflo $t0", 76, "mflo"},
        {"mthi $t0", 77, "mthi"},
        {"mtlo $t0", 78, "mtlo"},
        {"mult $t0, $t1", 79, "mult"},
        {"multu $t0, $t1", 80, "multu"},
        {"div $zero, $t0, $t1", 81, "div"},
        {"divu $zero, $t0, $t1", 82, "divu"},
        {"mfc1 $t0, $f3", 87, "mfc1"},
        {"mtc1 $t0, $f3", 88, "mtc1"},
        {"cfc1 $t0, $31", 89, "cfc1"},
        {"ctc1 $t0, $31", 90, "ctc1"},
        {"add.s $f0, $f2, $f4", 91, "add.s"},
        {"sub.s $f0, $f2, $f4", 92, "sub.s"},
        {"mul.s $f0, $f2, $f4", 93, "mul.s"},
        {"div.s $f0, $f2, $f4", 94, "div.s"},
        {"sqrt.s $f0, $f2", 95, "sqrt.s"},
        {"abs.s $f0, $f2", 96, "abs.s"},
        {"mov.s $f0, $f2", 97, "mov.s"},
        {"neg.s $f0, $f2", 98, "neg.s"},
        {"round.w.s $f0, $f2", 99, "round.w.s"},
        {"trunc.w.s $f0, $f2", 100, "trunc.w.s"},
        {"ceil.w.s $f0, $f2", 101, "ceil.w.s"},
        {"floor.w.s $f0, $f2", 102, "floor.w.s"},
        {"cvt.w.s $f0, $f2", 103, "cvt.w.s"},
        {"cvt.s.w $f0, $f2", 104, "cvt.s.w"},
        {"c.f.s $f2, $f4", 105, "c.cond.s"},
        {"c.eq.s $f2, $f4", 105, "c.cond.s"},
        {"c.ngt.s $f2, $f4", 105, "c.cond.s"},
        {"bc1f .+16", 106, "bc1f"},
        {"bc1t .+16", 107, "bc1t"},
        {"bc1fl .+16", 108, "bc1fl"},
        {"bc1tl .+16", 109, "bc1tl"},
        {"syscall 0x20", 157, "syscall"},
        {"break 7", 158, "break"},
        {"ll $t0, 4($a0)", 160, "ll"},
        {"sc $t0, 4($a0)", 160, "sc"},
        // The Allegrex SPECIAL-group extensions, as .word in the guest kit's form.
        {".word 0x0109502C", 18, "max"},
        {".word 0x0109502D", 19, "min"},
        {".word 0x01005016", 30, "clz"},
        {".word 0x01005017", 31, "clo"},
        {".word 0x0109001C", 83, "madd"},
        {".word 0x0109001D", 84, "maddu"},
        {".word 0x0109002E", 85, "msub"},
        {".word 0x0109002F", 86, "msubu"},
        {".word 0x7C0940E0", 38, "wsbw"},
        {".word 0x7C094520", 36, "bitrev"},
    };

    // A writable array, because mkdtemp replaces the six X characters in place; dir then points
    // into this same buffer.
    char dir_template[] = "/tmp/decoder_binutils_XXXXXX";
    const char* dir = mkdtemp(dir_template);
    ASSERT_NE(dir, nullptr);
    const std::filesystem::path source = std::filesystem::path(dir) / "words.s";
    const std::filesystem::path object = std::filesystem::path(dir) / "words.o";
    const std::filesystem::path binary = std::filesystem::path(dir) / "words.bin";
    {
        // The inner block closes the stream, so the whole text is on disk before the assembler
        // starts.
        std::ofstream out(source);
        // noreorder keeps the assembler from filling delay slots with nops of its own, noat keeps
        // it off the $at register, and nomacro makes it complain about a line that grows into
        // several instructions. One extra word would put every later line out of step.
        out << "\t.set mips32r2\n\t.set noreorder\n\t.set noat\n\t.set nomacro\n\t.text\n";
        for (const Line& line : lines) out << "\t" << line.text << "\n";
    }
    // -EL asks for little-endian output, which the byte loop below relies on. The loongson3 option
    // keeps the assembler from putting a sync in front of ll, which would be one word too many.
    const std::string assemble = std::string(as) + " -EL -mips32r2 -mno-fix-loongson3-llsc -o " +
                                 object.string() + " " + source.string() + " 2>&1";
    ASSERT_EQ(std::system(assemble.c_str()), 0) << assemble;
    // Raw output of .text alone drops the ELF headers, so the first word of the file is the first
    // line of the table.
    const std::string extract =
        std::string(objcopy) + " -O binary -j .text " + object.string() + " " + binary.string();
    ASSERT_EQ(std::system(extract.c_str()), 0) << extract;

    std::ifstream in(binary, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The bytes are in memory by now, so the folder can go before the size checks, which may leave
    // the test early.
    std::filesystem::remove_all(dir);
    // The section is padded to a 16-byte multiple.
    ASSERT_GE(bytes.size(), std::size(lines) * 4);
    ASSERT_LT(bytes.size(), std::size(lines) * 4 + 16);
    for (size_t i = 0; i < std::size(lines); ++i) {
        uint32_t word = 0;
        // Builds the word from its last byte down to its first: F0 FF BD 27 becomes 0x27BDFFF0.
        // The cast to uint8_t matters because a negative char would be sign-extended and set all
        // the higher bits.
        for (int b = 3; b >= 0; --b) word = (word << 8) | static_cast<uint8_t>(bytes[i * 4 + b]);
        const auto insn = decode_allegrex(word);
        EXPECT_EQ(insn.kind, lines[i].kind) << lines[i].text << " = " << hex(word);
        EXPECT_EQ(insn.mnemonic, lines[i].mnemonic) << lines[i].text << " = " << hex(word);
    }
}

}  // namespace
