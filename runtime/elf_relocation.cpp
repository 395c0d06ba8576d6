// PSP relocations of a relocatable module (PRX): sections of type 0x700000A0 holding
// {r_offset, r_info} pairs relative to the module's segments.

#include "runtime/elf_image.h"

#include "runtime/error.h"
#include "runtime/guest_memory.h"

#include <unordered_map>

namespace corvane {

namespace {

// Patches a loaded module for the addresses its segments really got, and can also list the places
// that need patching. Both public methods turn the load base into one runtime address per segment,
// then walk the sections of the PSP type and decode them through read_relocations. The patching
// works one section at a time in three steps: snapshot the target words, pair each HI16 with a
// LO16, then compute and store. Images that are not a PSP PRX leave both methods at once with an
// empty result.
constexpr uint32_t kRelocWord32 = 2;
constexpr uint32_t kRelocJump26 = 4;
constexpr uint32_t kRelocHi16 = 5;
constexpr uint32_t kRelocLo16 = 6;

// The info word packs three fields. For example 0x00010005 is kind 5 (HI16), a target in segment 0
// and a value taken from the base of segment 1.
struct RawRelocation {
    uint32_t offset;
    uint32_t info;
    uint32_t kind() const { return info & 0xF; }
    uint32_t offset_segment() const { return (info >> 8) & 0xFF; }
    uint32_t value_segment() const { return (info >> 16) & 0xFF; }
};

std::vector<RawRelocation> read_relocations(const Elf32Image& image, const ElfSection& section) {
    // A size that is not a multiple of 8 would end in a partial entry, so it is refused before any
    // byte is read. An empty section gives an empty list.
    if (section.size % 8 != 0) throw Error("Malformed PSP relocation section " + section.name);
    const auto data = image.checked_span(section.offset, section.size);
    std::vector<RawRelocation> entries(data.size() / 8);
    for (size_t j = 0; j < entries.size(); ++j) {
        const uint8_t* p = data.data() + j * 8;
        auto word = [p](size_t at) {
            return static_cast<uint32_t>(p[at]) | (static_cast<uint32_t>(p[at + 1]) << 8) |
                   (static_cast<uint32_t>(p[at + 2]) << 16) | (static_cast<uint32_t>(p[at + 3]) << 24);
        };
        entries[j] = {word(0), word(4)};
    }
    return entries;
}

// The guest sign-extends a low half when adding it, so 0x9000 counts as -0x7000 here.
int32_t signed_low16(uint32_t word) { return static_cast<int16_t>(word & 0xFFFF); }

}  // namespace

RelocationStats Elf32Image::apply_relocations(GuestMemory& memory, uint32_t load_base) const {
    // Each entry of a handled section adds to total and to exactly one other counter: its kind,
    // skipped or unsupported.
    RelocationStats stats;
    if (!is_psp_prx()) return stats;
    const std::vector<uint32_t> bases = segment_runtime_addresses(load_base);

    for (const ElfSection& section : sections()) {
        if (section.type != kElfSectionPspRelocation) continue;
        const std::vector<RawRelocation> entries = read_relocations(*this, section);
        stats.total += static_cast<uint32_t>(entries.size());

        // First pass: every target word as loaded, before anything is written, so
        // HI16/LO16 pairs see the original immediates.
        std::vector<bool> usable(entries.size(), false);
        std::vector<uint32_t> target(entries.size(), 0);
        std::vector<uint32_t> loaded(entries.size(), 0);
        for (size_t j = 0; j < entries.size(); ++j) {
            const RawRelocation& r = entries[j];
            if (r.offset_segment() < bases.size()) {
                const uint32_t t = bases[r.offset_segment()] + r.offset;
                // Instruction patches need a word-aligned target; only plain data words may sit at
                // odd addresses. The contains test has to come before the load below.
                if (memory.contains(t, 4) && (t % 4 == 0 || r.kind() == kRelocWord32)) {
                    usable[j] = true;
                    target[j] = t;
                    loaded[j] = memory.load32(t);
                }
            }
            if (!usable[j]) ++stats.skipped;
        }

        // Each HI16's partner is the first later usable LO16 with the same r_info bits
        // 8 to 31; found walking backwards so hostile tables stay linear.
        constexpr size_t kNone = static_cast<size_t>(-1);
        // Walking down, the map holds the nearest LO16 after j for each key. Several HI16 entries
        // may therefore share one partner, and a HI16 with no later match keeps kNone.
        std::vector<size_t> partner(entries.size(), kNone);
        std::unordered_map<uint32_t, size_t> next_lo16;
        for (size_t j = entries.size(); j-- > 0;) {
            if (!usable[j]) continue;
            const uint32_t key = entries[j].info >> 8;
            if (entries[j].kind() == kRelocHi16) {
                const auto found = next_lo16.find(key);
                if (found != next_lo16.end()) partner[j] = found->second;
            } else if (entries[j].kind() == kRelocLo16) {
                next_lo16[key] = j;
            }
        }

        for (size_t i = 0; i < entries.size(); ++i) {
            if (!usable[i]) continue;
            const RawRelocation& r = entries[i];
            if (r.value_segment() >= bases.size()) {
                ++stats.skipped;
                continue;
            }
            const uint32_t v = bases[r.value_segment()];
            const uint32_t w = loaded[i];
            uint32_t word = 0;
            switch (r.kind()) {
            case kRelocWord32:
                word = w + v;
                ++stats.word32;
                break;
            case kRelocJump26:
                // The field counts words, hence v >> 2, and the opcode bits stay. With w
                // 0x0C000040 and v 0x08804000 the result is 0x0E201040, a jump to 0x08804100.
                word = (w & 0xFC000000u) | ((w + (v >> 2)) & 0x03FFFFFFu);
                ++stats.jump26;
                break;
            case kRelocHi16: {
                if (partner[i] == kNone) {
                    ++stats.skipped;
                    continue;
                }
                // The full address needs both halves, and the high half must make up for the sign
                // of the low one. With v 0x08804000, high 0x0001 and low 0x9000, full is
                // 0x0880D000. Its low half counts as -0x3000, so the stored high half is 0x0881,
                // not 0x0880.
                const uint32_t full = v + (w << 16) + static_cast<uint32_t>(signed_low16(loaded[partner[i]]));
                word = (w & 0xFFFF0000u) | ((full - static_cast<uint32_t>(signed_low16(full))) >> 16);
                ++stats.hi16;
                break;
            }
            case kRelocLo16:
                word = (w & 0xFFFF0000u) | ((w + v) & 0xFFFFu);
                ++stats.lo16;
                break;
            default:
                ++stats.unsupported;
                continue;
            }
            memory.store32(target[i], word);
        }
    }
    return stats;
}

std::vector<RelocationSite> Elf32Image::relocation_sites(uint32_t load_base) const {
    std::vector<RelocationSite> sites;
    if (!is_psp_prx()) return sites;
    const std::vector<uint32_t> bases = segment_runtime_addresses(load_base);
    for (const ElfSection& section : sections()) {
        if (section.type != kElfSectionPspRelocation) continue;
        for (const RawRelocation& r : read_relocations(*this, section)) {
            // Only the segment numbers are checked here, since no memory is at hand. The list can
            // therefore hold sites that apply_relocations skips, such as a HI16 without a partner.
            if (r.offset_segment() >= bases.size() || r.value_segment() >= bases.size()) continue;
            sites.push_back({bases[r.offset_segment()] + r.offset, r.kind(), r.offset_segment(), r.value_segment()});
        }
    }
    return sites;
}

}  // namespace corvane
