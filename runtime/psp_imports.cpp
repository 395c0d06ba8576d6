// The module information record and the import stub tables it points at.

#include "runtime/elf_image.h"

#include "runtime/error.h"
#include "runtime/guest_memory.h"

#include <algorithm>

namespace corvane {

namespace {

// Five 32-bit words: the last field scan_imports reads starts at byte 16 and ends at byte 20.
constexpr uint32_t kImportEntryMinSize = 20;
constexpr uint64_t kModuleNameLimit = 128;
// No real executable imports anywhere near this many functions; hostile tables that
// point many entries at one large NID table would otherwise ask for gigabytes.
constexpr uint64_t kMaxImports = 1u << 20;

}  // namespace

// Tries the named section first, then the program header, and returns 0 when neither gives a whole
// record, so 0 means not found. Section addresses get load_base added for a PRX alone.
uint32_t Elf32Image::module_info_address(uint32_t load_base) const {
    const uint32_t shift = is_psp_prx() ? load_base : 0;
    const auto named = std::find_if(sections().begin(), sections().end(), [](const ElfSection& s) {
        return s.name == ".rodata.sceModuleInfo" || s.name == ".sceModuleInfo";
    });
    if (named != sections().end() && named->size >= kPspModuleInfoSize) return named->addr + shift;

    // Otherwise the first loadable segment's p_paddr holds the record's file offset.
    for (size_t i = 0; i < segments().size(); ++i) {
        const ElfSegment& segment = segments()[i];
        if (segment.type != kElfSegmentLoad) continue;
        // The top bit is not part of the offset. With paddr 0x80001234 and a segment at file
        // offset 0x1000, the record lies 0x234 bytes past the segment's runtime address.
        const uint64_t offset = segment.paddr & 0x7FFFFFFFu;
        // The whole record must lie within the segment's file bytes; the sums are 64-bit so that
        // large header values cannot wrap past the test.
        if (offset < segment.offset || uint64_t{segment.offset} + segment.filesz < offset + kPspModuleInfoSize)
            return 0;
        return segment_runtime_address(i, load_base) + static_cast<uint32_t>(offset - segment.offset);
    }
    return 0;
}

// Reads the record from guest memory rather than from the file, so the image must already be
// loaded at load_base.
std::optional<PspModuleInfo> Elf32Image::find_module_info(const GuestMemory& memory, uint32_t load_base) const {
    const uint32_t address = module_info_address(load_base);
    if (address == 0 || !memory.contains(address, kPspModuleInfoSize)) return std::nullopt;
    PspModuleInfo info;
    info.attributes = memory.load16(address);
    info.version[0] = memory.load8(address + 2);
    info.version[1] = memory.load8(address + 3);
    // The name field spans bytes 4 to 31 and may fill all 28 without a terminator, hence the fixed
    // bound.
    for (uint32_t i = 0; i < 28; ++i) {
        const uint8_t c = memory.load8(address + 4 + i);
        if (c == 0) break;
        info.name.push_back(static_cast<char>(c));
    }
    info.gp = memory.load32(address + 32);
    info.exports_start = memory.load32(address + 36);
    info.exports_end = memory.load32(address + 40);
    info.imports_start = memory.load32(address + 44);
    info.imports_end = memory.load32(address + 48);
    info.address = address;
    return info;
}

std::vector<PspImport> Elf32Image::scan_imports(const GuestMemory& memory, const PspModuleInfo& info) const {
    std::vector<PspImport> imports;
    uint32_t a = info.imports_start;
    while (a < info.imports_end) {
        if (!memory.contains(a, kImportEntryMinSize)) throw Error("Invalid PSP import stub table at " + hex32(a));
        const uint32_t name_address = memory.load32(a);
        const uint32_t entry_words = memory.load8(a + 8);
        const uint32_t count = memory.load16(a + 10);
        const uint32_t nid_table = memory.load32(a + 12);
        const uint32_t stub_table = memory.load32(a + 16);

        // The length byte counts words, so 6 gives 24 bytes. Anything under 5 is raised to 20
        // bytes, so even a zero length moves the walk forward.
        const uint32_t length = std::max(entry_words * 4, kImportEntryMinSize);
        const uint32_t next = a + length;
        // The first test catches a 32-bit wrap, which would otherwise send the walk back to low
        // addresses.
        if (next < a || next > info.imports_end) throw Error("Corrupt PSP import table length at " + hex32(a));

        const std::string module = memory.read_c_string(name_address, kModuleNameLimit);
        if (!memory.contains(nid_table, uint64_t{count} * 4)) throw Error("PSP import NID table outside RAM");
        if (!memory.contains(stub_table, uint64_t{count} * 8)) throw Error("PSP import stub table outside RAM");
        if (imports.size() + count > kMaxImports)
            throw Error("PSP import tables list more than " + std::to_string(kMaxImports) + " functions");

        // Both tables run in parallel: function 3 has its NID at byte 12 and its 8-byte stub at
        // byte 24.
        for (uint32_t i = 0; i < count; ++i)
            imports.push_back({module, memory.load32(nid_table + 4 * i), stub_table + 8 * i});
        a = next;
    }
    return imports;
}

}  // namespace corvane
