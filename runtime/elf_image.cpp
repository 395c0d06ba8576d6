#include "runtime/elf_image.h"

#include "runtime/error.h"
#include "runtime/guest_memory.h"
#include "runtime/read_regular_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

namespace corvane {

namespace {

constexpr uint64_t kElfHeaderSize = 52;
constexpr uint64_t kProgramHeaderSize = 32;
constexpr uint64_t kSectionHeaderSize = 40;

uint16_t read16(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

uint32_t read32(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<uint32_t>(bytes[at + 2]) << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

bool begins_with(const std::vector<uint8_t>& bytes, const char (&magic)[5]) {
    return bytes.size() >= 4 && std::memcmp(bytes.data(), magic, 4) == 0;
}

}  // namespace

Elf32Image Elf32Image::from_file(const std::filesystem::path& path) {
    const std::string name = path.string();
    std::error_code status_error;
    // A directory opens as a stream on some systems but is never an executable.
    if (std::filesystem::is_directory(path, status_error))
        throw Error("Cannot open PSP executable: " + name);
    // Opened without waiting: a FIFO or device in the executable's place is refused.
    RegularFileReader file;
    if (!file.open(path))
        throw Error("Cannot open PSP executable: " + name + (file.missing() ? "" : " (it is not a regular file)"));
    if (file.size() == 0) throw Error("PSP executable is empty: " + name);
    std::vector<uint8_t> bytes;
    if (!file.read_all(bytes) || bytes.size() != file.size()) throw Error("Failed reading PSP executable: " + name);
    return from_bytes(std::move(bytes), name);
}

Elf32Image Elf32Image::from_bytes(std::vector<uint8_t> bytes, std::string source_name) {
    Elf32Image image;
    image.bytes_ = std::move(bytes);
    image.source_name_ = std::move(source_name);
    image.parse();
    return image;
}

std::span<const uint8_t> Elf32Image::checked_span(uint64_t offset, uint64_t length) const {
    const uint64_t size = bytes_.size();
    if (offset > size || size - offset < length) throw Error("Truncated ELF structure in " + source_name_);
    return std::span<const uint8_t>(bytes_.data() + offset, static_cast<size_t>(length));
}

void Elf32Image::parse() {
    if (begins_with(bytes_, "\0PBP"))
        throw Error("PBP container detected. Extract DATA.PSP or provide BOOT.BIN/decrypted EBOOT.BIN.");
    if (begins_with(bytes_, "~PSP"))
        throw Error("Encrypted/compressed ~PSP executable detected. Provide a decrypted ELF/PRX dump.");

    const auto header = checked_span(0, kElfHeaderSize);
    if (header[0] != 0x7F || header[1] != 'E' || header[2] != 'L' || header[3] != 'F')
        throw Error("Not an ELF file: " + source_name_);
    if (header[4] != 1 || header[5] != 1) throw Error("Corvane requires ELF32 little-endian input");
    if (read16(header, 18) != 8) throw Error("ELF machine is not MIPS/Allegrex");

    const uint16_t e_type = read16(header, 16);
    const uint32_t e_entry = read32(header, 24);
    const uint32_t e_phoff = read32(header, 28);
    const uint32_t e_shoff = read32(header, 32);
    const uint16_t e_phentsize = read16(header, 42);
    const uint16_t e_phnum = read16(header, 44);
    const uint16_t e_shentsize = read16(header, 46);
    const uint16_t e_shnum = read16(header, 48);
    const uint16_t e_shstrndx = read16(header, 50);

    // Any other entry size lets a few bytes of headers stand for thousands of segments (size 0
    // makes every header the same one), each loaded in turn.
    if (e_phnum != 0 && e_phentsize != kProgramHeaderSize) throw Error("Invalid ELF program header size");
    if (e_shentsize >= 1 && e_shentsize < kSectionHeaderSize) throw Error("Invalid ELF section header size");

    // Built aside and moved in at the end, so a failed re-parse leaves the image as it was.
    std::vector<ElfSegment> segments;
    segments.reserve(e_phnum);
    for (uint64_t i = 0; i < e_phnum; ++i) {
        const auto ph = checked_span(uint64_t{e_phoff} + i * e_phentsize, kProgramHeaderSize);
        ElfSegment segment;
        segment.type = read32(ph, 0);
        segment.offset = read32(ph, 4);
        segment.vaddr = read32(ph, 8);
        segment.paddr = read32(ph, 12);
        segment.filesz = read32(ph, 16);
        segment.memsz = read32(ph, 20);
        segment.flags = read32(ph, 24);
        segment.align = read32(ph, 28);
        if (segment.filesz != 0) checked_span(segment.offset, segment.filesz);
        segments.push_back(segment);
    }

    struct RawSection {
        uint32_t name;
        ElfSection section;
    };
    std::vector<RawSection> raw;
    raw.reserve(e_shnum);
    for (uint64_t i = 0; i < e_shnum; ++i) {
        const auto sh = checked_span(uint64_t{e_shoff} + i * e_shentsize, kSectionHeaderSize);
        RawSection entry;
        entry.name = read32(sh, 0);
        ElfSection& section = entry.section;
        section.type = read32(sh, 4);
        section.flags = read32(sh, 8);
        section.addr = read32(sh, 12);
        section.offset = read32(sh, 16);
        section.size = read32(sh, 20);
        section.link = read32(sh, 24);
        section.info = read32(sh, 28);
        section.addralign = read32(sh, 32);
        section.entsize = read32(sh, 36);
        if (section.type != kElfSectionNoBits && section.size != 0) checked_span(section.offset, section.size);
        raw.push_back(std::move(entry));
    }

    std::span<const uint8_t> names;
    const bool has_names = e_shstrndx < e_shnum;
    if (has_names) {
        const ElfSection& table = raw[e_shstrndx].section;
        names = checked_span(table.offset, table.size);
    }

    std::vector<ElfSection> sections;
    sections.reserve(raw.size());
    for (RawSection& entry : raw) {
        if (has_names && entry.name < names.size()) {
            const auto rest = names.subspan(entry.name);
            const auto end = std::find(rest.begin(), rest.end(), uint8_t{0});
            if (end != rest.end()) entry.section.name.assign(rest.begin(), end);
        }
        sections.push_back(std::move(entry.section));
    }

    type_ = e_type;
    entry_ = e_entry;
    segments_ = std::move(segments);
    sections_ = std::move(sections);
}

uint32_t Elf32Image::runtime_entry(uint32_t load_base) const {
    return entry_ + (is_psp_prx() ? load_base : 0);
}

uint32_t Elf32Image::segment_runtime_address(uint64_t index, uint32_t load_base) const {
    if (index >= segments_.size()) throw Error("PSP segment index outside program header table");
    return segments_[static_cast<size_t>(index)].vaddr + (is_psp_prx() ? load_base : 0);
}

std::vector<uint32_t> Elf32Image::segment_runtime_addresses(uint32_t load_base) const {
    std::vector<uint32_t> addresses;
    addresses.reserve(segments_.size());
    for (size_t i = 0; i < segments_.size(); ++i) addresses.push_back(segment_runtime_address(i, load_base));
    return addresses;
}

uint32_t Elf32Image::section_runtime_address(const ElfSection& section, uint32_t load_base) const {
    return section.addr + (is_psp_prx() ? load_base : 0);
}

uint32_t Elf32Image::required_ram_size(uint32_t load_base) const {
    if (segments_.empty()) return 0x2000000;
    uint64_t end = 0;
    for (size_t i = 0; i < segments_.size(); ++i) {
        if (segments_[i].type != kElfSegmentLoad) continue;
        const uint64_t segment_end =
            uint64_t{segment_runtime_address(i, load_base) & 0x1FFFFFFFu} + segments_[i].memsz;
        end = std::max(end, segment_end);
    }
    if (end <= 0x0A000000) return 0x2000000;
    if (end <= 0x0C000000) return 0x4000000;
    throw Error("ELF load image does not fit in 64 MiB PSP RAM");
}

void Elf32Image::load_into(GuestMemory& memory, uint32_t load_base) const {
    const bool any_load = std::any_of(segments_.begin(), segments_.end(),
                                      [](const ElfSegment& s) { return s.type == kElfSegmentLoad; });
    if (!any_load) throw Error("ELF contains no PT_LOAD segment");
    // Checked before anything is written: segments that together need more than guest RAM
    // cannot all fit, and loading them one over another would only cost time.
    uint64_t loaded = 0;
    for (const ElfSegment& segment : segments_)
        if (segment.type == kElfSegmentLoad) loaded += std::max(segment.memsz, segment.filesz);
    if (loaded > memory.size()) throw Error("ELF PT_LOAD segments together are larger than guest RAM");
    for (size_t i = 0; i < segments_.size(); ++i) {
        const ElfSegment& segment = segments_[i];
        if (segment.type != kElfSegmentLoad) continue;
        if (segment.memsz < segment.filesz) throw Error("ELF PT_LOAD memsz is smaller than filesz");
        const uint32_t address = segment_runtime_address(i, load_base);
        // An empty file part may name any offset; only a non-empty one was checked by parse.
        if (segment.filesz != 0) memory.copy_in(address, checked_span(segment.offset, segment.filesz));
        if (segment.memsz != segment.filesz)
            memory.zero(address + segment.filesz, uint64_t{segment.memsz} - segment.filesz);
    }
}

RelocationStats Elf32Image::load_and_relocate(GuestMemory& memory, uint32_t load_base) const {
    load_into(memory, load_base);
    return apply_relocations(memory, load_base);
}

uint32_t Elf32Image::read_word_at_vaddr(uint32_t vaddr) const {
    for (const ElfSegment& segment : segments_) {
        if (segment.type != kElfSegmentLoad || segment.vaddr > vaddr) continue;
        const uint64_t delta = uint64_t{vaddr} - segment.vaddr;
        if (delta + 4 > segment.filesz) continue;
        return read32(checked_span(uint64_t{segment.offset} + delta, 4), 0);
    }
    throw Error("No file-backed instruction at " + hex32(vaddr));
}

}  // namespace corvane
