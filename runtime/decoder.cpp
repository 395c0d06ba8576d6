// Table-driven Allegrex decoding: a primary-opcode table whose cells either
// decide the kind or name the group table that decides it.

#include "runtime/decoder.h"

namespace corvane {

namespace {

using K = InstructionKind;

// Spot checks on the numeric kinds, which leave the decoder as plain uint32_t values. A change to
// the enum that moves one of these numbers stops the build.
static_assert(static_cast<uint32_t>(K::Sync) == 39);
static_assert(static_cast<uint32_t>(K::Cache) == 54);
static_assert(static_cast<uint32_t>(K::Jalr) == 74);
static_assert(static_cast<uint32_t>(K::Msubu) == 86);
static_assert(static_cast<uint32_t>(K::Ctc1) == 90);
static_assert(static_cast<uint32_t>(K::CompareS) == 105);
static_assert(static_cast<uint32_t>(K::Bvtl) == 113);
static_assert(static_cast<uint32_t>(K::Vcst) == 131);
static_assert(static_cast<uint32_t>(K::Vcmp) == 141);
static_assert(static_cast<uint32_t>(K::VcrsT) == 149);
static_assert(static_cast<uint32_t>(K::Vflush) == 159);

// One decoding result. The mnemonic points at a string literal, so cells can be copied freely and
// nothing has to be released.
struct Cell {
    K kind;
    const char* mnemonic;
};

// The miss cells record which table failed to match, so the mnemonic of an undecoded word still
// tells how far decoding got.
constexpr Cell kUnknown{K::Undecoded, "unknown"};
constexpr Cell kSpecialMiss{K::Undecoded, "special?"};
constexpr Cell kRegimmMiss{K::Undecoded, "regimm?"};
constexpr Cell kCop1Miss{K::Undecoded, "cop1?"};
constexpr Cell kCop1SMiss{K::Undecoded, "cop1.s?"};
constexpr Cell kSpecial3Miss{K::Undecoded, "special3?"};
constexpr Cell kBshflMiss{K::Undecoded, "allegrex0?"};
// A miss in these two groups still reports VfpuGroup rather than Undecoded: the word is known to
// be a VFPU one, just not which.
constexpr Cell kVfpu4Miss{K::VfpuGroup, "vfpu4"};
constexpr Cell kVfpu6Miss{K::VfpuGroup, "vfpu6"};

// Groups that a primary-opcode cell hands over to.
enum class Group : uint8_t {
    None, Special, Regimm, Cop1, Cop2, Vfpu0, Vfpu1, Vfpu3, Special3, Vfpu4, Vfpu5, Vfpu6,
};

// The cell is the answer only while group is None; otherwise it is a placeholder and decode_cell
// goes on to the named group's table.
struct PrimaryCell {
    Cell cell;
    Group group;
};

constexpr PrimaryCell decided(K kind, const char* mnemonic) { return {{kind, mnemonic}, Group::None}; }
constexpr PrimaryCell group(Group g) { return {kUnknown, g}; }
constexpr PrimaryCell unknown() { return {kUnknown, Group::None}; }

// 0x30, 0x35, 0x38 and 0x3D are extra instructions, recognised before this table.
constexpr PrimaryCell kPrimary[64] = {
    group(Group::Special), group(Group::Regimm), decided(K::J, "j"), decided(K::Jal, "jal"),
    decided(K::Beq, "beq"), decided(K::Bne, "bne"), decided(K::Blez, "blez"), decided(K::Bgtz, "bgtz"),
    decided(K::Addi, "addi"), decided(K::Addi, "addiu"), decided(K::Slti, "slti"), decided(K::Sltiu, "sltiu"),
    decided(K::Andi, "andi"), decided(K::Ori, "ori"), decided(K::Xori, "xori"), decided(K::Lui, "lui"),
    // 0x10
    unknown(), group(Group::Cop1), group(Group::Cop2), unknown(),
    decided(K::Beql, "beql"), decided(K::Bnel, "bnel"), decided(K::Blezl, "blezl"), decided(K::Bgtzl, "bgtzl"),
    group(Group::Vfpu0), group(Group::Vfpu1), unknown(), group(Group::Vfpu3),
    unknown(), unknown(), unknown(), group(Group::Special3),
    // 0x20
    decided(K::Lb, "lb"), decided(K::Lh, "lh"), decided(K::Lwl, "lwl"), decided(K::Lw, "lw"),
    decided(K::Lbu, "lbu"), decided(K::Lhu, "lhu"), decided(K::Lwr, "lwr"), unknown(),
    decided(K::Sb, "sb"), decided(K::Sh, "sh"), decided(K::Swl, "swl"), decided(K::Sw, "sw"),
    unknown(), unknown(), decided(K::Swr, "swr"), decided(K::Cache, "cache"),
    // 0x30
    unknown(), decided(K::Lwc1, "lwc1"), decided(K::LvS, "lv.s"), unknown(),
    group(Group::Vfpu4), unknown(), decided(K::LvQ, "lv.q"), group(Group::Vfpu5),
    unknown(), decided(K::Swc1, "swc1"), decided(K::SvS, "sv.s"), unknown(),
    group(Group::Vfpu6), unknown(), decided(K::SvQ, "sv.q"), decided(K::Vflush, "vflush"),
};

// SPECIAL by fn; fn 2 and 6 are refined to rotr / rotrv below.
constexpr Cell kSpecial[64] = {
    {K::Sll, "sll"}, kSpecialMiss, {K::Srl, "srl"}, {K::Sra, "sra"},
    {K::Sllv, "sllv"}, kSpecialMiss, {K::Srlv, "srlv"}, {K::Srav, "srav"},
    {K::Jr, "jr"}, {K::Jalr, "jalr"}, {K::Movz, "movz"}, {K::Movn, "movn"},
    {K::Syscall, "syscall"}, {K::Break, "break"}, kSpecialMiss, {K::Sync, "sync"},
    // 16
    {K::Mfhi, "mfhi"}, {K::Mthi, "mthi"}, {K::Mflo, "mflo"}, {K::Mtlo, "mtlo"},
    kSpecialMiss, kSpecialMiss, {K::Clz, "clz"}, {K::Clo, "clo"},
    {K::Mult, "mult"}, {K::Multu, "multu"}, {K::Div, "div"}, {K::Divu, "divu"},
    {K::Madd, "madd"}, {K::Maddu, "maddu"}, kSpecialMiss, kSpecialMiss,
    // 32
    {K::Add, "add"}, {K::Addu, "addu"}, {K::Sub, "sub"}, {K::Subu, "subu"},
    {K::And, "and"}, {K::Or, "or"}, {K::Xor, "xor"}, {K::Nor, "nor"},
    kSpecialMiss, kSpecialMiss, {K::Slt, "slt"}, {K::Sltu, "sltu"},
    {K::Max, "max"}, {K::Min, "min"}, {K::Msub, "msub"}, {K::Msubu, "msubu"},
    // 48
    kSpecialMiss, kSpecialMiss, kSpecialMiss, kSpecialMiss,
    kSpecialMiss, kSpecialMiss, kSpecialMiss, kSpecialMiss,
    kSpecialMiss, kSpecialMiss, kSpecialMiss, kSpecialMiss,
    kSpecialMiss, kSpecialMiss, kSpecialMiss, kSpecialMiss,
};

// Indexed by rt, which in this group extends the opcode instead of naming a register.
constexpr Cell kRegimm[32] = {
    {K::Bltz, "bltz"}, {K::Bgez, "bgez"}, {K::Bltzl, "bltzl"}, {K::Bgezl, "bgezl"},
    kRegimmMiss, kRegimmMiss, kRegimmMiss, kRegimmMiss,
    kRegimmMiss, kRegimmMiss, kRegimmMiss, kRegimmMiss,
    kRegimmMiss, kRegimmMiss, kRegimmMiss, kRegimmMiss,
    {K::Bltzal, "bltzal"}, {K::Bgezal, "bgezal"}, {K::Bltzall, "bltzall"}, {K::Bgezall, "bgezall"},
    kRegimmMiss, kRegimmMiss, kRegimmMiss, kRegimmMiss,
    kRegimmMiss, kRegimmMiss, kRegimmMiss, kRegimmMiss,
    kRegimmMiss, kRegimmMiss, kRegimmMiss, kRegimmMiss,
};

// Indexed by the low two bits of rt: bit 0 chooses branch on true over branch on false, and bit 1
// chooses the likely form. So 3 gives bc1tl, and rt 5 gives bc1t just as rt 1 does.
constexpr Cell kCop1Branch[4] = {
    {K::Bc1f, "bc1f"}, {K::Bc1t, "bc1t"}, {K::Bc1fl, "bc1fl"}, {K::Bc1tl, "bc1tl"},
};
// Same bit layout as kCop1Branch, here for the VFPU condition branches.
constexpr Cell kCop2Branch[4] = {
    {K::Bvf, "bvf"}, {K::Bvt, "bvt"}, {K::Bvfl, "bvfl"}, {K::Bvtl, "bvtl"},
};

// COP1 single format by fn; 48..63 are the sixteen compare conditions.
constexpr Cell kCop1Single[64] = {
    {K::AddS, "add.s"}, {K::SubS, "sub.s"}, {K::MulS, "mul.s"}, {K::DivS, "div.s"},
    {K::SqrtS, "sqrt.s"}, {K::AbsS, "abs.s"}, {K::MovS, "mov.s"}, {K::NegS, "neg.s"},
    kCop1SMiss, kCop1SMiss, kCop1SMiss, kCop1SMiss,
    {K::RoundWS, "round.w.s"}, {K::TruncWS, "trunc.w.s"}, {K::CeilWS, "ceil.w.s"}, {K::FloorWS, "floor.w.s"},
    // 16
    kCop1SMiss, kCop1SMiss, kCop1SMiss, kCop1SMiss, kCop1SMiss, kCop1SMiss, kCop1SMiss, kCop1SMiss,
    kCop1SMiss, kCop1SMiss, kCop1SMiss, kCop1SMiss, kCop1SMiss, kCop1SMiss, kCop1SMiss, kCop1SMiss,
    // 32
    kCop1SMiss, kCop1SMiss, kCop1SMiss, kCop1SMiss, {K::CvtWS, "cvt.w.s"}, kCop1SMiss, kCop1SMiss, kCop1SMiss,
    kCop1SMiss, kCop1SMiss, kCop1SMiss, kCop1SMiss, kCop1SMiss, kCop1SMiss, kCop1SMiss, kCop1SMiss,
    // 48
    {K::CompareS, "c.cond.s"}, {K::CompareS, "c.cond.s"}, {K::CompareS, "c.cond.s"}, {K::CompareS, "c.cond.s"},
    {K::CompareS, "c.cond.s"}, {K::CompareS, "c.cond.s"}, {K::CompareS, "c.cond.s"}, {K::CompareS, "c.cond.s"},
    {K::CompareS, "c.cond.s"}, {K::CompareS, "c.cond.s"}, {K::CompareS, "c.cond.s"}, {K::CompareS, "c.cond.s"},
    {K::CompareS, "c.cond.s"}, {K::CompareS, "c.cond.s"}, {K::CompareS, "c.cond.s"}, {K::CompareS, "c.cond.s"},
};

// SPECIAL3 fn 24 and 32 (the byte and bit shuffles), by sa.
constexpr Cell bshfl(uint32_t sa) {
    // The caller passes sa for both fn 24 and fn 32, so the two are not told apart here. A value
    // not listed stays Undecoded.
    switch (sa) {
    case 2: return {K::Wsbh, "wsbh"};
    case 3: return {K::Wsbw, "wsbw"};
    case 16: return {K::Seb, "seb"};
    case 20: return {K::Bitrev, "bitrev"};
    case 24: return {K::Seh, "seh"};
    default: return kBshflMiss;
    }
}

// The VFPU groups that select by bits 23..25.
constexpr Cell kVfpu0[8] = {
    {K::VArith, "vadd"}, {K::VArith, "vsub"}, {K::Extra, "vsbn"}, {K::VfpuGroup, "vfpu0"},
    {K::VfpuGroup, "vfpu0"}, {K::VfpuGroup, "vfpu0"}, {K::VfpuGroup, "vfpu0"}, {K::VArith, "vdiv"},
};
// Entry 5 is right for triples only, so decode_cell checks the operand size before reading it.
// Entry 6 is claimed earlier by classify_extra_instruction when decoding starts from
// decode_allegrex_kind.
constexpr Cell kVfpu1[8] = {
    {K::VArith, "vmul"}, {K::Vdot, "vdot"}, {K::Vscl, "vscl"}, {K::VfpuGroup, "vfpu1"},
    {K::Vhdp, "vhdp"}, {K::VcrsT, "vcrs.t"}, {K::Extra, "vdet"}, {K::VfpuGroup, "vfpu1"},
};
// vmin and vmax share one kind, and so do vscmp, vsge and vslt. Code that acts on the kind must
// look at the word again to tell them apart.
constexpr Cell kVfpu3[8] = {
    {K::Vcmp, "vcmp"}, {K::VfpuGroup, "vfpu3"}, {K::VminVmax, "vmin"}, {K::VminVmax, "vmax"},
    {K::VfpuGroup, "vfpu3"}, {K::VCompareSet, "vscmp"}, {K::VCompareSet, "vsge"}, {K::VCompareSet, "vslt"},
};
// Each prefix fills two neighbouring cells because the lowest index bit, bit 23 of the word, plays
// no part in choosing it. For viim.s and vfim.s that bit does decide.
constexpr Cell kVfpu5[8] = {
    {K::Vpfx, "vpfxs"}, {K::Vpfx, "vpfxs"}, {K::Vpfx, "vpfxt"}, {K::Vpfx, "vpfxt"},
    {K::Vpfx, "vpfxd"}, {K::Vpfx, "vpfxd"}, {K::ViimS, "viim.s"}, {K::VfimS, "vfim.s"},
};

// op 0x34 rs 0, by rt.
constexpr Cell kVfpu4Rs0[32] = {
    {K::VUnary, "vmov"}, {K::VUnary, "vabs"}, {K::VUnary, "vneg"}, {K::Vidt, "vidt"},
    {K::VUnary, "vsat0"}, {K::VUnary, "vsat1"}, {K::VzeroVone, "vzero"}, {K::VzeroVone, "vone"},
    kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss,
    {K::VUnary, "vrcp"}, {K::VUnary, "vrsq"}, {K::VUnary, "vsin"}, {K::VUnary, "vcos"},
    {K::VUnary, "vexp2"}, {K::VUnary, "vlog2"}, {K::VUnary, "vsqrt"}, {K::VUnary, "vasin"},
    {K::VUnary, "vnrcp"}, kVfpu4Miss, {K::VUnary, "vnsin"}, kVfpu4Miss,
    {K::VUnary, "vrexp2"}, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss,
};
// op 0x34 rs 1, by rt (rt 0, 22, 23, 29, 30 are extra instructions).
constexpr Cell kVfpu4Rs1[32] = {
    kVfpu4Miss, {K::Vrnd, "vrndi"}, {K::Vrnd, "vrndf1"}, {K::Vrnd, "vrndf2"},
    kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss,
    kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss,
    {K::Vf2h, "vf2h"}, {K::Vh2f, "vh2f"}, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss,
    {K::VIntWiden, "vuc2i"}, {K::VIntWiden, "vc2i"}, {K::VIntWiden, "vus2i"}, {K::VIntWiden, "vs2i"},
    {K::VIntNarrow, "vi2uc"}, kVfpu4Miss, kVfpu4Miss, {K::VIntNarrow, "vi2s"},
};
// op 0x34 rs 2, by rt (rt 0, 1, 3, 8, 9, 16, 17, 25, 26 are extra instructions).
constexpr Cell kVfpu4Rs2[32] = {
    kVfpu4Miss, kVfpu4Miss, {K::Vbfy1, "vbfy1"}, kVfpu4Miss,
    {K::Vocp, "vocp"}, {K::Vsocp, "vsocp"}, {K::VfadVavg, "vfad"}, {K::VfadVavg, "vavg"},
    kVfpu4Miss, kVfpu4Miss, {K::Vsgn, "vsgn"}, kVfpu4Miss,
    kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss,
    kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss,
    kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, {K::Vt5650, "vt5650"},
    kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss,
};
// op 0x34 by rs for rs 3 and above (rs 24..31 are extra instructions).
constexpr Cell kVfpu4ByRs[32] = {
    kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, {K::Vcst, "vcst"},
    kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss,
    kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss,
    {K::Vf2i, "vf2in"}, {K::Vf2i, "vf2iz"}, {K::Vf2i, "vf2iu"}, {K::Vf2i, "vf2id"},
    {K::Vi2f, "vi2f"}, {K::Vcmov, "vcmovt"}, kVfpu4Miss, kVfpu4Miss,
    kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss, kVfpu4Miss,
};

// op 0x3C by rs; rs 20..23 and 28 are refined below.
constexpr Cell kVfpu6[32] = {
    {K::Vmmul, "vmmul"}, {K::Vmmul, "vmmul"}, {K::Vmmul, "vmmul"}, {K::Vmmul, "vmmul"},
    {K::Vtfm, "vtfm"}, {K::Vtfm, "vtfm"}, {K::Vtfm, "vtfm"}, {K::Vtfm, "vtfm"},
    {K::Vtfm, "vtfm"}, {K::Vtfm, "vtfm"}, {K::Vtfm, "vtfm"}, {K::Vtfm, "vtfm"},
    {K::Vtfm, "vtfm"}, {K::Vtfm, "vtfm"}, {K::Vtfm, "vtfm"}, {K::Vtfm, "vtfm"},
    {K::Vmscl, "vmscl"}, {K::Vmscl, "vmscl"}, {K::Vmscl, "vmscl"}, {K::Vmscl, "vmscl"},
    {K::VcrspVqmul, "vcrsp/vqmul"}, {K::VcrspVqmul, "vcrsp/vqmul"},
    {K::VcrspVqmul, "vcrsp/vqmul"}, {K::VcrspVqmul, "vcrsp/vqmul"},
    kVfpu6Miss, kVfpu6Miss, kVfpu6Miss, kVfpu6Miss,
    {K::VfpuGroup, "vfpu-matrix1"}, {K::Vrot, "vrot"}, kVfpu6Miss, kVfpu6Miss,
};

// VFPU operand size: 0 single, 1 pair, 2 triple, 3 quad.
constexpr uint32_t vfpu_size(uint32_t w) { return ((w >> 7) & 1) | (((w >> 15) & 1) << 1); }

// Looks the word up in two steps: the primary opcode gives either the final cell or a group, and
// the group picks the field that indexes its own table. For 0x00851021 the opcode is 0, which
// leads to SPECIAL, and fn 33 selects addu. Call it only after the zero word and the extra
// instructions have been handled, since several of those have only miss cells here.
Cell decode_cell(uint32_t w) {
    // The shift and the masks below limit each index to its table: 0 to 63 for op and fn, 0 to 31
    // for rs, rt and sa, 0 to 7 for sub. That is why no lookup needs a bounds check.
    const uint32_t op = w >> 26;
    const uint32_t rs = (w >> 21) & 31;
    const uint32_t rt = (w >> 16) & 31;
    const uint32_t sa = (w >> 6) & 31;
    const uint32_t fn = w & 63;
    // Overlaps rs: these are its upper three bits, so rs 20 to 23 all give sub 5.
    const uint32_t sub = (w >> 23) & 7;

    const PrimaryCell& primary = kPrimary[op];
    switch (primary.group) {
    case Group::None:
        return primary.cell;
    case Group::Special:
        // rotr shares fn 2 with srl and is marked by rs 1. 0x00221082 is therefore rotr, while
        // 0x00021082, with rs 0, falls through to srl in the table.
        if (fn == 2 && rs == 1) return {K::Rotr, "rotr"};
        // The variable shift needs rs for the register holding the amount, so here the marker sits
        // in sa instead.
        if (fn == 6 && sa == 1) return {K::Rotrv, "rotrv"};
        return kSpecial[fn];
    case Group::Regimm:
        return kRegimm[rt];
    case Group::Cop1:
        switch (rs) {
        case 0: return {K::Mfc1, "mfc1"};
        case 2: return {K::Cfc1, "cfc1"};
        case 4: return {K::Mtc1, "mtc1"};
        case 6: return {K::Ctc1, "ctc1"};
        case 8: return kCop1Branch[rt & 3];
        case 16: return kCop1Single[fn];
        // Under rs 20 the source is an integer word, and the conversion to single is the one
        // operation accepted; any other fn is a miss.
        case 20: return fn == 32 ? Cell{K::CvtSW, "cvt.s.w"} : kCop1Miss;
        default: return kCop1Miss;
        }
    case Group::Cop2:
        switch (rs) {
        case 3: return {K::Mfv, "mfv"};
        case 7: return {K::Mtv, "mtv"};
        case 8: return kCop2Branch[rt & 3];
        // Other rs values are reported as an unresolved VFPU word, not as Undecoded.
        default: return {K::VfpuGroup, "cop2/vfpu"};
        }
    case Group::Vfpu0:
        return kVfpu0[sub];
    case Group::Vfpu1:
        // Has to come before the lookup, because the table cell says vcrs.t whatever the size.
        // Only size 2, a triple, may reach it.
        if (sub == 5 && vfpu_size(w) != 2) return {K::VfpuGroup, "vfpu1"};
        return kVfpu1[sub];
    case Group::Vfpu3:
        return kVfpu3[sub];
    case Group::Vfpu5:
        return kVfpu5[sub];
    case Group::Special3:
        if (fn == 0) return {K::Ext, "ext"};
        if (fn == 4) return {K::Ins, "ins"};
        // For example, 0x7C021420 has fn 32 and sa 16, which gives seb.
        if (fn == 24 || fn == 32) return bshfl(sa);
        return kSpecial3Miss;
    case Group::Vfpu4:
        if (rs == 0) return kVfpu4Rs0[rt];
        if (rs == 1) return kVfpu4Rs1[rt];
        if (rs == 2) return kVfpu4Rs2[rt];
        // Bit 19 separates the false form from the true form. The test must precede the rs table,
        // whose entry 21 knows only vcmovt. The kind is the same either way, so just the mnemonic
        // differs.
        if (rs == 21) return ((w >> 19) & 1) ? Cell{K::Vcmov, "vcmovf"} : Cell{K::Vcmov, "vcmovt"};
        // Reached with rs 3 and above. Values from 24 up are misses here because they are
        // classified as extra instructions beforehand.
        return kVfpu4ByRs[rs];
    case Group::Vfpu6:
        // Two operations share these rs values and the operand size decides. Bit 15 set with bit 7
        // clear is size 2, vcrsp; both set is size 3, vqmul. Singles and pairs keep the combined
        // name, and the kind never changes.
        if (rs >= 20 && rs <= 23) {
            const uint32_t size = vfpu_size(w);
            if (size == 2) return {K::VcrspVqmul, "vcrsp"};
            if (size == 3) return {K::VcrspVqmul, "vqmul"};
            return {K::VcrspVqmul, "vcrsp/vqmul"};
        }
        if (rs == 28) {
            // The top bit of rt is ignored, so rt 3 and rt 19 both mean vmidt.
            switch (rt & 15) {
            case 0: return {K::Vmmov, "vmmov"};
            case 3: return {K::Vmidt, "vmidt"};
            case 6: return {K::VmInit, "vmzero"};
            case 7: return {K::VmInit, "vmone"};
            default: return {K::VfpuGroup, "vfpu-matrix1"};
            }
        }
        return kVfpu6[rs];
    }
    // Each group above returns on its own, so a new Group without a case would end up here as
    // unknown.
    return kUnknown;
}

// Extra-instruction classes of op 0x34 rs 1 and rs 2, by rt (0 = none).
constexpr uint8_t kExtraVfpu4Rs1[32] = {
    10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 11, 12, 0, 0, 0, 0, 0, 13, 14, 0,
};
// The values are class numbers that index kExtraInstructionNames: rt 3 holds 19, which is vbfy2.
// Each non-zero position must be a miss in kVfpu4Rs2, because the class is tested first and would
// hide a real cell.
constexpr uint8_t kExtraVfpu4Rs2[32] = {
    15, 16, 0, 19, 0, 0, 0, 0, 17, 18, 0, 0, 0, 0, 0, 0,
    20, 21, 0, 0, 0, 0, 0, 0, 0, 22, 23, 0, 0, 0, 0, 0,
};

}  // namespace

// The position is the class number, so the order must match the values classify_extra_instruction
// returns. Entry 0 is the empty name for "not an extra instruction". The views cover whole string
// literals, which lets decode_allegrex_kind pass data() on as a terminated C string.
const std::string_view kExtraInstructionNames[kExtraInstructionClassCount] = {
    "",      "ll",    "sc",    "lvl.q", "lvr.q", "svl.q", "svr.q",  "vsbn",
    "vdet",  "vwbn",  "vrnds", "vsbz",  "vlgb",  "vi2c",  "vi2us",  "vsrt1",
    "vsrt2", "vsrt3", "vsrt4", "vbfy2", "vmfvc", "vmtvc", "vt4444", "vt5551",
};

// Returns a class from 1 to 23, or 0 when the word belongs to the ordinary tables. It works on the
// word alone, so it can be called without decoding first.
uint8_t classify_extra_instruction(uint32_t word) {
    const uint32_t op = word >> 26;
    const uint32_t rs = (word >> 21) & 31;
    const uint32_t rt = (word >> 16) & 31;
    const uint32_t sub = (word >> 23) & 7;
    switch (op) {
    // Only this one sub value is taken out of the group; the others go on to kVfpu0.
    case 0x18: return sub == 2 ? 7 : 0;
    case 0x19: return sub == 6 ? 8 : 0;
    case 0x30: return 1;
    case 0x34:
        // The whole upper range of rs is one class, whatever rt holds.
        if (rs >= 24) return 9;
        if (rs == 1) return kExtraVfpu4Rs1[rt];
        if (rs == 2) return kExtraVfpu4Rs2[rt];
        return 0;
    // Bit 1 tells the right half from the left: 0xD4000002 gives class 4, lvr.q, and 0xD4000000
    // gives class 3, lvl.q. The store at 0x3D uses the same bit.
    case 0x35: return (word & 2) ? 4 : 3;
    case 0x38: return 2;
    case 0x3D: return (word & 2) ? 6 : 5;
    default: return 0;
    }
}

// Gives an empty view for a word that is not an extra instruction, so callers can test for that
// with empty().
std::string_view extra_instruction_name(uint32_t word) {
    return kExtraInstructionNames[classify_extra_instruction(word)];
}

DecodedKind decode_allegrex_kind(uint32_t word) {
    // The zero word would otherwise decode as sll with all fields zero.
    if (word == 0) return {static_cast<uint32_t>(K::Nop), "nop"};
    // Must run before the tables: ll, for instance, has primary opcode 0x30, whose cell there is
    // unknown. All extra instructions share the kind Extra and are told apart by name or class.
    if (const uint8_t extra = classify_extra_instruction(word); extra != 0)
        return {static_cast<uint32_t>(K::Extra), kExtraInstructionNames[extra].data()};
    const Cell cell = decode_cell(word);
    return {static_cast<uint32_t>(cell.kind), cell.mnemonic};
}

// Splits out every operand field whatever the kind, so the fields overlap and only those the kind
// uses have meaning. 0x8FBF0010 gives lw with rs 29, rt 31 and imm16 16; its rd and sa are merely
// pieces of the immediate.
DecodedInstruction decode_allegrex(uint32_t word) {
    DecodedInstruction insn;
    insn.word = word;
    insn.rs = (word >> 21) & 31;
    insn.rt = (word >> 16) & 31;
    insn.rd = (word >> 11) & 31;
    insn.sa = (word >> 6) & 31;
    // No sign extension takes place here: an offset of -4 is passed on as the raw bits 0xFFFC.
    insn.imm16 = static_cast<uint16_t>(word & 0xFFFF);
    // The raw jump field counts instruction words: 0x0C000010 gives 0x10, which stands for byte
    // offset 0x40 within the jump region.
    insn.target26 = word & 0x03FFFFFF;
    // Going through decode_allegrex_kind keeps both entry points in agreement on kind and
    // mnemonic.
    const DecodedKind decoded = decode_allegrex_kind(word);
    insn.kind = decoded.kind;
    insn.mnemonic = decoded.mnemonic;
    return insn;
}

}  // namespace corvane
