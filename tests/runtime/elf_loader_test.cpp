/*
 * Tests the ELF32 loader from raw bytes to guest memory: parsing, address mapping, loading,
 * relocation, module information, import scanning and, when the guest programs are built, a demo
 * checked against readelf. Synthetic fixtures come from ElfWriter; a test may break single fields
 * through the header positions that build() records, so build() has to run before those positions
 * are read. The bytes go to Elf32Image::from_bytes, and load_into or load_and_relocate then fills
 * a GuestMemory whose words are compared with precomputed values. Failures pass through error_of
 * and are compared as exact text, so rewording a loader message means updating it here too.
 */
#include "runtime/elf_image.h"
#include "runtime/error.h"
#include "runtime/guest_memory.h"
#include "runtime/sha256.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using corvane::Elf32Image;
using corvane::GuestMemory;
using Bytes = std::vector<uint8_t>;

// Load base for the PRX fixtures and link address of the fixed ones. It lies 0x804000 bytes above
// the start of guest RAM at 0x08000000, so 32 MiB of RAM ends at 0x0A000000.
constexpr uint32_t kBase = 0x08804000;
constexpr uint32_t k32MiB = 0x2000000;

// Stores little-endian and grows the buffer with zero bytes when the field lies past its end, so
// callers can both patch and append.
void put16(Bytes& b, size_t at, uint16_t v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Does no bounds check: at + 3 must lie inside the buffer. The top byte is widened to unsigned
// before the shift because a promoted int would be shifted into its sign bit.
uint32_t get32(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Passing b.size() as the position appends the word, which is how words() and reloc_table() build
// their data.
void put32(Bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Gives the little-endian bytes of the words, so 0x11111111, 0x22222222 becomes eight bytes: four
// of 0x11, then four of 0x22.
Bytes words(std::initializer_list<uint32_t> list) {
    Bytes out;
    for (uint32_t w : list) put32(out, out.size(), w);
    return out;
}

// A tiny ELF writer: header, program headers, segment data, section data, the
// section-name table, then section headers (a null one first, the name table last).
struct ElfWriter {
    // Fields are set by designated initializers, which must follow declaration order; keep that
    // order when adding one.
    struct Segment {
        uint32_t type = corvane::kElfSegmentLoad;
        uint32_t vaddr = 0;
        // Kept optional so that an explicit 0 differs from unset; the module-information tests
        // need a real paddr of 0.
        std::optional<uint32_t> paddr = std::nullopt;  // defaults to vaddr
        // A value above the data size asks the loader for a zero-filled tail, and a smaller one
        // makes a fixture it must refuse.
        std::optional<uint32_t> memsz = std::nullopt;  // defaults to the data size
        Bytes data = {};
    };
    // The type defaults to 1, ordinary data held in the file. Sections and segments are written
    // separately, so a section's bytes need not match the segment bytes at the same address.
    struct Section {
        std::string name;
        uint32_t type = 1;
        uint32_t addr = 0;
        Bytes data = {};
    };

    // Type 2 is a fixed-address executable; tests that need a relocatable module set
    // kElfTypePspPrx.
    uint16_t type = 2;
    uint32_t entry = 0x08804000;
    std::vector<Segment> segments;
    std::vector<Section> sections;

    // Where build() put things, for fixtures that then break them.
    std::vector<size_t> segment_header_at;
    // Entry i is the file position of ELF section i + 1, because the null header takes index 0.
    std::vector<size_t> section_header_at;  // indexed like `sections`
    size_t name_table_header_at = 0;

    // Can be called again after fields change: the recorded positions are rebuilt and describe the
    // latest result. Changing paddr, memsz or an address keeps the layout, while changing data
    // sizes, names or counts can move everything behind them.
    Bytes build() {
        // Starts from a zeroed 52-byte ELF header, so fields not written below, such as e_flags at
        // offset 36, stay 0.
        Bytes out(52, 0);
        out[0] = 0x7F;
        out[1] = 'E';
        out[2] = 'L';
        out[3] = 'F';
        // The three identification bytes after the magic say 32-bit class, little-endian data and
        // ELF version 1.
        out[4] = 1;
        out[5] = 1;
        out[6] = 1;
        put16(out, 16, type);
        // Machine 8 is MIPS.
        put16(out, 18, 8);
        put32(out, 20, 1);
        put32(out, 24, entry);
        // Without segments the program header offset stays 0, as ELF uses for an absent table.
        put32(out, 28, segments.empty() ? 0 : 52);
        put16(out, 40, 52);
        // Program header entries are 32 bytes and section header entries, set below, 40: the sizes
        // the ELF32 structures have.
        put16(out, 42, 32);
        put16(out, 44, static_cast<uint16_t>(segments.size()));
        put16(out, 46, 40);

        segment_header_at.clear();
        // Reserves the whole program header table first, so segment data starts behind it and each
        // header can be filled in once its data offset is known.
        out.resize(52 + 32 * segments.size());
        for (size_t i = 0; i < segments.size(); ++i) segment_header_at.push_back(52 + 32 * i);
        // Rounds the file size up to a multiple of four with zero bytes: 53 becomes 56, and 56
        // stays 56.
        auto align4 = [&] { out.resize((out.size() + 3) & ~size_t{3}); };
        for (size_t i = 0; i < segments.size(); ++i) {
            const Segment& s = segments[i];
            align4();
            // Taken after the alignment and before the insert, so it is the exact file offset of
            // this segment's first byte.
            const size_t offset = out.size();
            out.insert(out.end(), s.data.begin(), s.data.end());
            const size_t h = segment_header_at[i];
            put32(out, h + 0, s.type);
            put32(out, h + 4, static_cast<uint32_t>(offset));
            put32(out, h + 8, s.vaddr);
            put32(out, h + 12, s.paddr.value_or(s.vaddr));
            put32(out, h + 16, static_cast<uint32_t>(s.data.size()));
            put32(out, h + 20, s.memsz.value_or(static_cast<uint32_t>(s.data.size())));
            // Flags 7 mean readable, writable and executable.
            put32(out, h + 24, 7);
            put32(out, h + 28, 16);
        }

        // Data offsets are collected now and written later, since the section headers come last in
        // the file.
        std::vector<size_t> data_at;
        for (const Section& s : sections) {
            align4();
            data_at.push_back(out.size());
            out.insert(out.end(), s.data.begin(), s.data.end());
        }
        // The table opens with a zero byte, so name offset 0 is the empty string; the null section
        // header depends on that.
        Bytes names(1, 0);
        std::vector<uint32_t> name_at;
        for (const Section& s : sections) {
            name_at.push_back(static_cast<uint32_t>(names.size()));
            names.insert(names.end(), s.name.begin(), s.name.end());
            names.push_back(0);
        }
        // The table's own name goes in last, so its terminator is the final byte of the table.
        // BadNameReferencesGiveEmptyNames shortens the table by one byte and relies on this.
        const uint32_t table_name = static_cast<uint32_t>(names.size());
        for (char c : std::string(".shstrtab")) names.push_back(static_cast<uint8_t>(c));
        names.push_back(0);
        const size_t names_at = out.size();
        out.insert(out.end(), names.begin(), names.end());

        align4();
        const size_t shoff = out.size();
        // Two more than the caller's sections: the null header in front and the name table at the
        // end.
        const size_t count = sections.size() + 2;
        // The zero fill by itself produces the null header, and leaves flags, link, info,
        // alignment and entry size at 0 in the others.
        out.resize(shoff + 40 * count, 0);
        section_header_at.clear();
        for (size_t i = 0; i < sections.size(); ++i) {
            const size_t h = shoff + 40 * (i + 1);
            section_header_at.push_back(h);
            put32(out, h + 0, name_at[i]);
            put32(out, h + 4, sections[i].type);
            put32(out, h + 12, sections[i].addr);
            put32(out, h + 16, static_cast<uint32_t>(data_at[i]));
            put32(out, h + 20, static_cast<uint32_t>(sections[i].data.size()));
        }
        name_table_header_at = shoff + 40 * (count - 1);
        put32(out, name_table_header_at + 0, table_name);
        // Section type 3 is a string table.
        put32(out, name_table_header_at + 4, 3);
        put32(out, name_table_header_at + 16, static_cast<uint32_t>(names_at));
        put32(out, name_table_header_at + 20, static_cast<uint32_t>(names.size()));
        // The section table's offset and count are known only now, so these header fields are
        // patched at the end.
        put32(out, 32, static_cast<uint32_t>(shoff));
        put16(out, 48, static_cast<uint16_t>(count));
        // Index of the name table, which is the last header.
        put16(out, 50, static_cast<uint16_t>(count - 1));
        return out;
    }
};

// One code segment at link address 0x08804000 (fixed) or 0 (PRX).
ElfWriter simple_elf(uint16_t type = 2) {
    ElfWriter w;
    w.type = type;
    // A PRX is linked at 0 and moved at load time, while a fixed ELF carries its final address.
    const uint32_t vaddr = type == corvane::kElfTypePspPrx ? 0 : kBase;
    // Eight bytes into the code, so an entry address cannot be mistaken for the segment start.
    w.entry = vaddr + 8;
    w.segments.push_back({.vaddr = vaddr, .data = words({0x11111111, 0x22222222, 0x33333333, 0x44444444})});
    // Only the name and address matter here, so the section has no bytes. With the null header and
    // the name table the image has three sections, .text at index 1 and .shstrtab at index 2.
    w.sections.push_back({.name = ".text", .type = 1, .addr = vaddr, .data = {}});
    return w;
}

// Turns a loader failure into text that EXPECT_EQ can compare. Other exception types pass through
// and fail the test.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const corvane::Error& e) {
        return e.what();
    }
    // Cannot be confused with a loader message, so tests also compare against it to prove that
    // nothing was thrown.
    return "<no error>";
}

// The source name is fixed as "fixture", which is why the expected messages end in that word.
std::string parse_error(Bytes bytes) {
    return error_of([&] { Elf32Image::from_bytes(std::move(bytes), "fixture"); });
}

// For defects at fixed ELF header offsets. Tests that patch segment or section headers keep the
// ElfWriter, because they need its recorded positions.
Bytes valid_bytes() { return simple_elf().build(); }

// An ELF header and one program header, 84 bytes: a 16 MiB zero-filled loadable segment, with
// `count` headers of entry size 0, so every header reads as that one segment.
Bytes one_segment_many_headers(uint16_t count) {
    // 52 bytes of ELF header plus one 32-byte program header. With a count of 8208 these 84 bytes
    // would describe 8208 times 16 MiB, or 128.25 GiB, of segments.
    Bytes b(84, 0);
    b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 1, b[5] = 1, b[6] = 1;
    put16(b, 16, 2);  // executable
    put16(b, 18, 8);  // MIPS
    put32(b, 20, 1);
    put32(b, 24, 0x08804000);
    put32(b, 28, 52);  // program headers right after the ELF header
    put16(b, 40, 52);
    // An entry size of 0 makes every index land on the same header, so a range check on the table
    // alone would pass for a count of 65535.
    put16(b, 42, 0);
    put16(b, 44, count);
    put32(b, 52, 1);            // PT_LOAD
    put32(b, 60, 0x08804000);   // vaddr
    put32(b, 64, 0x08804000);   // paddr
    put32(b, 72, 0x01000000);   // memsz: 16 MiB, no file bytes
    put32(b, 76, 7);
    return b;
}

// ---------------------------------------------------------------- parsing

TEST(ElfParse, EveryHeaderDefectHasItsSentence) {
    // The bytes come from a function, so each fixture is built only when its row runs.
    struct Case {
        const char* what;
        std::function<Bytes()> make;
        std::string message;
    };
    const std::string truncated = "Truncated ELF structure in fixture";
    // Each message also pins the order of the checks. Container magics are recognised before the
    // 52-byte header is required, so a four-byte ~PSP file gets its own sentence while 51 bytes of
    // a real ELF count as truncated. The program header size must be exactly 32 once there is a
    // header: 31, 33 and 64 are all refused.
    const std::vector<Case> cases = {
        {"PBP container", [] { Bytes b = {0, 'P', 'B', 'P'}; b.resize(64); return b; },
         "PBP container detected. Extract DATA.PSP or provide BOOT.BIN/decrypted EBOOT.BIN."},
        {"~PSP of only four bytes", [] { return Bytes{'~', 'P', 'S', 'P'}; },
         "Encrypted/compressed ~PSP executable detected. Provide a decrypted ELF/PRX dump."},
        {"three bytes", [] { return Bytes{0x7F, 'E', 'L'}; }, truncated},
        {"ELF magic but 51 bytes", [] { Bytes b = valid_bytes(); b.resize(51); return b; }, truncated},
        {"wrong magic", [] { Bytes b = valid_bytes(); b[1] = 'X'; return b; }, "Not an ELF file: fixture"},
        {"64-bit class", [] { Bytes b = valid_bytes(); b[4] = 2; return b; },
         "Corvane requires ELF32 little-endian input"},
        {"big-endian data", [] { Bytes b = valid_bytes(); b[5] = 2; return b; },
         "Corvane requires ELF32 little-endian input"},
        {"machine x86", [] { Bytes b = valid_bytes(); put16(b, 18, 3); return b; },
         "ELF machine is not MIPS/Allegrex"},
        {"program header size 1", [] { Bytes b = valid_bytes(); put16(b, 42, 1); return b; },
         "Invalid ELF program header size"},
        {"program header size 31", [] { Bytes b = valid_bytes(); put16(b, 42, 31); return b; },
         "Invalid ELF program header size"},
        {"program header size 0", [] { Bytes b = valid_bytes(); put16(b, 42, 0); return b; },
         "Invalid ELF program header size"},
        {"program header size 33", [] { Bytes b = valid_bytes(); put16(b, 42, 33); return b; },
         "Invalid ELF program header size"},
        {"program header size 64 with one header", [] { Bytes b = valid_bytes(); put16(b, 42, 64); return b; },
         "Invalid ELF program header size"},
        {"84 bytes: 8208 headers of size 0, one 16 MiB segment", [] { return one_segment_many_headers(8208); },
         "Invalid ELF program header size"},
        {"84 bytes: 65535 headers of size 0", [] { return one_segment_many_headers(65535); },
         "Invalid ELF program header size"},
        {"section header size 39", [] { Bytes b = valid_bytes(); put16(b, 46, 39); return b; },
         "Invalid ELF section header size"},
        {"program headers past the end", [] { Bytes b = valid_bytes(); put32(b, 28, 0xFFFFFFF0); return b; },
         truncated},
        {"section headers past the end", [] { Bytes b = valid_bytes(); put32(b, 32, 0xFFFFFFF0); return b; },
         truncated},
        {"segment data past the end",
         [] { ElfWriter w = simple_elf(); Bytes b = w.build(); put32(b, w.segment_header_at[0] + 16, 0xFFFFFFFF); return b; },
         truncated},
        {"section data past the end",
         [] { ElfWriter w = simple_elf(); Bytes b = w.build(); put32(b, w.section_header_at[0] + 20, 0x7FFFFFFF); return b; },
         truncated},
        {"name table past the end",
         [] {
             // A no-bits name table passes the section check but not the name-table one.
             ElfWriter w = simple_elf();
             // Must run before the next lines, since name_table_header_at is set by it.
             Bytes b = w.build();
             // A no-bits section occupies no file bytes, so its range is not checked as section
             // data. Reading the names still needs the bytes, and the 1 MiB size set next runs
             // past the end of this small file.
             put32(b, w.name_table_header_at + 4, corvane::kElfSectionNoBits);
             put32(b, w.name_table_header_at + 20, 0x100000);
             return b;
         },
         truncated},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.make()), c.message) << c.what;
}

// The counterpart of the defect table: values that would be wrong if they were used, in places
// where parsing has no need of them. Tightening the parser so that one of these rows fails would
// refuse files accepted today.
TEST(ElfParse, AcceptsWhatOnlyLooksOdd) {
    struct Case {
        const char* what;
        std::function<Bytes()> make;
    };
    // A program header size of 0 passes here because the header count is 0 as well; with one
    // header the same size is refused above.
    const std::vector<Case> cases = {
        {"program header size 0 without headers",
         [] { Bytes b = valid_bytes(); put16(b, 42, 0); put16(b, 44, 0); return b; }},
        {"section header size 0", [] { Bytes b = valid_bytes(); put16(b, 46, 0); return b; }},
        {"no-bits section past the end",
         [] {
             ElfWriter w = simple_elf();
             Bytes b = w.build();
             // The type change is what makes the next two values acceptable: offset 0xFFFFFF00
             // plus size 0x1000 is far outside the file and even passes 32 bits.
             put32(b, w.section_header_at[0] + 4, corvane::kElfSectionNoBits);
             put32(b, w.section_header_at[0] + 16, 0xFFFFFF00);
             put32(b, w.section_header_at[0] + 20, 0x1000);
             return b;
         }},
        {"empty segment with a wild offset",
         [] {
             ElfWriter w = simple_elf();
             Bytes b = w.build();
             put32(b, w.segment_header_at[0] + 4, 0xFFFFFFF0);
             // With a file size of 0 the segment reads no bytes, so the offset 0xFFFFFFF0 written
             // above does no harm.
             put32(b, w.segment_header_at[0] + 16, 0);
             return b;
         }},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.make()), "<no error>") << c.what;
}

TEST(ElfParse, ReadsHeadersAndSectionNames) {
    ElfWriter w = simple_elf(corvane::kElfTypePspPrx);
    // Gives the module section a long name, so the reader has to follow name offsets rather than
    // expect short ones.
    w.sections.push_back({.name = ".rodata.sceModuleInfo", .type = 1, .addr = 0x40, .data = Bytes(52, 0)});
    const Elf32Image image = Elf32Image::from_bytes(w.build(), "demo.prx");
    EXPECT_TRUE(image.is_psp_prx());
    // The link-time value, 0 + 8; the load base is not applied until runtime_entry().
    EXPECT_EQ(image.entry(), 8u);
    EXPECT_EQ(image.source_name(), "demo.prx");
    ASSERT_EQ(image.segments().size(), 1u);
    EXPECT_EQ(image.segments()[0].filesz, 16u);
    // Null header, .text, the section added above and the name table.
    ASSERT_EQ(image.sections().size(), 4u);
    EXPECT_EQ(image.sections()[0].name, "");
    EXPECT_EQ(image.sections()[1].name, ".text");
    EXPECT_EQ(image.sections()[2].name, ".rodata.sceModuleInfo");
    EXPECT_EQ(image.sections()[2].addr, 0x40u);
    EXPECT_EQ(image.sections()[3].name, ".shstrtab");
}

TEST(ElfParse, BadNameReferencesGiveEmptyNames) {
    ElfWriter w = simple_elf();
    Bytes b = w.build();
    // The first word of a section header is its offset into the name table.
    put32(b, w.section_header_at[0], 0x7FFFFFFF);  // beyond the name table
    const Elf32Image far = Elf32Image::from_bytes(b, "fixture");
    EXPECT_EQ(far.sections()[1].name, "");
    // A bad reference affects only its own section; the others keep their names.
    EXPECT_EQ(far.sections()[2].name, ".shstrtab");

    // Name table cut just before ".shstrtab"'s terminator: that name is unterminated.
    const uint32_t size = get32(b, w.name_table_header_at + 20);
    // Patches the same buffer again, so .text still has its bad offset, but only section 2 is
    // looked at here.
    put32(b, w.name_table_header_at + 20, size - 1);
    EXPECT_EQ(Elf32Image::from_bytes(b, "fixture").sections()[2].name, "");

    // A name-table index at or past e_shnum: no names at all.
    Bytes no_table = w.build();
    // Offset 50 is the name-table index. The file has three sections, 0 to 2, so 3 is the first
    // index out of range.
    put16(no_table, 50, 3);
    const Elf32Image unnamed = Elf32Image::from_bytes(no_table, "fixture");
    EXPECT_EQ(unnamed.sections()[1].name, "");
    EXPECT_EQ(unnamed.sections()[2].name, "");
}

// The span is checked as 64-bit offset and length, and neither may be trusted to add up without
// overflow.
TEST(ElfParse, ChecksRangesWithoutWrapping) {
    Bytes b = valid_bytes();
    const size_t size = b.size();
    const Elf32Image image = Elf32Image::from_bytes(b, "fixture");
    // An empty span exactly at the end is allowed; one byte further on is refused even though it
    // is empty too.
    EXPECT_EQ(image.checked_span(size, 0).size(), 0u);
    EXPECT_EQ(image.checked_span(0, size).size(), size);
    EXPECT_EQ(error_of([&] { image.checked_span(size + 1, 0); }), "Truncated ELF structure in fixture");
    // The length is 2^64 - 3, so adding the offset 4 would wrap to 1, which looks like a valid
    // end.
    EXPECT_EQ(error_of([&] { image.checked_span(4, ~uint64_t{0} - 2); }), "Truncated ELF structure in fixture");
}

TEST(ElfFile, ReadsFilesAndNamesThePathInErrors) {
    // The process id keeps test runs that share the temporary directory apart.
    const auto dir = std::filesystem::temp_directory_path() / ("corvane_elf_loader_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto good = dir / "good.elf";
    const auto empty = dir / "empty.elf";
    const Bytes bytes = valid_bytes();
    {
        // The braces close the stream, which flushes it before the file is read back.
        std::ofstream out(good, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    { std::ofstream out(empty, std::ios::binary); }

    const Elf32Image image = Elf32Image::from_file(good);
    EXPECT_EQ(image.bytes(), bytes);
    EXPECT_EQ(image.source_name(), good.string());
    EXPECT_EQ(error_of([&] { Elf32Image::from_file(empty); }), "PSP executable is empty: " + empty.string());
    EXPECT_EQ(error_of([&] { Elf32Image::from_file(dir / "missing.elf"); }),
              "Cannot open PSP executable: " + (dir / "missing.elf").string());
    // A directory gives the same message as a missing file.
    EXPECT_EQ(error_of([&] { Elf32Image::from_file(dir); }), "Cannot open PSP executable: " + dir.string());
    // A FIFO in the executable's place is refused at once, not waited on.
    const std::filesystem::path fifo = dir / "fifo.elf";
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none, so a
    // loader that opened it that way would hang this test instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(error_of([&] { Elf32Image::from_file(fifo); }),
              "Cannot open PSP executable: " + fifo.string() + " (it is not a regular file)");
    // Hashing the file has to refuse the FIFO as well.
    EXPECT_THROW(corvane::sha256_file(fifo), corvane::Error);
    std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------- addresses and loading

TEST(ElfAddresses, PrxMovesByTheLoadBaseAndFixedElfDoesNot) {
    const Elf32Image fixed = Elf32Image::from_bytes(simple_elf().build(), "fixed");
    const Elf32Image prx = Elf32Image::from_bytes(simple_elf(corvane::kElfTypePspPrx).build(), "prx");
    EXPECT_EQ(fixed.runtime_entry(kBase), kBase + 8);
    // The base argument has no effect on a fixed ELF: the entry stays at its link address.
    EXPECT_EQ(fixed.runtime_entry(0x09000000), kBase + 8);
    EXPECT_EQ(prx.runtime_entry(kBase), kBase + 8);
    EXPECT_EQ(prx.segment_runtime_address(0, kBase), kBase);
    // Returns one address per segment; the base 0x100 shows that the value is simply link address
    // plus base.
    EXPECT_EQ(prx.segment_runtime_addresses(0x100), std::vector<uint32_t>{0x100});
    EXPECT_EQ(prx.section_runtime_address(prx.sections()[1], kBase), kBase);
    EXPECT_EQ(fixed.section_runtime_address(fixed.sections()[1], 0x100), kBase);
    // Each image has one segment, so index 1 is the first one outside the table.
    EXPECT_EQ(error_of([&] { prx.segment_runtime_address(1, kBase); }),
              "PSP segment index outside program header table");
}

TEST(ElfAddresses, RequiredRamSizeFollowsTheHighestLoadedEnd) {
    struct Case {
        uint32_t vaddr;
        uint32_t memsz;
        uint32_t segment_type;
        std::string expected;  // size in hex, or the error
    };
    // RAM begins at 0x08000000, so an end up to 0x0A000000 needs 32 MiB and one up to 0x0C000000
    // needs 64 MiB. Ends are exclusive: 0x09FFFFF0 + 0x10 still fits the smaller size and one byte
    // more does not. For 0x89FFFFF0 the top bits are dropped first, which gives the same result as
    // 0x09FFFFF0.
    const std::vector<Case> cases = {
        {0x08804000, 0x10, 1, "0x02000000"},
        {0x09FFFFF0, 0x10, 1, "0x02000000"},                 // ends exactly at 0x0A000000
        {0x09FFFFF0, 0x11, 1, "0x04000000"},                 // 0x0A000001
        {0x89FFFFF0, 0x11, 1, "0x04000000"},                 // segment bits are ignored
        {0x0BFFFFF0, 0x10, 1, "0x04000000"},                 // 0x0C000000
        {0x0BFFFFF0, 0x11, 1, "ELF load image does not fit in 64 MiB PSP RAM"},
        {0x1FFFFFFF, 0xFFFFFFFF, 1, "ELF load image does not fit in 64 MiB PSP RAM"},  // no wrap
        {0x0BFFFFF0, 0x11, 4, "0x02000000"},                 // not loadable: ignored
    };
    for (const Case& c : cases) {
        ElfWriter w;
        // The segment has memory but no file bytes, so gigantic sizes cost nothing to build.
        w.segments.push_back({.type = c.segment_type, .vaddr = c.vaddr, .memsz = c.memsz, .data = {}});
        const Elf32Image image = Elf32Image::from_bytes(w.build(), "fixture");
        // Holds either the size or the error text, so one column of the table covers both
        // outcomes.
        std::string got;
        try {
            got = corvane::hex32(image.required_ram_size(kBase));
        } catch (const corvane::Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << corvane::hex32(c.vaddr) << " + " << corvane::hex32(c.memsz);
    }
    // A PRX at the load base: 0x017FC000 bytes from 0x08804000 end at 0x0A000000.
    ElfWriter prx;
    prx.type = corvane::kElfTypePspPrx;
    prx.segments.push_back({.vaddr = 0, .memsz = 0x017FC000, .data = {}});
    EXPECT_EQ(Elf32Image::from_bytes(prx.build(), "prx").required_ram_size(kBase), 0x2000000u);
    // Moving the base up by one byte moves the end to 0x0A000001, which needs the larger size.
    EXPECT_EQ(Elf32Image::from_bytes(prx.build(), "prx").required_ram_size(kBase + 1), 0x4000000u);
    // Without any segment the answer is the minimum of 32 MiB, not 0.
    EXPECT_EQ(Elf32Image::from_bytes(ElfWriter{}.build(), "none").required_ram_size(kBase), 0x2000000u);
}

TEST(ElfLoad, CopiesFileBytesAndZeroesTheRest) {
    ElfWriter w = simple_elf();
    // The segment has 16 file bytes and 32 bytes of memory, so the loader must clear the last 16.
    w.segments[0].memsz = 0x20;
    w.segments.push_back({.type = 4, .vaddr = 0x08900000, .data = words({0xDEADBEEF})});  // not loadable
    const Elf32Image image = Elf32Image::from_bytes(w.build(), "fixture");
    GuestMemory memory(k32MiB);
    // Filling RAM with a pattern first tells the two cases apart: cleared bytes read 0, untouched
    // ones read 0xAA.
    std::fill(memory.bytes().begin(), memory.bytes().end(), uint8_t{0xAA});
    image.load_into(memory, kBase);
    EXPECT_EQ(memory.load32(kBase), 0x11111111u);
    EXPECT_EQ(memory.load32(kBase + 12), 0x44444444u);
    for (uint32_t a = kBase + 16; a < kBase + 0x20; a += 4) EXPECT_EQ(memory.load32(a), 0u) << corvane::hex32(a);
    // First word past memsz: the zero fill must stop exactly there.
    EXPECT_EQ(memory.load32(kBase + 0x20), 0xAAAAAAAAu);
    EXPECT_EQ(memory.load32(0x08900000), 0xAAAAAAAAu);
}

TEST(ElfLoad, RefusesBadSegments) {
    ElfWriter small_memsz = simple_elf();
    // One less than the 16 bytes of file data.
    small_memsz.segments[0].memsz = 15;
    ElfWriter no_load = simple_elf();
    no_load.segments[0].type = 4;
    ElfWriter outside = simple_elf();
    outside.segments[0].vaddr = 0x0A000000;  // just past 32 MiB of RAM
    // Three 12 MiB segments one over another: each fits, together they pass 32 MiB.
    ElfWriter stacked = simple_elf();
    // From 0x08804000 a 12 MiB segment ends at 0x09404000, well inside RAM, so a check of each
    // segment alone would pass. Three of them ask for 36 MiB.
    stacked.segments[0].memsz = 12 << 20;
    stacked.segments.push_back(stacked.segments[0]);
    stacked.segments.push_back(stacked.segments[0]);
    const std::vector<std::tuple<ElfWriter, std::string>> cases = {
        {small_memsz, "ELF PT_LOAD memsz is smaller than filesz"},
        {no_load, "ELF contains no PT_LOAD segment"},
        {ElfWriter{}, "ELF contains no PT_LOAD segment"},
        {outside, "Guest memory access outside PSP RAM/EDRAM at 0x0A000000"},
        {stacked, "ELF PT_LOAD segments together are larger than guest RAM"},
    };
    // Copies each pair, because the table is const and build() changes the writer.
    for (auto [writer, message] : cases) {
        const Elf32Image image = Elf32Image::from_bytes(writer.build(), "fixture");
        GuestMemory memory(k32MiB);
        std::fill(memory.bytes().begin(), memory.bytes().end(), uint8_t{0xAA});
        EXPECT_EQ(error_of([&] { image.load_into(memory, kBase); }), message);
        // Three segments pick out the stacked case. The total has to be checked before the first
        // copy, and the untouched pattern at the load base shows that it was.
        if (writer.segments.size() == 3)
            EXPECT_EQ(memory.load32(kBase), 0xAAAAAAAAu) << "refused before anything was written";
    }
}

TEST(ElfLoad, ReadsFileBackedWordsAtLinkAddresses) {
    ElfWriter w = simple_elf();
    // Memory reaches to kBase + 0x100 but file bytes only to kBase + 16, so the addresses between
    // must be refused although they belong to the segment.
    w.segments[0].memsz = 0x100;
    const Elf32Image image = Elf32Image::from_bytes(w.build(), "fixture");
    EXPECT_EQ(image.read_word_at_vaddr(kBase + 4), 0x22222222u);
    // An unaligned read across two words: the bytes 11 11 22 22 in little-endian order.
    EXPECT_EQ(image.read_word_at_vaddr(kBase + 2), 0x22221111u);
    EXPECT_EQ(image.read_word_at_vaddr(kBase + 12), 0x44444444u);
    // In order: a word with only three file bytes left, the first address behind the file bytes,
    // one before the segment, and one whose end would wrap past 2^32.
    for (uint32_t miss : {kBase + 13, kBase + 16, kBase - 4, 0xFFFFFFFEu})
        EXPECT_EQ(error_of([&] { image.read_word_at_vaddr(miss); }), "No file-backed instruction at " + corvane::hex32(miss));
}

// ---------------------------------------------------------------- relocation

struct Reloc {
    // Relative to the run-time address of offset_segment, not an absolute address.
    uint32_t offset;
    // The kinds used here are 2 for a full word, 4 for a 26-bit jump, 5 for a high half and 6 for
    // a low half; 7 stands for one the loader does not apply.
    uint32_t kind;
    uint32_t offset_segment = 0;
    // The segment whose run-time address is added to the value stored at the site. It may differ
    // from the segment that holds the site.
    uint32_t value_segment = 0;
    // No address depends on these bits here, but a HI16 and its LO16 must agree in them to be
    // paired.
    uint32_t high_bits = 0;  // bits 24 to 31 of r_info
};

Bytes reloc_table(const std::vector<Reloc>& relocs) {
    Bytes out;
    for (const Reloc& r : relocs) {
        put32(out, out.size(), r.offset);
        // Entries are eight bytes, an offset and an info word. {0x18, 2, 0, 1} becomes the offset
        // 0x18 and the info 0x00010002.
        put32(out, out.size(), r.kind | (r.offset_segment << 8) | (r.value_segment << 16) | (r.high_bits << 24));
    }
    return out;
}

// Segment 0: code at link address 0; segment 1: data at link address 0x1000.
ElfWriter prx_with(const Bytes& code, const std::vector<Reloc>& relocs, uint16_t type = corvane::kElfTypePspPrx) {
    ElfWriter w;
    w.type = type;
    w.entry = 0;
    w.segments.push_back({.vaddr = 0, .data = code});
    // One zero word is enough: the segment exists so that relocations can name a second base,
    // kBase + 0x1000 after loading.
    w.segments.push_back({.vaddr = 0x1000, .data = words({0})});
    // The relocation table is sections[0] of the writer, which later tests use to damage it.
    w.sections.push_back({.name = ".rel.text", .type = corvane::kElfSectionPspRelocation, .data = reloc_table(relocs)});
    return w;
}

// Pairs the loaded RAM with the counters of the same run, so a test can check both what changed
// and how it was counted.
struct Relocated {
    std::unique_ptr<GuestMemory> memory;
    corvane::RelocationStats stats;
};

// Takes the writer by value because build() is not const. The image is a temporary; the result
// holds only the memory and the counters.
Relocated relocate(ElfWriter w) {
    Relocated out{std::make_unique<GuestMemory>(k32MiB), {}};
    out.stats = Elf32Image::from_bytes(w.build(), "fixture").load_and_relocate(*out.memory, kBase);
    return out;
}

TEST(ElfRelocation, AppliesEachKind) {
    // The word's byte offset is what the relocation entries below refer to, so inserting a word
    // shifts every later entry.
    const Bytes code = words({
        0x00000100,  // +0: word32 target
        0x0C000010,  // +4: jal 0x40
        0x3C040000,  // +8: lui a0, 0
        0x24848000,  // +12: addiu a0, a0, -0x8000
        0x00000000,  // +16
        0x12345678,  // +20: unsupported kind
        0x00000000,  // +24: word32 pointing at segment 1
    });
    const Relocated r = relocate(prx_with(code, {
        {0, 2},
        {4, 4},
        {8, 5},
        {12, 6},
        {20, 7},
        {0x18, 2, 0, 1},  // word32 in the code that points at segment 1
    }));
    const GuestMemory& m = *r.memory;
    EXPECT_EQ(m.load32(kBase + 0), kBase + 0x100);
    // The jump field holds the target divided by four: 0x10 + (0x08804000 >> 2) = 0x02201010, and
    // the opcode bits 0x0C000000 on top give 0x0E201010.
    EXPECT_EQ(m.load32(kBase + 4), 0x0E201010u);
    // full = 0x08804000 + 0 - 0x8000 = 0x087FC000; the low half is negative, so the high half rounds up.
    EXPECT_EQ(m.load32(kBase + 8), 0x3C040880u);
    // The low half is 0x8000 + 0x4000 = 0xC000. As a signed offset that is -0x4000, and 0x08800000
    // - 0x4000 gives back 0x087FC000.
    EXPECT_EQ(m.load32(kBase + 12), 0x2484C000u);
    EXPECT_EQ(m.load32(kBase + 20), 0x12345678u);
    EXPECT_EQ(m.load32(kBase + 0x18), kBase + 0x1000);
    // The total counts the unsupported entry too, so it equals the sum of the counters below it.
    EXPECT_EQ(r.stats.total, 6u);
    EXPECT_EQ(r.stats.word32, 2u);
    EXPECT_EQ(r.stats.jump26, 1u);
    EXPECT_EQ(r.stats.hi16, 1u);
    EXPECT_EQ(r.stats.lo16, 1u);
    EXPECT_EQ(r.stats.unsupported, 1u);
    EXPECT_EQ(r.stats.skipped, 0u);
}

TEST(ElfRelocation, Hi16PairsWithTheFirstLaterMatchingLo16) {
    // Pairing with a low half of 0x4000 would carry into the high half (0x0881);
    // only the partner at +12 (low half 4) gives 0x0880.
    const Bytes code = words({
        0x24A54000,  // +0: an earlier LO16
        0x3C050000,  // +4: lui a1, 0
        0x24A54000,  // +8: LO16 of another value segment
        0x24A50004,  // +12: the partner
        0x24A54000,  // +16: a second matching LO16, too late
    });
    // Pairing goes by table order and by matching segments: the entry for +0 comes before the
    // HI16, and the one for +8 names value segment 1, so both are passed over.
    const Relocated r = relocate(prx_with(code, {{0, 6}, {4, 5}, {8, 6, 0, 1}, {12, 6}, {16, 6}}));
    EXPECT_EQ(r.memory->load32(kBase + 4), 0x3C050880u);
    EXPECT_EQ(r.stats.hi16, 1u);
    // Pairing does not use up a LO16; all four are still applied and counted in their own right.
    EXPECT_EQ(r.stats.lo16, 4u);

    // Bits 24 to 31 of r_info take part in the match too: now +16 is the partner.
    const Relocated other = relocate(prx_with(code, {{4, 5, 0, 0, 1}, {8, 6, 0, 1}, {12, 6}, {16, 6, 0, 0, 1}}));
    // The partner's low half is now 0x4000, and 0x08804000 + 0x4000 = 0x08808000. Its low half is
    // negative as a signed number, so the high half becomes 0x0881.
    EXPECT_EQ(other.memory->load32(kBase + 4), 0x3C050881u);
}

TEST(ElfRelocation, SkipsWhatCannotBeApplied) {
    // By offset: +0 a lui, +4 an addiu with -0x8000, +8 a jal, +12 a zero word and +16 the value
    // 0x100.
    const Bytes code = words({0x3C040000, 0x24848000, 0x0C000010, 0x00000000, 0x00000100});
    const Relocated r = relocate(prx_with(code, {
        {4, 6},                 // LO16 before its HI16: applied on its own
        {0, 5},                 // HI16 whose only partner lies before it: skipped
        {9, 4},                 // unaligned jump: skipped
        {13, 2},                // unaligned word: applied
        {0x017FC000, 2},        // 0x0A000000, past 32 MiB of RAM: skipped
        {8, 4, 2, 0},           // offset segment out of range: skipped
        {16, 2, 0, 9},          // value segment out of range: skipped
    }));
    const GuestMemory& m = *r.memory;
    // A HI16 without a later partner is left as it was, because the carry from the low half is
    // unknown.
    EXPECT_EQ(m.load32(kBase + 0), 0x3C040000u);
    EXPECT_EQ(m.load32(kBase + 4), 0x2484C000u);
    EXPECT_EQ(m.load32(kBase + 8), 0x0C000010u);
    // The four bytes at +13 were all zero.
    EXPECT_EQ(m.load32(kBase + 13), kBase);
    EXPECT_EQ(m.load32(kBase + 16), 0x00000108u);  // its top byte spilled into the next word
    EXPECT_EQ(r.stats.total, 7u);
    EXPECT_EQ(r.stats.lo16, 1u);
    EXPECT_EQ(r.stats.word32, 1u);
    EXPECT_EQ(r.stats.hi16, 0u);
    EXPECT_EQ(r.stats.jump26, 0u);
    // The HI16, the unaligned jump, the address past RAM and the two bad segment numbers. With one
    // LO16 and one word that accounts for all seven entries.
    EXPECT_EQ(r.stats.skipped, 5u);
}

TEST(ElfRelocation, FixedElfIsLeftUntouched) {
    // The same fixture as a PRX would have, relocation section included, but with the type of a
    // fixed executable.
    ElfWriter w = prx_with(words({0x100}), {{0, 2}}, 2);
    // A fixed ELF is loaded where it is linked, so both segments need real RAM addresses.
    w.segments[0].vaddr = kBase;
    w.segments[1].vaddr = kBase + 0x1000;
    const Relocated r = relocate(w);
    EXPECT_EQ(r.memory->load32(kBase), 0x100u);
    EXPECT_EQ(r.stats.total, 0u);
    // The list of sites follows the same rule as loading: a fixed ELF has none.
    EXPECT_TRUE(Elf32Image::from_bytes(w.build(), "fixed").relocation_sites(kBase).empty());
}

TEST(ElfRelocation, RefusesSectionsOfPartialEntries) {
    ElfWriter w = prx_with(words({0x100}), {{0, 2}});
    // Twelve bytes are one entry and a half.
    w.sections[0].data.resize(12);
    const Elf32Image image = Elf32Image::from_bytes(w.build(), "fixture");
    GuestMemory memory(k32MiB);
    EXPECT_EQ(error_of([&] { image.load_and_relocate(memory, kBase); }), "Malformed PSP relocation section .rel.text");
    // Listing the sites reads the same table without going through loading, so it has to refuse it
    // separately.
    EXPECT_EQ(error_of([&] { image.relocation_sites(kBase); }), "Malformed PSP relocation section .rel.text");
}

TEST(ElfRelocation, SitesListEntriesWithValidSegments) {
    const Elf32Image image = Elf32Image::from_bytes(
        prx_with(words({0, 0}), {{0, 2}, {4, 5, 1, 0}, {8, 6, 2, 0}, {12, 6, 0, 3}, {0x20000000, 7}}).build(), "fixture");
    // The fixture has segments 0 and 1 only, so the entries naming offset segment 2 and value
    // segment 3 are left out and three of the five remain.
    const auto sites = image.relocation_sites(kBase);
    ASSERT_EQ(sites.size(), 3u);
    EXPECT_EQ(sites[0].address, kBase);
    EXPECT_EQ(sites[0].kind, 2u);
    // Offset 4 inside segment 1, which is linked at 0x1000.
    EXPECT_EQ(sites[1].address, kBase + 0x1004);
    EXPECT_EQ(sites[1].kind, 5u);
    EXPECT_EQ(sites[1].offset_segment, 1u);
    EXPECT_EQ(sites[2].address, kBase + 0x20000000);  // nothing is checked against memory
    // An unsupported kind is still listed, so callers must look at the kind before using a site.
    EXPECT_EQ(sites[2].kind, 7u);
}

// ---------------------------------------------------------------- module information and imports

Bytes module_info_record(const std::string& name, uint32_t imports_start, uint32_t imports_end) {
    // The 52 bytes are a 16-bit attribute word, two version bytes, 28 name bytes at offset 4, then
    // five words from offset 32: gp, the start and end of the exports, and the start and end of
    // the imports.
    Bytes r(52, 0);
    put16(r, 0, 0x1007);
    r[2] = 1;
    r[3] = 2;
    // Longer names are cut at 28 bytes, and a name of exactly 28 gets no terminator.
    for (size_t i = 0; i < name.size() && i < 28; ++i) r[4 + i] = static_cast<uint8_t>(name[i]);
    put32(r, 32, 0x08890000);
    put32(r, 36, 0x08850000);
    put32(r, 40, 0x08850010);
    put32(r, 44, imports_start);
    put32(r, 48, imports_end);
    return r;
}

TEST(ElfModuleInfo, FoundBySectionOrByTheFirstSegmentsPaddr) {
    // The record sits at file offset 16 of the segment's data (link address 0x10).
    Bytes code = words({0, 0, 0, 0});
    // A name that fills its field checks that reading stops at 28 bytes instead of running on into
    // the gp value.
    const Bytes record = module_info_record(std::string(28, 'N'), 0x100, 0x200);
    code.insert(code.end(), record.begin(), record.end());

    ElfWriter by_section;
    by_section.type = corvane::kElfTypePspPrx;
    by_section.segments.push_back({.vaddr = 0, .paddr = 0, .data = code});
    // The section's address leads to the record; its data matters here only for being at least 52
    // bytes long.
    by_section.sections.push_back({.name = ".rodata.sceModuleInfo", .addr = 0x10, .data = record});
    EXPECT_EQ(Elf32Image::from_bytes(by_section.build(), "f").module_info_address(kBase), kBase + 0x10);

    // A 51-byte section is passed over; the first segment's paddr (bit 31 ignored) names the file offset.
    ElfWriter by_paddr = by_section;
    // One byte too short for a record. The address 0x999 set next is wrong on purpose, so using
    // this section would show in the result.
    by_paddr.sections[0].data.resize(51);
    by_paddr.sections[0].addr = 0x999;
    by_paddr.sections.push_back({.name = ".sceModuleInfo", .addr = 0x777, .data = record});  // later: not looked at
    const Bytes laid_out = by_paddr.build();  // learn the segment's file offset
    const uint32_t segment_offset = get32(laid_out, by_paddr.segment_header_at[0] + 4);
    // paddr holds a position in the file, not an address. The first build was needed to learn
    // where the segment data starts, and the second has the same layout because only this field's
    // value changes.
    by_paddr.segments[0].paddr = 0x80000000u | (segment_offset + 16);
    const Elf32Image image = Elf32Image::from_bytes(by_paddr.build(), "f");
    // The file position lies 16 bytes into the segment's data, so the record's address is the
    // segment's link address 0 plus 0x10 plus the load base.
    EXPECT_EQ(image.module_info_address(kBase), kBase + 0x10);

    GuestMemory memory(k32MiB);
    // The record is read from guest memory, so the image has to be loaded before find_module_info
    // is called.
    image.load_into(memory, kBase);
    const auto info = image.find_module_info(memory, kBase);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->attributes, 0x1007);
    EXPECT_EQ(info->version[0], 1);
    EXPECT_EQ(info->version[1], 2);
    EXPECT_EQ(info->name, std::string(28, 'N'));  // fills all 28 bytes, no terminator
    EXPECT_EQ(info->gp, 0x08890000u);
    EXPECT_EQ(info->exports_start, 0x08850000u);
    EXPECT_EQ(info->exports_end, 0x08850010u);
    EXPECT_EQ(info->imports_start, 0x100u);
    EXPECT_EQ(info->imports_end, 0x200u);
    EXPECT_EQ(info->address, kBase + 0x10);

    // A paddr whose record would run past the segment's file bytes: none.
    by_paddr.segments[0].paddr = segment_offset + 17;
    // The segment has 16 + 52 = 68 file bytes, and a record starting at byte 17 would need 69.
    EXPECT_EQ(Elf32Image::from_bytes(by_paddr.build(), "f").module_info_address(kBase), 0u);
    by_paddr.segments[0].paddr = segment_offset - 4;
    // A position before the segment's first byte is not accepted either; 0 is the answer for "no
    // record".
    EXPECT_EQ(Elf32Image::from_bytes(by_paddr.build(), "f").module_info_address(kBase), 0u);
    EXPECT_EQ(Elf32Image::from_bytes(ElfWriter{}.build(), "f").module_info_address(kBase), 0u);
}

TEST(ElfModuleInfo, NoneWhenTheRecordIsNotInGuestMemory) {
    ElfWriter w = simple_elf();
    // The record would end at 0x09FFFFE0 + 52 = 0x0A000014, 20 bytes past the end of 32 MiB of
    // RAM.
    w.sections.push_back({.name = ".sceModuleInfo", .addr = 0x09FFFFE0, .data = Bytes(52, 0)});
    const Elf32Image image = Elf32Image::from_bytes(w.build(), "f");
    GuestMemory memory(k32MiB);
    // The address comes from the headers alone and is reported as it stands; only reading the
    // record shows that it does not fit.
    EXPECT_EQ(image.module_info_address(kBase), 0x09FFFFE0u);
    EXPECT_FALSE(image.find_module_info(memory, kBase).has_value());
}

// Import entries written straight into guest memory.
struct ImportTables {
    GuestMemory memory{k32MiB};
    // Never loaded into memory: it is here because scan_imports is a member of the image, and the
    // tables it walks are written by entry() and text().
    Elf32Image image = Elf32Image::from_bytes(valid_bytes(), "f");
    static constexpr uint32_t kTable = 0x08900000;

    // Writes one 20-byte entry: name address, a fixed word, the entry length in words at +8, the
    // function count at +10, then the addresses of the NID and stub tables. A length above 5 makes
    // the entry longer, and nothing is stored in the extra words.
    void entry(uint32_t at, uint32_t name, uint8_t words, uint16_t count, uint32_t nids, uint32_t stubs) {
        memory.store32(at, name);
        memory.store32(at + 4, 0x00010000);
        memory.store8(at + 8, words);
        memory.store16(at + 10, count);
        memory.store32(at + 12, nids);
        memory.store32(at + 16, stubs);
    }
    void text(uint32_t at, const std::string& s) {
        // Runs one step past the text to store the terminating zero.
        for (size_t i = 0; i <= s.size(); ++i) memory.store8(at + static_cast<uint32_t>(i), i < s.size() ? s[i] : 0);
    }
    // Only the import range is filled in; the other module fields keep their defaults.
    std::vector<corvane::PspImport> scan(uint32_t start, uint32_t end) {
        corvane::PspModuleInfo info;
        info.imports_start = start;
        info.imports_end = end;
        return image.scan_imports(memory, info);
    }
};

TEST(ElfImports, EntryLengthDecidesTheStride) {
    ImportTables t;
    const uint32_t a = ImportTables::kTable;
    t.text(0x08901000, "IoFileMgrForUser");
    t.text(0x08901100, "ThreadManForUser");
    t.text(0x08901200, "sceDisplay");
    // One NID table shared by the entries: the first uses 0x1000 and 0x1001, and the second starts
    // eight bytes in at 0x1002.
    for (uint32_t i = 0; i < 3; ++i) t.memory.store32(0x08902000 + 4 * i, 0x1000 + i);
    t.entry(a, 0x08901000, 0, 2, 0x08902000, 0x08903000);       // length 0: 20 bytes
    t.entry(a + 20, 0x08901100, 6, 1, 0x08902008, 0x08903100);  // length 6: 24 bytes
    t.entry(a + 44, 0x08901200, 5, 0, 0x08902000, 0x08903000);  // no functions
    // The entries take 20 + 24 + 20 = 64 bytes. Reading length 6 as 20 bytes, or length 0 as no
    // step at all, would put the scan on the wrong entry.
    const auto imports = t.scan(a, a + 64);
    // Two functions from the first entry, one from the second and none from the third.
    ASSERT_EQ(imports.size(), 3u);
    EXPECT_EQ(imports[0].module, "IoFileMgrForUser");
    EXPECT_EQ(imports[0].nid, 0x1000u);
    EXPECT_EQ(imports[0].stub, 0x08903000u);
    EXPECT_EQ(imports[1].nid, 0x1001u);
    // Stubs are eight bytes apart, so the second function of an entry lies at the stub table plus
    // 8, while NIDs are four bytes apart.
    EXPECT_EQ(imports[1].stub, 0x08903008u);
    EXPECT_EQ(imports[2].module, "ThreadManForUser");
    EXPECT_EQ(imports[2].nid, 0x1002u);
    EXPECT_EQ(imports[2].stub, 0x08903100u);
    EXPECT_TRUE(t.scan(a, a).empty());
    // A range that ends before it starts counts as empty rather than as an error.
    EXPECT_TRUE(t.scan(a + 20, a).empty());
}

TEST(ElfImports, CorruptTablesHaveTheirSentences) {
    const uint32_t a = ImportTables::kTable;
    struct Case {
        const char* what;
        std::function<void(ImportTables&)> setup;
        uint32_t start, end;
        std::string message;
    };
    // Gives the entry a readable module name, so that a row fails for its own defect and not for a
    // missing name.
    auto named = [](ImportTables& t) { t.text(0x08901000, "sceCtrl"); };
    // The numbers sit right at the limits of RAM, which ends at 0x0A000000. An entry at 0x09FFFFF0
    // has 16 of its 20 bytes inside. The one at 0x09FFFFE0 fits, but the next, at 0x09FFFFF4, has
    // just 12 bytes left. Two NIDs from 0x09FFFFFC need 8 bytes where 4 remain, and two stubs from
    // 0x09FFFFF8 need 16 where 8 remain.
    const std::vector<Case> cases = {
        {"entry outside memory", [](ImportTables&) {}, 0x09FFFFF0, 0x0A000010,
         "Invalid PSP import stub table at 0x09FFFFF0"},
        {"entry running past imports_end", [&](ImportTables& t) { named(t); t.entry(a, 0x08901000, 5, 0, 0, 0); },
         a, a + 16, "Corrupt PSP import table length at " + corvane::hex32(a)},
        {"length 6 past imports_end", [&](ImportTables& t) { named(t); t.entry(a, 0x08901000, 6, 0, 0, 0); },
         a, a + 20, "Corrupt PSP import table length at " + corvane::hex32(a)},
        {"second entry running off the end of RAM",
         [&](ImportTables& t) { named(t); t.entry(0x09FFFFE0, 0x08901000, 0, 0, 0x08902000, 0x08903000); },
         0x09FFFFE0, 0xFFFFFFFF, "Invalid PSP import stub table at 0x09FFFFF4"},
        {"unterminated module name",
         [&](ImportTables& t) { for (uint32_t i = 0; i < 128; ++i) t.memory.store8(0x08901000 + i, 'x'); t.entry(a, 0x08901000, 5, 0, 0, 0); },
         a, a + 20, "Unterminated guest string at 0x08901000"},
        {"NID table outside RAM", [&](ImportTables& t) { named(t); t.entry(a, 0x08901000, 5, 2, 0x09FFFFFC, 0x08903000); },
         a, a + 20, "PSP import NID table outside RAM"},
        {"stub table outside RAM", [&](ImportTables& t) { named(t); t.entry(a, 0x08901000, 5, 2, 0x08902000, 0x09FFFFF8); },
         a, a + 20, "PSP import stub table outside RAM"},
    };
    for (const Case& c : cases) {
        // Fresh memory for each row, so no entry or name is left over from the one before.
        ImportTables t;
        c.setup(t);
        EXPECT_EQ(error_of([&] { t.scan(c.start, c.end); }), c.message) << c.what;
    }
}

// ---------------------------------------------------------------- the kit's demo program

#if defined(SKELDA_DEMO_ELF) && defined(SKELDA_DEMO_PRX) && defined(SKELDA_GUEST_READELF)

std::string command_output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    // When the command cannot be started the result is empty, and the tests notice through missing
    // symbols or relocations.
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// One relocation as readelf prints it for the fixed-address ELF (kept by ld -q).
struct ReadelfRelocation {
    uint32_t site;
    uint32_t kind;
    std::string symbol;
};

std::vector<ReadelfRelocation> readelf_relocations(const std::string& path) {
    // Maps readelf's type names to the numbers used in PSP relocation entries. Lines with any
    // other type are dropped.
    const std::map<std::string, uint32_t> kinds = {
        {"R_MIPS_32", 2}, {"R_MIPS_26", 4}, {"R_MIPS_HI16", 5}, {"R_MIPS_LO16", 6}};
    std::vector<ReadelfRelocation> out;
    // The -W option keeps each relocation on one line, which the line-by-line parsing needs. The
    // quotes let the path contain spaces.
    std::istringstream lines(command_output(std::string(SKELDA_GUEST_READELF) + " -rW '" + path + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string offset, info, type, value, symbol;
        if (!(fields >> offset >> info >> type)) continue;
        const auto kind = kinds.find(type);
        // This test also drops headings, so the offset is converted from hex only on real
        // relocation rows.
        if (kind == kinds.end()) continue;
        fields >> value >> symbol;
        // The order of readelf's listing is kept, because pairing a HI16 with its next LO16
        // depends on it.
        out.push_back({static_cast<uint32_t>(std::stoul(offset, nullptr, 16)), kind->second, symbol});
    }
    return out;
}

std::map<std::string, uint32_t> readelf_symbols(const std::string& path) {
    std::map<std::string, uint32_t> out;
    std::istringstream lines(command_output(std::string(SKELDA_GUEST_READELF) + " -sW '" + path + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        // Symbol rows begin with a number and a colon, but so does the heading, whose first field
        // is "Num:". The hex check on the second field is what rules the heading out. If a name
        // occurs twice, the later row wins.
        if (fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name && num.back() == ':' &&
            value.find_first_not_of("0123456789abcdef") == std::string::npos)
            out[name] = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
    }
    return out;
}

struct LoadedDemo {
    Elf32Image image;
    std::unique_ptr<GuestMemory> memory;
    corvane::RelocationStats stats;
};

LoadedDemo load_demo(const char* path, uint32_t base) {
    // The memory starts out null because its size is known only after the image has been parsed.
    LoadedDemo demo{Elf32Image::from_file(path), nullptr, {}};
    demo.memory = std::make_unique<GuestMemory>(demo.image.required_ram_size(base));
    demo.stats = demo.image.load_and_relocate(*demo.memory, base);
    return demo;
}

// [first, end) of the loaded segments at their run-time addresses.
std::pair<uint32_t, uint32_t> loaded_range(const Elf32Image& image, uint32_t base) {
    // The starting values are reversed, so the first loadable segment sets both. Without one the
    // range comes back as 0xFFFFFFFF and 0, and a loop over it does nothing.
    uint32_t first = 0xFFFFFFFF, end = 0;
    for (size_t i = 0; i < image.segments().size(); ++i) {
        if (image.segments()[i].type != corvane::kElfSegmentLoad) continue;
        const uint32_t at = image.segment_runtime_address(i, base);
        first = std::min(first, at);
        // Uses the memory size, so the zero-filled tail of a segment is compared as well.
        end = std::max(end, at + image.segments()[i].memsz);
    }
    return {first, end};
}

TEST(ElfDemo, PrxAtTheLoadBaseMatchesTheLinkedElf) {
    const LoadedDemo elf = load_demo(SKELDA_DEMO_ELF, kBase);
    const LoadedDemo prx = load_demo(SKELDA_DEMO_PRX, kBase);
    EXPECT_FALSE(elf.image.is_psp_prx());
    EXPECT_TRUE(prx.image.is_psp_prx());
    EXPECT_EQ(elf.stats.total, 0u);
    EXPECT_EQ(prx.image.runtime_entry(kBase), elf.image.runtime_entry(kBase));
    // The entry keeps its distance from the base when the PRX is loaded elsewhere.
    EXPECT_EQ(prx.image.runtime_entry(0x09000000), elf.image.runtime_entry(kBase) - kBase + 0x09000000);

    const auto [first, end] = loaded_range(elf.image, kBase);
    EXPECT_EQ(loaded_range(prx.image, kBase), std::make_pair(first, end));
    ASSERT_EQ(first, kBase);
    for (uint32_t a = first; a < end; a += 4)
        ASSERT_EQ(prx.memory->load32(a), elf.memory->load32(a)) << "word at " << corvane::hex32(a);

    // Every PSP relocation stands for one of the ELF's own, of the same kind at the same word.
    std::map<uint32_t, uint32_t> elf_kinds;
    // The ELF also lists relocations for sections that are not loaded; those fall outside the
    // range and are left out.
    for (const ReadelfRelocation& r : readelf_relocations(SKELDA_DEMO_ELF))
        if (r.site >= first && r.site < end) elf_kinds[r.site] = r.kind;
    const auto sites = prx.image.relocation_sites(kBase);
    // The two counts agree only when no entry was dropped for a bad segment number.
    EXPECT_EQ(sites.size(), prx.stats.total);
    EXPECT_EQ(prx.stats.skipped + prx.stats.unsupported, 0u);
    // Together with the next check this makes sure the PRX really has relocations; an empty table
    // would pass the loop below without testing anything.
    EXPECT_GT(prx.stats.word32 + prx.stats.jump26, 0u);
    EXPECT_GT(prx.stats.hi16, 0u);
    EXPECT_EQ(prx.stats.hi16 + prx.stats.lo16 + prx.stats.word32 + prx.stats.jump26, prx.stats.total);
    // Checked in one direction: each PRX site must be known to the ELF, but the ELF may list
    // further ones.
    for (const corvane::RelocationSite& site : sites) {
        const auto found = elf_kinds.find(site.address);
        ASSERT_NE(found, elf_kinds.end()) << "no ELF relocation at " << corvane::hex32(site.address);
        EXPECT_EQ(found->second, site.kind) << corvane::hex32(site.address);
    }
}

TEST(ElfDemo, PrxAtAnotherBaseMovesWhatReadelfSaysMoves) {
    // Predict every word from the fixed ELF and its relocations as readelf lists them,
    // pairing each HI16 with the next LO16 of the same symbol as the linker does.
    constexpr uint32_t kOther = 0x08A00000;
    // 0x001FC000. Its low half 0xC000 is not zero, so low halves change and carries into the high
    // halves are tested too.
    const uint32_t delta = kOther - kBase;
    const LoadedDemo elf = load_demo(SKELDA_DEMO_ELF, kBase);
    const LoadedDemo prx = load_demo(SKELDA_DEMO_PRX, kOther);
    const auto [first, end] = loaded_range(elf.image, kBase);
    // Widens the low 16 bits as a signed number: 0xC000 becomes 0xFFFFC000, and adding that
    // subtracts 0x4000.
    auto sext16 = [](uint32_t w) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w))); };

    const auto relocs = readelf_relocations(SKELDA_DEMO_ELF);
    // Sites are taken at kBase so that they can be compared directly with the ELF's link
    // addresses.
    const std::set<uint32_t> moved = [&] {
        std::set<uint32_t> out;
        for (const corvane::RelocationSite& s : prx.image.relocation_sites(kBase)) out.insert(s.address);
        return out;
    }();
    std::map<uint32_t, uint32_t> expected;
    for (size_t i = 0; i < relocs.size(); ++i) {
        const ReadelfRelocation& r = relocs[i];
        // Relocations that the PRX does not carry are skipped; their words are expected to stay
        // unchanged.
        if (r.site < first || r.site >= end || !moved.count(r.site)) continue;
        const uint32_t w = elf.memory->load32(r.site);
        switch (r.kind) {
        case 2: expected[r.site] = w + delta; break;
        // The jump field counts words, so it moves by a quarter of the distance, and the mask
        // keeps a carry out of the opcode.
        case 4: expected[r.site] = (w & 0xFC000000u) | ((w + (delta >> 2)) & 0x03FFFFFFu); break;
        // The sum is cut to 16 bits; the carry it loses is made up for in the matching HI16.
        case 6: expected[r.site] = (w & 0xFFFF0000u) | ((w + delta) & 0xFFFFu); break;
        case 5: {
            size_t k = i + 1;
            while (k < relocs.size() && !(relocs[k].kind == 6 && relocs[k].symbol == r.symbol)) ++k;
            ASSERT_LT(k, relocs.size()) << "HI16 without LO16 at " << corvane::hex32(r.site);
            // Rebuilds the full address from both halves and moves it. With 0x0880 and 0xC000 this
            // is 0x087FC000 + 0x001FC000 = 0x089F8000. The low half 0x8000 is negative, so the
            // next line gives 0x08A0, and 0x08A00000 - 0x8000 is the address again.
            const uint32_t full = (w << 16) + sext16(elf.memory->load32(relocs[k].site)) + delta;
            expected[r.site] = (w & 0xFFFF0000u) | ((full - sext16(full)) >> 16);
            break;
        }
        }
    }
    // The predicted sites were all taken from the moved ones, so equal counts mean that none is
    // missing.
    EXPECT_EQ(expected.size(), moved.size());
    for (uint32_t a = first; a < end; a += 4) {
        const auto e = expected.find(a);
        // A word without a prediction must be the same as in the fixed ELF.
        const uint32_t want = e != expected.end() ? e->second : elf.memory->load32(a);
        ASSERT_EQ(prx.memory->load32(a - kBase + kOther), want) << "link address " << corvane::hex32(a);
    }
}

TEST(ElfDemo, ImportScanListsEveryStubOfEveryModule) {
    // The function name is used to look up the stub's symbol and to label failures; the scan
    // itself reports only module, NID and stub.
    struct Row {
        const char* module;
        const char* function;
        uint32_t nid;
    };
    // In the order the program lists them; the start-up code's exit import comes last.
    const std::vector<Row> rows = {
        {"IoFileMgrForUser", "sceIoOpen", 0x109F50BC},
        {"IoFileMgrForUser", "sceIoRead", 0x6A638D83},
        {"IoFileMgrForUser", "sceIoWrite", 0x42EC03AC},
        {"IoFileMgrForUser", "sceIoClose", 0x810C4BC3},
        {"ThreadManForUser", "sceKernelDelayThread", 0xCEADEB47},
        {"ThreadManForUser", "sceKernelGetSystemTimeLow", 0x369ED59D},
        {"UtilsForUser", "sceKernelLibcClock", 0x91E4F6A7},
        {"sceDisplay", "sceDisplaySetMode", 0x0E20F177},
        {"sceDisplay", "sceDisplaySetFrameBuf", 0x289D82FE},
        {"sceDisplay", "sceDisplayWaitVblankStart", 0x984C27E7},
        {"sceCtrl", "sceCtrlSetSamplingCycle", 0x6A2774F3},
        {"sceCtrl", "sceCtrlSetSamplingMode", 0x1F4011E6},
        {"sceCtrl", "sceCtrlReadBufferPositive", 0x1F803938},
        {"sceGe_user", "sceGeListEnQueue", 0xAB49E76A},
        {"sceGe_user", "sceGeListSync", 0x03444EB4},
        {"sceGe_user", "sceGeDrawSync", 0xB287BD61},
        {"LoadExecForUser", "sceKernelExitGame", 0x05572A5F},
    };
    // Symbols come from the fixed ELF and serve both files, because the PRX is loaded at the base
    // where the ELF is linked.
    const auto symbols = readelf_symbols(SKELDA_DEMO_ELF);
    for (const char* path : {SKELDA_DEMO_ELF, SKELDA_DEMO_PRX}) {
        const LoadedDemo demo = load_demo(path, kBase);
        const auto info = demo.image.find_module_info(*demo.memory, kBase);
        ASSERT_TRUE(info.has_value()) << path;
        EXPECT_EQ(info->name, "demo");
        EXPECT_EQ(info->address, symbols.at("module_info"));
        const auto imports = demo.image.scan_imports(*demo.memory, *info);
        // Stops here on a different count, since the loop below indexes both lists by row.
        ASSERT_EQ(imports.size(), rows.size()) << path;
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(imports[i].module, rows[i].module) << path << " row " << i;
            // Compared as hex text, so that a failure prints NIDs and addresses in readable form.
            EXPECT_EQ(corvane::hex32(imports[i].nid), corvane::hex32(rows[i].nid)) << rows[i].function;
            EXPECT_EQ(corvane::hex32(imports[i].stub), corvane::hex32(symbols.at(rows[i].function))) << rows[i].function;
        }
    }
}

#else

// Shows up as a skipped test, so a run without the guest programs does not look as if the demo had
// been checked.
TEST(ElfDemo, NeedsTheGuestBuild) { GTEST_SKIP() << "built without the guest programs (SKELDA_BUILD_GUEST=OFF)"; }

#endif

}  // namespace
