// Writes the assembler source of a guest program made of seeded random
// integer sequences: straight-line work on the general registers, HI and LO
// and a memory buffer, forward branches of every condition (likely and
// linking forms included) with random delay slots, short counted loops, and
// multiplications by constants written as shifts and additions.
// After each sequence the program stores every working register, HI and LO,
// so the runs being compared must agree on each intermediate state.
//
//   xlat_random_gen SEED SEQUENCES OUTPUT.s

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Working registers: v0-v1, a0-a3, t0-t8, s0-s5. s6 points at the results,
// s7 at the memory buffer, t9 counts loops, k0 carries HI and LO out.
const unsigned kWork[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 24};
constexpr unsigned kWorkCount = sizeof kWork / sizeof kWork[0];
constexpr unsigned kResults = 22, kBuffer = 23, kCounter = 25, kScratch = 26;
constexpr unsigned kBufferBytes = 1024;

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
    uint32_t word() {
        static const uint32_t kEdges[] = {0, 1, 2, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 0xFFFF8000, 0x8000, 31, 32, 33};
        return below(3) == 0 ? kEdges[below(sizeof kEdges / sizeof kEdges[0])] : static_cast<uint32_t>(next());
    }
    unsigned work() { return kWork[below(kWorkCount)]; }
    unsigned source() { return below(8) == 0 ? 0 : work(); }

private:
    uint64_t state_;
};

uint32_t r_type(unsigned fn, unsigned rs, unsigned rt, unsigned rd, unsigned sa) {
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | fn;
}
uint32_t i_type(unsigned op, unsigned rs, unsigned rt, uint32_t imm) {
    return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
uint32_t special3(unsigned fn, unsigned rs, unsigned rt, unsigned rd, unsigned sa) {
    return (31u << 26) | r_type(fn, rs, rt, rd, sa);
}

class Generator {
public:
    explicit Generator(uint64_t seed) : random_(seed) {}

    // One instruction that does not transfer control and leaves s6, s7, t9, sp, gp and ra alone.
    uint32_t plain() {
        Random& r = random_;
        const unsigned d = r.work(), s = r.source(), t = r.source();
        switch (r.below(16)) {
        case 0: {
            static const unsigned kFn[] = {33, 35, 36, 37, 38, 39, 42, 43, 44, 45};  // addu .. min
            return r_type(kFn[r.below(10)], s, t, d, 0);
        }
        case 1: {
            static const unsigned kFn[] = {0, 2, 3};
            const unsigned fn = kFn[r.below(3)];
            return r_type(fn, fn == 2 && r.below(2) == 0 ? 1 : 0, t, d, r.below(32));  // sll, srl, rotr, sra
        }
        case 2: {
            static const unsigned kFn[] = {4, 6, 7};
            const unsigned fn = kFn[r.below(3)];
            return r_type(fn, s, t, d, fn == 6 && r.below(2) == 0 ? 1 : 0);  // sllv, srlv, rotrv, srav
        }
        case 3: return r_type(r.below(2) == 0 ? 10 : 11, s, t, d, 0);  // movz, movn
        case 4:
        case 5: {
            static const unsigned kOp[] = {8, 9, 10, 11, 12, 13, 14};  // addi .. xori
            return i_type(kOp[r.below(7)], s, d, r.word());
        }
        case 6: return i_type(15, 0, d, r.word());  // lui
        case 7: {
            static const unsigned kFn[] = {24, 25, 26, 27, 28, 29, 46, 47};  // mult .. msubu
            return r_type(kFn[r.below(8)], s, t, 0, 0);
        }
        case 8: {
            static const unsigned kFn[] = {16, 18, 17, 19};  // mfhi, mflo, mthi, mtlo
            const unsigned fn = kFn[r.below(4)];
            return fn == 16 || fn == 18 ? r_type(fn, 0, 0, d, 0) : r_type(fn, s, 0, 0, 0);
        }
        case 9: return r_type(r.below(2) == 0 ? 22 : 23, s, 0, d, 0);  // clz, clo
        case 10: {
            const unsigned pos = r.below(32), size = 1 + r.below(32 - pos);
            return r.below(2) == 0 ? special3(0, s, d, size - 1, pos) : special3(4, s, d, pos + size - 1, pos);
        }
        case 11: {
            static const unsigned kSel[] = {2, 3, 16, 20, 24};  // wsbh, wsbw, seb, bitrev, seh
            return special3(32, 0, t, d, kSel[r.below(5)]);
        }
        case 12:
        case 13: {
            static const unsigned kOp[] = {32, 33, 34, 35, 36, 37, 38};  // lb lh lwl lw lbu lhu lwr
            return i_type(kOp[r.below(7)], kBuffer, d, r.below(kBufferBytes - 4));
        }
        default: {
            static const unsigned kOp[] = {40, 41, 42, 43, 46};  // sb sh swl sw swr
            return i_type(kOp[r.below(5)], kBuffer, t, r.below(kBufferBytes - 4));
        }
        }
    }

    // A forward branch, its delay slot and the plain words it may skip.
    void branch_block(std::vector<uint32_t>& out) {
        Random& r = random_;
        const unsigned skip = r.below(5);
        const uint32_t offset = skip + 1;
        const unsigned s = r.source(), t = r.source();
        uint32_t word;
        switch (r.below(7)) {
        case 0: word = i_type(r.below(2) == 0 ? 4 : 20, s, t, offset); break;  // beq, beql
        case 1: word = i_type(r.below(2) == 0 ? 5 : 21, s, t, offset); break;  // bne, bnel
        case 2: word = i_type(6 + r.below(2) + 16 * r.below(2), s, 0, offset); break;  // blez, bgtz and likely
        case 3: word = i_type(1, s, r.below(4), offset); break;        // bltz, bgez, bltzl, bgezl
        case 4: word = i_type(1, s, 16 + r.below(4), offset); break;   // bltzal, bgezal, bltzall, bgezall
        case 5: word = i_type(4, 0, 0, offset); break;                 // b
        default: word = i_type(4, s, s, offset); break;                // beq rs, rs: always taken
        }
        out.push_back(word);
        out.push_back(plain());
        for (unsigned i = 0; i < skip; ++i) out.push_back(plain());
    }

    // A counted loop of one to five passes over plain words and forward branches.
    void loop_block(std::vector<uint32_t>& out) {
        Random& r = random_;
        out.push_back(i_type(9, 0, kCounter, 1 + r.below(5)));  // addiu t9, zero, n
        const size_t body = out.size();
        const unsigned items = 1 + r.below(6);
        for (unsigned i = 0; i < items; ++i) {
            if (r.below(4) == 0)
                branch_block(out);
            else
                out.push_back(plain());
        }
        out.push_back(i_type(9, kCounter, kCounter, 0xFFFF));  // addiu t9, t9, -1
        const int32_t back = static_cast<int32_t>(body) - static_cast<int32_t>(out.size() + 1);
        out.push_back(i_type(r.below(3) == 0 ? 21 : 5, kCounter, 0, static_cast<uint32_t>(back)));  // bne(l) t9, zero
        out.push_back(plain());
    }

    // A multiplication by a constant as a compiler writes one (shifts, additions and
    // subtractions on one register, at times through a temporary), now and then with a
    // forward branch landing inside it.
    void chain_block(std::vector<uint32_t>& out) {
        Random& r = random_;
        const unsigned d = r.work(), s = r.source(), t = r.work();
        std::vector<uint32_t> chain;
        const unsigned steps = 3 + r.below(6);
        for (unsigned i = 0; i < steps; ++i) {
            switch (r.below(5)) {
            case 0: chain.push_back(r_type(0, 0, d, d, r.below(32))); break;  // sll d, d, k
            case 1: chain.push_back(r_type(33, d, s, d, 0)); break;          // addu d, d, s
            case 2: chain.push_back(r_type(35, d, s, d, 0)); break;          // subu d, d, s
            case 3: chain.push_back(i_type(9, d, d, r.word())); break;       // addiu d, d, imm
            default:
                chain.push_back(r_type(0, 0, d, t, r.below(32)));                       // sll t, d, k
                chain.push_back(r_type(r.below(2) == 0 ? 33 : 35, d, t, d, 0));          // addu or subu d, d, t
                break;
            }
        }
        if (r.below(3) == 0) {
            const uint32_t into = 1 + r.below(static_cast<uint32_t>(chain.size() - 1));
            out.push_back(i_type(5, r.source(), r.source(), into + 1));  // bne to chain[into]
            out.push_back(plain());
        }
        out.insert(out.end(), chain.begin(), chain.end());
    }

    void sequence(std::vector<uint32_t>& out) {
        Random& r = random_;
        for (unsigned i = 0; i < 6; ++i) {
            const unsigned d = r.work();
            const uint32_t value = r.word();
            out.push_back(i_type(15, 0, d, value >> 16));      // lui
            out.push_back(i_type(13, d, d, value & 0xFFFF));  // ori
        }
        const unsigned items = 20 + r.below(30);
        for (unsigned i = 0; i < items; ++i) {
            const unsigned pick = r.below(11);
            if (pick < 7)
                out.push_back(plain());
            else if (pick < 9)
                branch_block(out);
            else if (pick < 10)
                loop_block(out);
            else
                chain_block(out);
        }
        for (unsigned i = 0; i < kWorkCount; ++i) out.push_back(i_type(43, kResults, kWork[i], 4 * i));
        out.push_back(r_type(16, 0, 0, kScratch, 0));  // mfhi k0
        out.push_back(i_type(43, kResults, kScratch, 4 * kWorkCount));
        out.push_back(r_type(18, 0, 0, kScratch, 0));  // mflo k0
        out.push_back(i_type(43, kResults, kScratch, 4 * kWorkCount + 4));
        out.push_back(i_type(9, kResults, kResults, 4 * kWorkCount + 8));
    }

private:
    Random random_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: xlat_random_gen SEED SEQUENCES OUTPUT.s\n", stderr);
        return 2;
    }
    const uint64_t seed = std::strtoull(argv[1], nullptr, 0);
    const unsigned sequences = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 0));
    if (sequences == 0 || sequences > 1000) {
        std::fputs("xlat_random_gen: SEQUENCES must be 1 to 1000\n", stderr);
        return 2;
    }

    Generator generator(seed);
    std::vector<uint32_t> words = {
        i_type(9, 29, 29, 0xFFF0),        // addiu sp, sp, -16
        i_type(43, 29, 31, 12),           // sw ra, 12(sp)
        i_type(15, 0, kResults, 0x0900),  // lui s6, 0x0900
        i_type(15, 0, kBuffer, 0x0910),   // lui s7, 0x0910
    };
    for (unsigned i = 0; i < sequences; ++i) generator.sequence(words);
    words.push_back(i_type(35, 29, 31, 12));  // lw ra, 12(sp)
    words.push_back(i_type(9, 29, 29, 16));   // addiu sp, sp, 16
    words.push_back(r_type(8, 31, 0, 0, 0));  // jr ra
    words.push_back(0);

    const std::filesystem::path path = argv[3];
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "# Generated by xlat_random_gen " << argv[1] << " " << sequences << ". Do not edit.\n"
            << "  .set noreorder\n  .set noat\n  .text\n  .globl main\n  .type main, @function\nmain:\n";
        char line[32];
        for (const uint32_t word : words) {
            std::snprintf(line, sizeof line, "  .word 0x%08X\n", word);
            out << line;
        }
        out << "  .size main, . - main\n";
        if (!out.flush()) {
            std::fprintf(stderr, "xlat_random_gen: cannot write %s\n", temporary.c_str());
            return 1;
        }
    }
    std::filesystem::rename(temporary, path);
    return 0;
}
