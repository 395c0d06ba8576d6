// Writes the assembler source of a guest program made of seeded random FPU
// and VFPU sequences. A table of edge values (quiet and signalling NaNs of
// both signs, infinities, -0, subnormals, the extremes and plain numbers)
// feeds the FPU and VFPU registers; each sequence then runs FPU arithmetic,
// conversions, comparisons and condition branches, and VFPU arithmetic under
// random prefixes, dot products, transforms, matrix products, comparisons,
// conditional moves, rotations and conversions. After each sequence the
// program stores every FPU and VFPU register and control word, so the runs
// being compared must agree bit for bit on each intermediate state.
//
//   xlat_vfpu_random_gen SEED SEQUENCES OUTPUT.s

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr unsigned kValues = 256;  // words in the value table
// s7 points at the value table, s6 at the results; t0 to t3 carry words.
constexpr unsigned kResults = 22, kTable = 23;

class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
    bool one_in(uint32_t n) { return below(n) == 0; }
    uint32_t value() {
        static const uint32_t kEdges[] = {
            0x7FC00000, 0xFFC00000, 0x7F800001, 0xFF800123, 0x7FBFFFFF, 0x7FC00ABC, 0x7F800000, 0xFF800000,
            0x00000000, 0x80000000, 0x00000001, 0x80000001, 0x007FFFFF, 0x00800000, 0x80400000, 0x3F800000,
            0xBF800000, 0x7F7FFFFF, 0xFF7FFFFF, 0x3F000000, 0x40490FDB, 0x4B000001, 0x3F800001, 0x7FFFFFFF,
            0x4F000000, 0xCF000000, 0x3FC00000, 0xBFC00000, 0x40000000, 0x3EAAAAAB, 0x00000003, 0x0000FFFF,
        };
        switch (below(4)) {
        case 0:
        case 1: return kEdges[below(sizeof kEdges / sizeof kEdges[0])];
        case 2: {  // a plain number of moderate size
            const uint32_t exponent = 112 + below(32);
            return (below(2) << 31) | (exponent << 23) | (static_cast<uint32_t>(next()) & 0x7FFFFF);
        }
        default: return static_cast<uint32_t>(next());
        }
    }

private:
    uint64_t state_;
};

uint32_t cop1(unsigned fmt, unsigned ft, unsigned fs, unsigned fd, unsigned fn) {
    return (0x11u << 26) | (fmt << 21) | (ft << 16) | (fs << 11) | (fd << 6) | fn;
}
uint32_t i_type(unsigned op, unsigned rs, unsigned rt, uint32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
uint32_t size_bits(unsigned n) {
    static const uint32_t kBits[] = {0, 0x0000, 0x0080, 0x8000, 0x8080};
    return kBits[n];
}
uint32_t vfpu(uint32_t base, unsigned n, unsigned vd, unsigned vs = 0, unsigned vt = 0) {
    return base | size_bits(n) | (vt << 16) | (vs << 8) | vd;
}

class Generator {
public:
    explicit Generator(uint64_t seed) : random_(seed) {}

    uint32_t table_value() { return random_.value(); }

    uint32_t fpu_op() {
        Random& r = random_;
        const unsigned d = r.below(32), s = r.below(32), t = r.below(32);
        switch (r.below(10)) {
        case 0:
        case 1:
        case 2: return cop1(16, t, s, d, r.below(4));  // add.s, sub.s, mul.s, div.s
        case 3: {
            static const unsigned kFn[] = {4, 5, 6, 7};  // sqrt.s, abs.s, mov.s, neg.s
            return cop1(16, 0, s, d, kFn[r.below(4)]);
        }
        case 4: {
            static const unsigned kFn[] = {12, 13, 14, 15, 36};  // round, trunc, ceil, floor, cvt.w.s
            return cop1(16, 0, s, d, kFn[r.below(5)]);
        }
        case 5: return cop1(20, 0, s, d, 32);  // cvt.s.w
        case 6:
        case 7: return cop1(16, t, s, 0, 48 + r.below(16));  // c.cond.s
        case 8: return cop1(4, 8 + r.below(4), s, 0, 0);     // mtc1 t0..t3
        default: return cop1(0, 8 + r.below(4), s, 0, 0);   // mfc1 t0..t3
        }
    }

    // A source or target prefix: often a plain swizzle, sometimes every field at random.
    uint32_t source_prefix() {
        Random& r = random_;
        if (r.one_in(2)) return static_cast<uint32_t>(r.next()) & 0xFFFFF;
        uint32_t p = static_cast<uint32_t>(r.next()) & 0xFF;
        if (r.one_in(2)) p |= (static_cast<uint32_t>(r.next()) & 0xF) << 8;
        if (r.one_in(3)) p |= (static_cast<uint32_t>(r.next()) & 0xF) << 12;
        if (r.one_in(2)) p |= (static_cast<uint32_t>(r.next()) & 0xF) << 16;
        return p;
    }
    uint32_t destination_prefix() {
        Random& r = random_;
        uint32_t p = static_cast<uint32_t>(r.next()) & 0xFF;
        if (r.one_in(3)) p |= (static_cast<uint32_t>(r.next()) & 0xF) << 8;
        return p;
    }

    uint32_t vfpu_op() {
        Random& r = random_;
        const unsigned n = 1 + r.below(4), m = 2 + r.below(3);
        const unsigned d = r.below(128), s = r.below(128), t = r.below(128);
        switch (r.below(22)) {
        case 0:
        case 1: {
            static const uint32_t kBase[] = {0x60000000, 0x60800000, 0x63800000, 0x64000000, 0x6D000000,
                                             0x6D800000, 0x6E800000, 0x6F000000, 0x6F800000};
            return vfpu(kBase[r.below(9)], n, d, s, t);  // vadd .. vslt
        }
        case 2:
        case 3: {
            static const unsigned kOp[] = {0, 1, 2, 4, 5, 16, 17, 18, 19, 20, 21, 22, 23, 24, 26, 28};
            return vfpu(0xD0000000 | (kOp[r.below(16)] << 16), n, d, s);  // vmov .. vrexp2
        }
        case 4: return vfpu(0xD0000000, n, d, s);  // vmov, the most frequent
        case 5: {
            static const uint32_t kBase[] = {0x64800000, 0x65000000, 0x66000000};  // vdot, vscl, vhdp
            return vfpu(kBase[r.below(3)], n, d, s, t);
        }
        case 6: {  // vtfm2/3/4 and vhtfm2/3/4
            static const uint32_t kBase[] = {0xF0800000, 0xF1000000, 0xF1800000};
            const unsigned side = 2 + r.below(3);
            return vfpu(kBase[side - 2], r.one_in(2) ? side : side - 1, d, s, t);
        }
        case 7: return vfpu(0xF0000000, m, d, s, t);  // vmmul
        case 8: return r.one_in(2) ? vfpu(0xF2000000, m, d, s, t) : vfpu(0xF3800000, m, d, s);  // vmscl, vmmov
        case 9: {
            static const uint32_t kBase[] = {0xF3830000, 0xF3860000, 0xF3870000};  // vmidt, vmzero, vmone
            return vfpu(kBase[r.below(3)], m, d);
        }
        case 10: return vfpu(0xF2800000, r.one_in(2) ? 3 : 4, d, s, t);                 // vcrsp.t, vqmul.q
        case 11: return vfpu(0x66800000, 3, d, s, t);                                   // vcrs.t
        case 12: return vfpu(0x6C000000 | r.below(16), n, 0, s, t);                     // vcmp
        case 13: return vfpu(0xD2A00000 | (r.below(2) << 19) | (r.below(8) << 16), n, d, s);  // vcmovt, vcmovf
        case 14: return vfpu(0xF3A00000 | (r.below(32) << 16), 2 + r.below(3), d, s);   // vrot
        case 15: {
            static const uint32_t kBase[] = {0xD0440000, 0xD0460000, 0xD0470000, 0xD04A0000};  // vocp vfad vavg vsgn
            return vfpu(kBase[r.below(4)], n, d, s);
        }
        case 16: {
            static const uint32_t kBase[] = {0xD0060000, 0xD0070000, 0xD0030000};  // vzero, vone, vidt
            return vfpu(kBase[r.below(3)], n, d);
        }
        case 17: return vfpu(0xD0600000 | (r.below(32) << 16), n, d);  // vcst
        case 18: return r.one_in(2) ? 0xDF000000 | (static_cast<uint32_t>(r.next()) & 0xFFFF) | (t << 16)  // viim.s
                                    : 0xDF800000 | (static_cast<uint32_t>(r.next()) & 0xFFFF) | (t << 16); // vfim.s
        case 19: {
            static const uint32_t kBase[] = {0xD2000000, 0xD2200000, 0xD2400000, 0xD2600000, 0xD2800000};  // vf2in .. vi2f
            return vfpu(kBase[r.below(5)] | (r.below(32) << 16), n, d, s);
        }
        case 20: {
            static const uint32_t kBase[] = {0xD0320000, 0xD0330000, 0xD0380000, 0xD03B0000,
                                             0xD03C0000, 0xD03F0000, 0xD05B0000, 0xD0210000};
            const uint32_t base = kBase[r.below(8)];  // vf2h vh2f vuc2i vs2i vi2uc vi2s vt5650 vrndi
            return vfpu(base, n, d, base == 0xD0210000 ? 0 : s);
        }
        default:
            // vbfy1 takes pairs and quads, vsocp singles and pairs; other sizes are refused.
            return r.one_in(2) ? vfpu(0xD0420000, r.one_in(2) ? 2 : 4, d, s) : vfpu(0xD0450000, 1 + r.below(2), d, s);
        }
    }

    // One item: a plain FPU or VFPU word, a prefixed VFPU word, or a forward
    // condition branch with its delay slot and the words it may skip.
    void item(std::vector<uint32_t>& out) {
        Random& r = random_;
        const unsigned pick = r.below(12);
        if (pick < 4) {
            out.push_back(fpu_op());
        } else if (pick < 8) {
            out.push_back(vfpu_op());
        } else if (pick < 10) {
            // Any non-empty set of the three prefixes; often before vmov, whose
            // identity case translated code handles inline.
            const unsigned which = 1 + r.below(7);
            if (which & 1) out.push_back(0xDC000000 | source_prefix());
            if (which & 2) out.push_back(0xDD000000 | source_prefix());
            if (which & 4) out.push_back(0xDE000000 | destination_prefix());
            out.push_back(r.one_in(3) ? vfpu(0xD0000000, 1 + r.below(4), r.below(128), r.below(128)) : vfpu_op());
        } else {
            const unsigned skip = r.below(4);
            const uint32_t offset = skip + 1;
            if (r.one_in(2))
                out.push_back(i_type(0x11, 8, r.below(4), offset));  // bc1f, bc1t, bc1fl, bc1tl
            else
                out.push_back(0x49000000 | (r.below(6) << 18) | (r.below(4) << 16) | offset);  // bvf .. bvtl
            out.push_back(r.one_in(2) ? fpu_op() : vfpu_op());
            for (unsigned i = 0; i < skip; ++i) out.push_back(r.one_in(2) ? fpu_op() : vfpu_op());
        }
    }

    void sequence(std::vector<uint32_t>& out) {
        Random& r = random_;
        // Fresh operands: FPU registers, VFPU quads and the carrier registers from the table.
        for (unsigned i = 0; i < 8; ++i) out.push_back(i_type(49, kTable, r.below(32), 4 * r.below(kValues)));  // lwc1
        for (unsigned i = 0; i < 8; ++i) {
            const unsigned vt = r.below(32) | (r.below(2) << 5);
            out.push_back(0xD8000000 | (kTable << 21) | ((vt & 0x1F) << 16) | ((16 * r.below(kValues / 4)) & 0xFFFC) |
                          ((vt >> 5) & 1));  // lv.q
        }
        for (unsigned i = 0; i < 4; ++i) out.push_back(i_type(35, kTable, 8 + i, 4 * r.below(kValues)));  // lw t0..t3
        if (r.one_in(2)) out.push_back(0x48E00000 | ((8 + r.below(4)) << 16) | r.below(128));  // mtv
        const unsigned items = 20 + r.below(30);
        for (unsigned i = 0; i < items; ++i) item(out);
        // Everything out: the 128 VFPU registers by columns, f0..f31, fcr31, the prefixes and CC.
        unsigned k = 0;
        for (unsigned q = 0; q < 32; ++q) {
            out.push_back(0xF8000000 | (kResults << 21) | (q << 16) | ((4 * k) & 0xFFFC));  // sv.q
            k += 4;
        }
        for (unsigned f = 0; f < 32; ++f) out.push_back(i_type(57, kResults, f, 4 * k++));  // swc1
        out.push_back(cop1(2, 8, 31, 0, 0));                                               // cfc1 t0, fcr31
        out.push_back(i_type(43, kResults, 8, 4 * k++));
        for (unsigned c = 128; c < 132; ++c) {
            out.push_back(0x48600000 | (8u << 16) | c);  // mfv t0, control word
            out.push_back(i_type(43, kResults, 8, 4 * k++));
        }
        k = (k + 3) & ~3u;  // the next sequence's quads stay 16-byte aligned
        out.push_back(i_type(9, kResults, kResults, 4 * k));  // addiu s6, s6, the words stored
    }

private:
    Random random_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: xlat_vfpu_random_gen SEED SEQUENCES OUTPUT.s\n", stderr);
        return 2;
    }
    const uint64_t seed = std::strtoull(argv[1], nullptr, 0);
    const unsigned sequences = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 0));
    if (sequences == 0 || sequences > 1000) {
        std::fputs("xlat_vfpu_random_gen: SEQUENCES must be 1 to 1000\n", stderr);
        return 2;
    }

    Generator generator(seed);
    std::vector<uint32_t> table;
    for (unsigned i = 0; i < kValues; ++i) table.push_back(generator.table_value());
    std::vector<uint32_t> words = {
        i_type(15, 0, kResults, 0x0900),  // lui s6, 0x0900
        0xDC0000E4, 0xDD0000E4, 0xDE000000,  // identity prefixes
    };
    for (unsigned i = 0; i < sequences; ++i) generator.sequence(words);
    words.push_back((31u << 21) | 8);       // jr ra
    words.push_back(i_type(9, 0, 2, 0));    // addiu v0, zero, 0

    const std::filesystem::path path = argv[3];
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "# Generated by xlat_vfpu_random_gen " << argv[1] << " " << sequences << ". Do not edit.\n"
            << "  .set noreorder\n  .set noat\n  .section .rodata\n  .balign 16\nvalues:\n";
        char line[32];
        for (const uint32_t word : table) {
            std::snprintf(line, sizeof line, "  .word 0x%08X\n", word);
            out << line;
        }
        out << "  .text\n  .globl main\n  .type main, @function\nmain:\n  la $23, values\n";
        for (const uint32_t word : words) {
            std::snprintf(line, sizeof line, "  .word 0x%08X\n", word);
            out << line;
        }
        out << "  .size main, . - main\n";
        if (!out.flush()) {
            std::fprintf(stderr, "xlat_vfpu_random_gen: cannot write %s\n", temporary.c_str());
            return 1;
        }
    }
    std::filesystem::rename(temporary, path);
    return 0;
}
