#pragma once
// The game's executable as the runtime reads it: a plain PSP ELF32 little-endian
// MIPS file, fixed-address or relocatable (PRX), with its module information and
// import stub tables.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane {

class GuestMemory;

// A program header as stored.
struct ElfSegment {
    uint32_t type = 0;
    uint32_t offset = 0;
    uint32_t vaddr = 0;
    uint32_t paddr = 0;
    uint32_t filesz = 0;
    uint32_t memsz = 0;
    uint32_t flags = 0;
    uint32_t align = 0;
};

// A section header as stored, with its name resolved.
struct ElfSection {
    std::string name;
    uint32_t type = 0;
    uint32_t flags = 0;
    uint32_t addr = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t link = 0;
    uint32_t info = 0;
    uint32_t addralign = 0;
    uint32_t entsize = 0;
};

// The 52-byte module information record, read from guest memory.
struct PspModuleInfo {
    uint16_t attributes = 0;
    uint8_t version[2] = {0, 0};
    std::string name;
    uint32_t gp = 0;
    uint32_t exports_start = 0;
    uint32_t exports_end = 0;
    uint32_t imports_start = 0;
    uint32_t imports_end = 0;
    uint32_t address = 0;  // guest address the record was read from
};

// One imported function: its module, NID and the guest address of its 8-byte stub.
struct PspImport {
    std::string module;
    uint32_t nid = 0;
    uint32_t stub = 0;
};

struct RelocationStats {
    uint32_t total = 0;
    uint32_t word32 = 0;
    uint32_t jump26 = 0;
    uint32_t hi16 = 0;
    uint32_t lo16 = 0;
    uint32_t unsupported = 0;
    uint32_t skipped = 0;
};

struct RelocationSite {
    uint32_t address = 0;  // run-time address of the relocated word
    uint32_t kind = 0;
    uint32_t offset_segment = 0;
    uint32_t value_segment = 0;
};

inline constexpr uint16_t kElfTypePspPrx = 0xFFA0;
inline constexpr uint32_t kElfSegmentLoad = 1;
inline constexpr uint32_t kElfSectionNoBits = 8;
inline constexpr uint32_t kElfSectionPspRelocation = 0x700000A0;
inline constexpr uint32_t kPspModuleInfoSize = 52;

class Elf32Image {
public:
    // Both parse at once and throw corvane::Error on any defect.
    static Elf32Image from_file(const std::filesystem::path& path);
    static Elf32Image from_bytes(std::vector<uint8_t> bytes, std::string source_name);

    // (Re)reads the headers; the image is left unchanged when this throws.
    void parse();

    // The file's bytes [offset, offset + length), or the truncation error.
    std::span<const uint8_t> checked_span(uint64_t offset, uint64_t length) const;

    uint32_t entry() const { return entry_; }
    uint16_t type() const { return type_; }
    bool is_psp_prx() const { return type_ == kElfTypePspPrx; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    const std::vector<ElfSegment>& segments() const { return segments_; }
    const std::vector<ElfSection>& sections() const { return sections_; }
    const std::string& source_name() const { return source_name_; }

    // Run-time addresses: a PRX is moved by the load base, a fixed ELF is not.
    uint32_t runtime_entry(uint32_t load_base) const;
    uint32_t segment_runtime_address(uint64_t index, uint32_t load_base) const;
    std::vector<uint32_t> segment_runtime_addresses(uint32_t load_base) const;
    uint32_t section_runtime_address(const ElfSection& section, uint32_t load_base) const;

    // 0x2000000 or 0x4000000: the guest RAM the loaded segments need.
    uint32_t required_ram_size(uint32_t load_base) const;

    void load_into(GuestMemory& memory, uint32_t load_base) const;
    RelocationStats apply_relocations(GuestMemory& memory, uint32_t load_base) const;
    RelocationStats load_and_relocate(GuestMemory& memory, uint32_t load_base) const;
    std::vector<RelocationSite> relocation_sites(uint32_t load_base) const;

    // 0 when the image has no module information.
    uint32_t module_info_address(uint32_t load_base) const;
    std::optional<PspModuleInfo> find_module_info(const GuestMemory& memory, uint32_t load_base) const;
    std::vector<PspImport> scan_imports(const GuestMemory& memory, const PspModuleInfo& info) const;

    // The file-backed word at a link-time address.
    uint32_t read_word_at_vaddr(uint32_t vaddr) const;

private:
    std::vector<uint8_t> bytes_;
    std::string source_name_;
    uint16_t type_ = 0;
    uint32_t entry_ = 0;
    std::vector<ElfSegment> segments_;
    std::vector<ElfSection> sections_;
};

}  // namespace corvane
