/*
 * Turns a fixed-address MIPS executable that kept its relocations into a relocatable PSP module.
 * Converter::run works in a fixed order: parse fills the segment and section tables, the segments'
 * file bytes are copied into images_, convert_section rewrites the relocated words there and
 * records their new relocations, and write lays out the module from all of it. Original words are
 * read from the input while changed ones go to images_, so the order of rewriting does not affect
 * the results. Malformed input ends in a corvane::Error and no module is returned.
 */
#include "tools/mkprx/prx_convert.h"

#include "runtime/error.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace mkprx {
namespace {

using corvane::Error;
using corvane::hex32;

constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtStrtab = 3;
constexpr uint32_t kShtRel = 9;
constexpr uint32_t kShtNobits = 8;
// Section type of the relocations written out; those read in have type kShtRel.
constexpr uint32_t kShtPspRel = 0x700000A0;
constexpr uint32_t kShfAlloc = 2;
constexpr uint16_t kShnUndef = 0;
// Section numbers from here up are reserved markers, such as the one for absolute symbols, and are
// no index into the section table.
constexpr uint16_t kShnLoreserve = 0xFF00;

// MIPS relocation types as they stand in the low byte of an entry's info word. Four of them are
// converted (32, 26, HI16, LO16), the others listed are dropped, and any type not listed is an
// error.
enum : uint32_t {
    kRelNone = 0,
    kRel32 = 2,
    kRel26 = 4,
    kRelHi16 = 5,
    kRelLo16 = 6,
    kRelGprel16 = 7,
    kRelPc16 = 10,
    kRelGprel32 = 12,
    kRelJalr = 37,
};

// A loadable program header without its type and physical address. parse ensures that filesz is no
// larger than memsz; the bytes between them have no copy in the file.
struct Segment {
    uint32_t offset, vaddr, filesz, memsz, flags, align;
};

// A section header in field order, with name filled in from the name table once all headers are
// read.
struct Section {
    std::string name;
    uint32_t name_offset, type, flags, addr, offset, size, link, info, addralign, entsize;
};

// Bounds-checked little-endian reads from the input. It keeps references, so the bytes and the
// name must outlive it.
class Reader {
public:
    Reader(const std::vector<uint8_t>& bytes, const std::string& name) : bytes_(bytes), name_(name) {}

    void need(uint64_t offset, uint64_t length) const {
        // Testing the offset first keeps the subtraction from going below zero, and no sum is
        // formed that could overflow.
        if (offset > bytes_.size() || bytes_.size() - offset < length)
            throw Error("Truncated ELF structure in " + name_ + ".");
    }
    uint32_t u32(uint64_t offset) const {
        need(offset, 4);
        return uint32_t(bytes_[offset]) | uint32_t(bytes_[offset + 1]) << 8 | uint32_t(bytes_[offset + 2]) << 16 |
               uint32_t(bytes_[offset + 3]) << 24;
    }
    uint16_t u16(uint64_t offset) const {
        need(offset, 2);
        return uint16_t(bytes_[offset] | bytes_[offset + 1] << 8);
    }
    const std::string& name() const { return name_; }

private:
    const std::vector<uint8_t>& bytes_;
    const std::string& name_;
};

// Like put16 and get32 it checks no bounds: the caller has to size the buffer or check the range
// first.
void put32(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[offset + i] = uint8_t(value >> (8 * i));
}
void put16(std::vector<uint8_t>& out, size_t offset, uint16_t value) {
    out[offset] = uint8_t(value);
    out[offset + 1] = uint8_t(value >> 8);
}
uint32_t get32(const std::vector<uint8_t>& in, size_t offset) {
    return uint32_t(in[offset]) | uint32_t(in[offset + 1]) << 8 | uint32_t(in[offset + 2]) << 16 |
           uint32_t(in[offset + 3]) << 24;
}
// 0x1234 stays as it is, 0x9000 becomes 0xFFFF9000.
uint32_t sign_extend16(uint32_t value) { return uint32_t(int32_t(int16_t(uint16_t(value)))); }
// Works for any alignment but zero, not just powers of two: 84 aligned to 16 gives 96.
size_t align_up(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// One relocation that survives conversion. Both segment fields are indexes into segments_, which
// are also the module's segment numbers because write keeps their order.
struct PspRelocation {
    uint32_t site;       // link address of the relocated word
    uint32_t kind;
    // Segment that holds the word itself; the site is written relative to its start.
    uint32_t offset_segment;
    // Segment the word's value points into, whose start is subtracted from the value. It differs
    // from offset_segment when, say, code in one segment refers to data in another.
    uint32_t value_segment;
};

// Serves a single run, since its tables, counters and set of sites only grow.
class Converter {
public:
    Converter(const std::vector<uint8_t>& elf, const std::string& name) : in_(elf), read_(elf, name) {}

    std::vector<uint8_t> run(ConversionReport* report) {
        parse();
        // Addresses in the module's headers are written less this lowest segment address, so the
        // lowest segment starts at 0.
        base_ = segments_.front().vaddr;
        for (const Segment& s : segments_)
            base_ = std::min(base_, s.vaddr);
        images_.resize(segments_.size());
        for (size_t i = 0; i < segments_.size(); ++i) {
            // The range check has to come before the iterators are formed from the same numbers.
            read_.need(segments_[i].offset, segments_[i].filesz);
            images_[i].assign(in_.begin() + segments_[i].offset,
                              in_.begin() + segments_[i].offset + segments_[i].filesz);
        }
        for (size_t i = 0; i < sections_.size(); ++i) {
            const Section& s = sections_[i];
            // info names the section that the relocations patch. Sections that are not loaded,
            // such as debug data, are passed over, and the loaded_section test also ensures that
            // write will have an output index for the patched section.
            if (s.type == kShtRel && s.info < sections_.size() && (sections_[s.info].flags & kShfAlloc) &&
                loaded_section(sections_[s.info]))
                convert_section(s);
        }
        std::vector<uint8_t> out = write();
        // The report is optional, and is filled in only after write has succeeded.
        if (report) {
            report->base = base_;
            report->dropped = dropped_;
            report->relocations = 0;
            for (const auto& group : output_relocations_)
                report->relocations += uint32_t(group.second.size());
        }
        return out;
    }

private:
    void parse() {
        // 52 bytes is the ELF32 header, so the byte tests below stay inside the input.
        read_.need(0, 52);
        if (std::memcmp(in_.data(), "\x7F" "ELF", 4) != 0)
            throw Error("Not an ELF file: " + read_.name() + ".");
        if (in_[4] != 1 || in_[5] != 1)
            throw Error("The executable " + read_.name() + " is not ELF32 little-endian.");
        if (read_.u16(18) != 8)
            throw Error("The executable " + read_.name() + " is not a MIPS executable.");
        if (read_.u16(16) != 2)
            throw Error("The executable " + read_.name() + " is not a fixed-address executable (ELF type 2).");
        entry_ = read_.u32(24);
        flags_ = read_.u32(36);
        const uint32_t phoff = read_.u32(28), shoff = read_.u32(32);
        const uint16_t phentsize = read_.u16(42), phnum = read_.u16(44);
        const uint16_t shentsize = read_.u16(46), shnum = read_.u16(48), shstrndx = read_.u16(50);
        // Entries may be longer than the 32 or 40 bytes used here; the loops step by the size the
        // file states.
        if (phnum && phentsize < 32)
            throw Error("Invalid program header size in " + read_.name() + ".");
        if (shnum && shentsize < 40)
            throw Error("Invalid section header size in " + read_.name() + ".");
        for (uint32_t i = 0; i < phnum; ++i) {
            // 64-bit arithmetic, so a large table offset cannot wrap round and pass the range
            // check.
            const uint64_t p = phoff + uint64_t(i) * phentsize;
            if (read_.u32(p) != kPtLoad)
                continue;  // only loadable segments make it into the module
            // Skips the physical address at p + 12, which write sets anew.
            Segment s{read_.u32(p + 4), read_.u32(p + 8), read_.u32(p + 16),
                      read_.u32(p + 20), read_.u32(p + 24), read_.u32(p + 28)};
            if (s.memsz < s.filesz)
                throw Error("A loadable segment of " + read_.name() + " is smaller in memory than in the file.");
            segments_.push_back(s);
        }
        if (segments_.empty())
            throw Error("The executable " + read_.name() + " has no loadable segment.");
        // A module relocation keeps each segment number in one byte.
        if (segments_.size() > 255)
            throw Error("The executable " + read_.name() + " has more than 255 loadable segments.");
        for (uint32_t i = 0; i < shnum; ++i) {
            const uint64_t p = shoff + uint64_t(i) * shentsize;
            Section s{{},
                      read_.u32(p),
                      read_.u32(p + 4),
                      read_.u32(p + 8),
                      read_.u32(p + 12),
                      read_.u32(p + 16),
                      read_.u32(p + 20),
                      read_.u32(p + 24),
                      read_.u32(p + 28),
                      read_.u32(p + 32),
                      read_.u32(p + 36)};
            // A NOBITS section has a size but no bytes in the file, so its range is not held
            // against the file's length.
            if (s.type != kShtNobits)
                read_.need(s.offset, s.size);
            sections_.push_back(s);
        }
        // With an index outside the table the names stay empty, and the module information cannot
        // then be found by name.
        if (shstrndx < sections_.size()) {
            const Section& names = sections_[shstrndx];
            for (Section& s : sections_) {
                if (s.name_offset >= names.size)
                    continue;
                const char* begin = reinterpret_cast<const char*>(in_.data()) + names.offset + s.name_offset;
                // strnlen stops at the table's end, so a name without a terminator cannot run on
                // into other data.
                const size_t limit = names.size - s.name_offset;
                s.name.assign(begin, strnlen(begin, limit));
            }
        }
    }

    // Index of the segment whose memory image holds [address, address + size);
    // an address at a segment's end counts as inside it (empty sections, _end).
    // A segment that begins at the address wins over one that merely holds it,
    // and that over one that ends there.
    int segment_holding(uint32_t address, uint32_t size, bool file_backed) const {
        // Pass 0 wants the exact start, pass 1 asks for at least one byte and so refuses an end
        // address, pass 2 accepts it. With segments at 0x1000-0x2000 and 0x2000-0x3000, the empty
        // range at 0x2000 belongs to the second; without that second segment it falls to the
        // first.
        for (int pass = 0; pass < 3; ++pass) {
            for (size_t i = 0; i < segments_.size(); ++i) {
                const Segment& s = segments_[i];
                // file_backed leaves out the zero-filled tail, which has no bytes in images_ to
                // patch. The 64-bit sums do not wrap near the top of the address space.
                const uint64_t limit = uint64_t(s.vaddr) + (file_backed ? s.filesz : s.memsz);
                const uint64_t end = uint64_t(address) + (pass == 1 ? std::max<uint32_t>(size, 1) : size);
                if (address >= s.vaddr && end <= limit && (pass != 0 || address == s.vaddr))
                    return int(i);
            }
        }
        return -1;
    }

    bool loaded_section(const Section& s) const {
        return segment_holding(s.addr, s.size, s.type != kShtNobits) >= 0;
    }

    void convert_section(const Section& rel) {
        // Each entry is two words, the site and the info word.
        if (rel.size % 8 != 0)
            throw Error("Malformed relocation section " + rel.name + " in " + read_.name() + ".");
        if (rel.link >= sections_.size() || sections_[rel.link].type != kShtSymtab)
            throw Error("Relocation section " + rel.name + " in " + read_.name() + " has no symbol table.");
        const Section& symtab = sections_[rel.link];
        const uint32_t count = rel.size / 8;

        struct Entry {
            uint32_t site, type, sym;
        };
        // All entries are read before any is converted, because a HI16 has to look ahead for its
        // LO16.
        std::vector<Entry> entries(count);
        for (uint32_t i = 0; i < count; ++i) {
            // The low byte is the type and the upper 24 bits the symbol: 0x00000305 is type 5 on
            // symbol 3.
            const uint32_t info = read_.u32(uint64_t(rel.offset) + 8 * i + 4);
            entries[i] = {read_.u32(uint64_t(rel.offset) + 8 * i), info & 0xFF, info >> 8};
        }

        std::vector<PspRelocation> converted;
        // Stays -1 for a dropped entry, and that keeps it out of the pairing below.
        std::vector<int> index_of(count, -1);  // converted position of each input entry
        std::map<int, std::vector<int>> hi_before_lo;  // LO16 position -> HI16 positions paired with it
        std::set<int> paired_hi;

        for (uint32_t i = 0; i < count; ++i) {
            const Entry& e = entries[i];
            if (e.type == kRelNone || e.type == kRelPc16 || e.type == kRelGprel16 || e.type == kRelGprel32 ||
                e.type == kRelJalr) {
                ++dropped_;  // position-independent within the image
                continue;
            }
            if (e.type != kRel32 && e.type != kRel26 && e.type != kRelHi16 && e.type != kRelLo16)
                throw Error("Unsupported relocation type " + std::to_string(e.type) + " at " + hex32(e.site) +
                            " in " + read_.name() + ".");
            // A symbol takes 16 bytes, with its section number at byte 14. The size test keeps the
            // read inside this symbol table, not merely inside the file.
            const uint64_t sym_at = uint64_t(symtab.offset) + uint64_t(e.sym) * 16;
            if (uint64_t(e.sym) * 16 + 16 > symtab.size)
                throw Error("Relocation at " + hex32(e.site) + " in " + read_.name() + " names a missing symbol.");
            const uint16_t shndx = read_.u16(sym_at + 14);
            if (shndx == kShnUndef || shndx >= kShnLoreserve) {
                ++dropped_;  // absolute or undefined (weak zero): does not move with the image
                continue;
            }
            if (shndx >= sections_.size())
                throw Error("Relocation at " + hex32(e.site) + " in " + read_.name() + " names a bad section.");
            // Looks up the start of the symbol's section, not the symbol's own value, which may
            // lie at or past the section's end and so seem to belong to the next segment. Memory
            // size counts here, so symbols in zero-filled sections are found.
            const int value_segment = segment_holding(sections_[shndx].addr, 0, false);
            if (value_segment < 0)
                throw Error("Relocation at " + hex32(e.site) + " in " + read_.name() +
                            " refers to a section outside every loadable segment.");
            // The four bytes must exist in the file, since they are read and rewritten.
            const int offset_segment = segment_holding(e.site, 4, true);
            if (offset_segment < 0)
                throw Error("Relocation at " + hex32(e.site) + " in " + read_.name() +
                            " lies outside the loadable segments.");
            // Data words may be unaligned, instructions may not.
            if (e.type != kRel32 && e.site % 4 != 0)
                throw Error("Relocated instruction at " + hex32(e.site) + " in " + read_.name() + " is unaligned.");
            // The set covers all relocation sections. Each rewrite starts from the original word,
            // so a second one at the same site would replace the first instead of adding to it.
            if (!sites_.insert(e.site).second)
                throw Error("Two relocations apply to the word at " + hex32(e.site) + " in " + read_.name() + ".");

            // Taken before push_back, when the size is still the index that the new element gets.
            index_of[i] = int(converted.size());
            converted.push_back({e.site, e.type, uint32_t(offset_segment), uint32_t(value_segment)});
        }

        // Pair each HI16 with the next LO16 of the same symbol, as the linker did.
        for (uint32_t i = 0; i < count; ++i) {
            if (index_of[i] < 0 || entries[i].type != kRelHi16)
                continue;
            int partner = -1;
            // Searches forward only and takes the nearest live LO16 of the symbol. Several HI16
            // entries may end up with the same partner.
            for (uint32_t j = i + 1; j < count && partner < 0; ++j) {
                if (index_of[j] >= 0 && entries[j].type == kRelLo16 && entries[j].sym == entries[i].sym)
                    partner = index_of[j];
            }
            const PspRelocation& hi = converted[index_of[i]];
            if (partner < 0)
                throw Error("HI16 relocation at " + hex32(hi.site) + " in " + read_.name() +
                            " has no matching LO16 relocation.");
            if (converted[partner].offset_segment != hi.offset_segment)
                throw Error("HI16 relocation at " + hex32(hi.site) + " in " + read_.name() +
                            " and its LO16 partner lie in different segments.");
            // The high half depends on the partner's low half. rebase_hi16 reads both from the
            // input, so it does not matter that the LO16 word is rewritten later.
            rebase_hi16(hi, converted[partner]);
            hi_before_lo[partner].push_back(index_of[i]);
            paired_hi.insert(index_of[i]);
        }
        // The HI16 words were rewritten during pairing.
        for (size_t k = 0; k < converted.size(); ++k) {
            if (converted[k].kind != kRelHi16)
                rebase(converted[k]);
        }

        // A loader pairs a HI16 with the first later LO16 of the same segments,
        // so each HI16 goes right before its own partner.
        std::vector<PspRelocation>& out = output_relocations_[&rel - sections_.data()];
        // Entries HI a, HI b, LO a, LO b come out as HI a, LO a, HI b, LO b. The HI16 entries are
        // skipped at their old places and written when their partner's turn comes; those sharing a
        // partner all go before it, in input order.
        for (size_t k = 0; k < converted.size(); ++k) {
            if (paired_hi.count(int(k)))
                continue;
            auto group = hi_before_lo.find(int(k));
            if (group != hi_before_lo.end()) {
                for (int h : group->second)
                    out.push_back(converted[h]);
            }
            out.push_back(converted[k]);
        }
    }

    // Reads the input and not images_, so the word is the linker's even after a rewrite. The site
    // was found in the file-backed part of its segment, which run has range-checked, so get32
    // stays in bounds.
    uint32_t original_word(const PspRelocation& r) const {
        const Segment& s = segments_[r.offset_segment];
        return get32(in_, s.offset + (r.site - s.vaddr));
    }
    void store_word(const PspRelocation& r, uint32_t value) {
        put32(images_[r.offset_segment], r.site - segments_[r.offset_segment].vaddr, value);
    }

    // The stored value becomes relative to the value segment's start, which the
    // loader adds back at its run-time address.
    void rebase(const PspRelocation& r) {
        const uint32_t w = original_word(r);
        const uint32_t c = segments_[r.value_segment].vaddr;
        switch (r.kind) {
        case kRel32:
            // A word 0x08804120 that points into a segment at 0x08804000 becomes 0x120.
            store_word(r, w - c);
            break;
        case kRel26: {
            // A jump holds 26 bits of a word address and takes its top four bits from the address
            // of the next instruction. At site 0x08804000, the word 0x0E201050 means target
            // 0x08804140; less a segment start of 0x08804000 that is 0x140, stored as 0x0C000050.
            const uint32_t target = ((r.site + 4) & 0xF0000000) | ((w & 0x03FFFFFF) << 2);
            // The jump field counts words, so an offset from an unaligned start could not be
            // stored.
            if (c % 4 != 0)
                throw Error("Segment at " + hex32(c) + " in " + read_.name() + " is not word-aligned.");
            store_word(r, (w & 0xFC000000) | (((target - c) >> 2) & 0x03FFFFFF));
            break;
        }
        case kRelLo16:
            // Only the low 16 bits of the difference are kept. Any borrow belongs to the upper
            // half, which rebase_hi16 works out from the full address.
            store_word(r, (w & 0xFFFF0000) | ((w - c) & 0xFFFF));
            break;
        default:
            break;
        }
    }

    void rebase_hi16(const PspRelocation& hi, const PspRelocation& lo) {
        const uint32_t w = original_word(hi);
        // The low half is added as a signed number when the program runs, so the linker may have
        // rounded the high half up: 0x0881 with 0xD000 means 0x08810000 - 0x3000 = 0x0880D000.
        const uint32_t full = (w << 16) + sign_extend16(original_word(lo));
        const uint32_t x = full - segments_[hi.value_segment].vaddr;
        // Rounds up the same way. With the segment at 0x08804000, x is 0x9000, whose low half
        // counts as -0x7000, so the high half has to be 1: 0x10000 - 0x7000 = 0x9000.
        store_word(hi, (w & 0xFFFF0000) | (((x - sign_extend16(x)) >> 16) & 0xFFFF));
    }

    std::vector<uint8_t> write() {
        // Layout: header, program headers, segment images, relocation sections,
        // section names, section headers.
        std::vector<uint8_t> out(52 + 32 * segments_.size(), 0);
        std::vector<uint32_t> image_offset(segments_.size());
        for (size_t i = 0; i < segments_.size(); ++i) {
            // Honours the segment's own alignment but goes no lower than 16, which also covers a
            // stated alignment of 0.
            const size_t alignment = std::max<uint32_t>(16, segments_[i].align ? segments_[i].align : 16);
            out.resize(align_up(out.size(), alignment), 0);
            image_offset[i] = uint32_t(out.size());
            out.insert(out.end(), images_[i].begin(), images_[i].end());
        }

        struct OutSection {
            std::string name;
            uint32_t type, flags, addr, offset, size, link, info, addralign, entsize;
        };
        // Starts with the all-zero entry that ELF requires as section 0.
        std::vector<OutSection> sections{{}};
        // Needed because sections that are not loaded are left out, which shifts the numbers of
        // those after them.
        std::map<size_t, uint32_t> output_index;  // input section -> output section
        uint32_t module_info_offset = 0;
        bool have_module_info = false;
        for (size_t i = 0; i < sections_.size(); ++i) {
            const Section& s = sections_[i];
            if (!(s.flags & kShfAlloc))
                continue;
            const int seg = segment_holding(s.addr, s.type == kShtNobits ? 0 : s.size, s.type != kShtNobits);
            if (seg < 0)
                continue;
            // Keeps the section's distance from its segment's start, now counted from where the
            // image was placed in the output.
            const uint32_t offset = image_offset[seg] + (s.addr - segments_[seg].vaddr);
            output_index[i] = uint32_t(sections.size());
            sections.push_back({s.name, s.type, s.flags, s.addr - base_, offset, s.size, 0, 0, s.addralign,
                                s.entsize});
            // The first section that matches by name and is large enough is used; its file offset
            // goes into the first program header below.
            if (!have_module_info && (s.name == ".rodata.sceModuleInfo" || s.name == ".sceModuleInfo") &&
                s.size >= 52) {
                have_module_info = true;
                module_info_offset = offset;
            }
        }
        // The map is sorted by input section index, so the relocation sections keep their input
        // order.
        for (const auto& [rel_index, relocations] : output_relocations_) {
            const Section& rel = sections_[rel_index];
            out.resize(align_up(out.size(), 4), 0);
            const uint32_t offset = uint32_t(out.size());
            for (const PspRelocation& r : relocations) {
                const size_t at = out.size();
                out.resize(at + 8);
                // The site is written relative to its own segment, matching the segment number in
                // the next word.
                put32(out, at, r.site - segments_[r.offset_segment].vaddr);
                // Type in the low byte, then the site's segment, then the value's: a jump in
                // segment 0 to code in segment 1 gives 0x00010004.
                put32(out, at + 4, r.kind | r.offset_segment << 8 | r.value_segment << 16);
            }
            // info has to be the patched section's number in the output. The lookup finds it
            // because run converts relocations for loaded sections only.
            sections.push_back({rel.name, kShtPspRel, 0, 0, offset, uint32_t(relocations.size() * 8), 0,
                                output_index.at(rel.info), 4, 8});
        }

        std::string names(1, '\0');
        std::vector<uint32_t> name_offsets;
        // Added before the names are gathered, so the table holds its own name too. Offset and
        // size follow once the table is complete.
        sections.push_back({".shstrtab", kShtStrtab, 0, 0, 0, 0, 0, 0, 1, 0});
        for (const OutSection& s : sections) {
            // Offset 0 is the table's leading zero byte, an empty name.
            if (s.name.empty()) {
                name_offsets.push_back(0);
                continue;
            }
            name_offsets.push_back(uint32_t(names.size()));
            names += s.name;
            names += '\0';
        }
        sections.back().offset = uint32_t(out.size());
        sections.back().size = uint32_t(names.size());
        out.insert(out.end(), names.begin(), names.end());

        out.resize(align_up(out.size(), 4), 0);
        const uint32_t shoff = uint32_t(out.size());
        out.resize(out.size() + 40 * sections.size(), 0);
        for (size_t i = 0; i < sections.size(); ++i) {
            const OutSection& s = sections[i];
            const size_t p = shoff + 40 * i;
            const uint32_t fields[10] = {name_offsets[i], s.type, s.flags, s.addr, s.offset,
                                         s.size, s.link, s.info, s.addralign, s.entsize};
            for (int f = 0; f < 10; ++f)
                put32(out, p + 4 * f, fields[f]);
        }

        // The header comes last because the section table's offset and the section count are known
        // only now; its 52 bytes were set aside at the start.
        std::memcpy(out.data(), "\x7F" "ELF", 4);
        out[4] = 1;  // 32-bit
        out[5] = 1;  // little-endian
        out[6] = 1;  // ELF version
        // File type 0xFFA0 replaces the input's type 2, which would mark a fixed-address
        // executable.
        put16(out, 16, 0xFFA0);
        put16(out, 18, 8);
        put32(out, 20, 1);
        put32(out, 24, entry_ - base_);
        put32(out, 28, 52);
        put32(out, 32, shoff);
        put32(out, 36, flags_);
        put16(out, 40, 52);
        put16(out, 42, 32);
        put16(out, 44, uint16_t(segments_.size()));
        put16(out, 46, 40);
        put16(out, 48, uint16_t(sections.size()));
        // The name table was the last section added.
        put16(out, 50, uint16_t(sections.size() - 1));
        for (size_t i = 0; i < segments_.size(); ++i) {
            const Segment& s = segments_[i];
            const size_t p = 52 + 32 * i;
            // As in PSP modules, the first segment's physical address holds the
            // file offset of the module information.
            const uint32_t paddr = (i == 0 && have_module_info) ? module_info_offset : s.vaddr - base_;
            const uint32_t fields[8] = {kPtLoad, image_offset[i], s.vaddr - base_, paddr,
                                        s.filesz, s.memsz, s.flags, s.align};
            for (int f = 0; f < 8; ++f)
                put32(out, p + 4 * f, fields[f]);
        }
        return out;
    }

    // The caller's bytes, left unchanged and needed until run returns.
    const std::vector<uint8_t>& in_;
    Reader read_;
    uint32_t entry_ = 0, flags_ = 0, base_ = 0;
    // Counts relocations left out because their value does not change when the image moves, over
    // all sections.
    uint32_t dropped_ = 0;
    std::vector<Segment> segments_;
    std::vector<Section> sections_;
    // File bytes of each segment, in the order of segments_, with relocated words rewritten in
    // place.
    std::vector<std::vector<uint8_t>> images_;
    std::set<uint32_t> sites_;
    std::map<size_t, std::vector<PspRelocation>> output_relocations_;  // by input section index
};

}  // namespace

std::vector<uint8_t> convert_to_prx(const std::vector<uint8_t>& elf, const std::string& source_name,
                                    ConversionReport* report) {
    // The converter keeps references to both arguments, which is fine here because it is gone when
    // the call ends. source_name appears in error messages and is not opened.
    return Converter(elf, source_name).run(report);
}

}  // namespace mkprx
