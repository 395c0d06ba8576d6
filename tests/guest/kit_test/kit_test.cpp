// Checks of the guest test kit on the files the build makes: the NIDs it
// computes, the demo executable and its relocatable module, the instruction
// macros, and the disc image.

#include "elf_view.h"
#include "kit_nids.h"
#include "tools/mkprx/prx_convert.h"

#include "runtime/error.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Checks the built guest programs from several sides: through readelf, by decoding their tables
// directly, by running the guest assembler, and by calling the converter. The central check loads
// a module with load_module, a small relocating loader, and compares the result with the
// fixed-address executable or with the same module at another base. ElfView supplies the decoded
// files, and image offsets count from the load base, so a guest address must have the base
// subtracted before it is used as an index.
constexpr uint32_t kLinkBase = 0x08804000;

// status is the exit code, or -1 when the command did not exit normally.
struct CommandResult {
    int status;
    std::string output;
};

// Runs a shell command with stdin from `input`, capturing stdout and stderr.
// The input file's name is the process's own: tests of this binary run side by side.
CommandResult run(const std::string& command, const std::string& input = "") {
    std::string input_path = testing::TempDir() + "kit_test_input_XXXXXX";
    // mkstemp replaces the Xs in place, so input_path then holds the real name used for the
    // redirection and the removal.
    const int fd = ::mkstemp(input_path.data());
    if (fd < 0)
        throw std::runtime_error("cannot make " + input_path);
    ::close(fd);
    {
        // The enclosing block closes the stream, so the input is on disk before the command opens
        // it.
        std::ofstream out(input_path, std::ios::binary | std::ios::trunc);
        out << input;
    }
    FILE* pipe = popen((command + " < " + input_path + " 2>&1").c_str(), "r");
    if (!pipe) {
        std::remove(input_path.c_str());
        throw std::runtime_error("cannot run " + command);
    }
    std::string output;
    std::array<char, 4096> buffer{};
    size_t n;
    // Output is drained to its end before pclose, since a command with much to say would otherwise
    // block on a full pipe.
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        output.append(buffer.data(), n);
    const int status = pclose(pipe);
    std::remove(input_path.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Little-endian on any host; an offset beyond the image throws through at().
uint32_t load32(const std::vector<uint8_t>& image, uint32_t offset) {
    return uint32_t(image.at(offset)) | uint32_t(image.at(offset + 1)) << 8 | uint32_t(image.at(offset + 2)) << 16 |
           uint32_t(image.at(offset + 3)) << 24;
}
void store32(std::vector<uint8_t>& image, uint32_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        image.at(offset + i) = uint8_t(value >> (8 * i));
}
// Stops at a zero byte or at the image's end, so an unterminated string cannot run past it.
std::string cstring_at(const std::vector<uint8_t>& image, uint32_t offset) {
    std::string text;
    while (offset < image.size() && image[offset])
        text += char(image[offset++]);
    return text;
}

// The result of one load. Entries that cannot be applied are counted as skipped, and unknown kinds
// as unsupported, so a test can insist that both are zero.
struct Relocated {
    std::vector<uint8_t> image;  // guest memory from the load base
    std::map<uint32_t, uint32_t> kinds_applied;
    uint32_t skipped = 0, unsupported = 0;
    struct Site {
        uint32_t offset, kind, partner;  // partner: the LO16 a HI16 took its carry from
    };
    // Only sites that were really written are listed, each by its offset in the image.
    std::vector<Site> sites;
};

// Loads a PSP module at `base` and applies its relocations the way the
// executable loader does: every target word is read before any is written,
// and a HI16 takes its carry from the next LO16 with the same segment fields.
Relocated load_module(const ElfView& prx, uint32_t base) {
    Relocated r;
    uint32_t lowest = 0;
    r.image = prx.image(lowest);
    // A module is linked from address zero, so its addresses and image offsets are the same
    // numbers.
    EXPECT_EQ(lowest, 0u);
    std::vector<uint32_t> segment_address;
    for (const ElfView::Segment& s : prx.segments)
        segment_address.push_back(s.vaddr + base);
    for (const ElfView::Section& section : prx.sections) {
        // This is the PSP's own relocation section type.
        if (section.type != 0x700000A0)
            continue;
        struct Entry {
            uint32_t info, target, word;
            bool usable;
        };
        std::vector<Entry> entries;
        for (uint32_t at = section.offset; at < section.offset + section.size; at += 8) {
            // Each 8-byte entry holds an offset and an info word. Bits 0 to 3 of info give the
            // kind, bits 8 to 15 the segment being patched, and bits 16 to 23 the segment whose
            // address is added. For example, 0x00010005 patches a HI16 in segment 0 with the
            // address of segment 1.
            const uint32_t offset = prx.u32(at), info = prx.u32(at + 4);
            const uint32_t segment = (info >> 8) & 0xFF;
            Entry e{info, 0, 0, false};
            if (segment < segment_address.size()) {
                // Subtracting the base turns the guest address into an image offset.
                e.target = segment_address[segment] + offset - base;
                // A plain word of kind 2 may sit at any address, but the other kinds patch
                // instructions, which are aligned to four bytes.
                e.usable = e.target + 4 <= r.image.size() && ((info & 0xF) == 2 || e.target % 4 == 0);
            }
            if (e.usable)
                e.word = load32(r.image, e.target);
            else
                ++r.skipped;
            // Unusable entries are stored too; the second pass ignores them without counting them
            // twice.
            entries.push_back(e);
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            if (!e.usable)
                continue;
            const uint32_t value_segment = (e.info >> 16) & 0xFF;
            if (value_segment >= segment_address.size()) {
                ++r.skipped;
                continue;
            }
            // The addend is the word as it was read in the first pass, not what an earlier entry
            // may have written there.
            const uint32_t v = segment_address[value_segment], w = e.word;
            uint32_t out, partner_offset = 0;
            switch (e.info & 0xF) {
            case 2:
                out = w + v;
                break;
            case 4:
                // A jump keeps its six opcode bits and holds a word address in the other 26. A
                // base of 0x08804000 therefore adds 0x02201000 to the field.
                out = (w & 0xFC000000) | ((w + (v >> 2)) & 0x03FFFFFF);
                break;
            case 5: {
                const Entry* partner = nullptr;
                // An exclusive or of at most 0xFF means the two entries differ only in their
                // lowest byte, so both segment fields agree.
                for (size_t k = i + 1; k < entries.size() && !partner; ++k)
                    if (entries[k].usable && (entries[k].info & 0xF) == 6 && (entries[k].info ^ e.info) <= 0xFF)
                        partner = &entries[k];
                if (!partner) {
                    ++r.skipped;
                    continue;
                }
                partner_offset = partner->target;
                // The low half is signed when the processor adds it, so the full address has to be
                // formed before the high half is known.
                const uint32_t full = v + (w << 16) + uint32_t(int32_t(int16_t(partner->word & 0xFFFF)));
                // Removing the signed low half rounds the high half up when needed. With v =
                // 0x08804000, a high half of 1 and a low half of 0x4000, full is 0x08818000; its
                // low half counts as -0x8000, so the high half becomes 0x0882.
                out = (w & 0xFFFF0000) | ((full - uint32_t(int32_t(int16_t(full & 0xFFFF)))) >> 16);
                break;
            }
            case 6:
                // The low half wraps within 16 bits; any carry is already in the matching HI16.
                out = (w & 0xFFFF0000) | ((w + v) & 0xFFFF);
                break;
            default:
                ++r.unsupported;
                // Leaves before the store, so an unsupported entry changes no word and adds no
                // site.
                continue;
            }
            ++r.kinds_applied[e.info & 0xF];
            store32(r.image, e.target, out);
            r.sites.push_back({e.target, e.info & 0xF, partner_offset});
        }
    }
    return r;
}

TEST(GuestKitNids, AreTheFirstFourSha1BytesLittleEndian) {
    const std::map<std::string, uint32_t> psp = {
        {"sceIoOpen", 0x109F50BC},         {"sceIoRead", 0x6A638D83},
        {"sceKernelExitGame", 0x05572A5F}, {"sceKernelDelayThread", 0xCEADEB47},
        {"sceKernelCreateThread", 0x446D8DE6},
    };
    // Equal sizes catch a name missing from the generated table, and at() below throws for a name
    // that is not expected.
    ASSERT_EQ(std::size(kKitNids), psp.size());
    for (const KitNid& nid : kKitNids)
        EXPECT_EQ(nid.value, psp.at(nid.name)) << nid.name;
}

TEST(GuestKitDemo, ReadelfSeesAnElf32LittleEndianMipsExecutableAt0x08804000) {
    const CommandResult header = run(std::string(KIT_READELF) + " -h " + KIT_DEMO_ELF);
    ASSERT_EQ(header.status, 0) << header.output;
    // The spacing is part of readelf's own layout, so these strings must match it exactly.
    for (const char* line : {"Class:                             ELF32", "little endian", "MIPS R3000",
                             "EXEC (Executable file)", "Entry point address:               0x8804000"})
        EXPECT_NE(header.output.find(line), std::string::npos) << line << "\n" << header.output;
    // The wide format keeps each section on one line, which the search below relies on.
    const CommandResult sections = run(std::string(KIT_READELF) + " -W -S " + KIT_DEMO_ELF);
    ASSERT_EQ(sections.status, 0) << sections.output;
    // Only the leading digits of the address are matched, so the section may move within that
    // range.
    EXPECT_NE(sections.output.find(".rodata.sceModuleInfo PROGBITS        08804"), std::string::npos)
        << sections.output;
}

// Module name -> NIDs, read through the module information; checks each
// entry's length and stubs on the way.
std::map<std::string, std::vector<uint32_t>> imports_of(const ElfView& elf, std::string& module_name) {
    std::map<std::string, std::vector<uint32_t>> imported;
    uint32_t base = 0;
    const std::vector<uint8_t> image = elf.image(base);
    const ElfView::Section* info = elf.section(".rodata.sceModuleInfo");
    const ElfView::Section* stubs = elf.section(".sceStub.text");
    // ADD_FAILURE is used because a fatal assertion cannot return from a function with a result.
    if (!info || !stubs) {
        ADD_FAILURE() << "no module information or stubs";
        return imported;
    }
    // The 52 bytes hold the name at 4, gp at 32, the export bounds at 36 and 40, and the import
    // bounds at 44 and 48.
    EXPECT_EQ(info->size, 52u);
    const uint32_t at = info->addr - base;
    module_name = cstring_at(image, at + 4);
    EXPECT_EQ(load32(image, at + 36), load32(image, at + 40)) << "no exports";
    const uint32_t imports_start = load32(image, at + 44), imports_end = load32(image, at + 48);
    // Each import entry is five words: the module name's address at 0, the function count at 10,
    // and the addresses of the NID and stub tables at 12 and 16.
    for (uint32_t entry = imports_start; entry < imports_end; entry += 20) {
        const uint32_t e = entry - base;
        EXPECT_EQ(image.at(e + 8), 5) << "entry length in words";
        const uint16_t count = uint16_t(image.at(e + 10) | image.at(e + 11) << 8);
        // nids becomes an image offset, while stub_table stays an address because it is compared
        // with the section's bounds.
        const uint32_t nids = load32(image, e + 12) - base, stub_table = load32(image, e + 16);
        const std::string module = cstring_at(image, load32(image, e) - base);
        for (uint32_t i = 0; i < count; ++i) {
            imported[module].push_back(load32(image, nids + 4 * i));
            // A stub is two instructions, 8 bytes, and the whole of it must lie in the stub
            // section.
            const uint32_t stub = stub_table + 8 * i;
            EXPECT_GE(stub, stubs->addr);
            EXPECT_LE(stub + 8, stubs->addr + stubs->size);
            EXPECT_EQ(load32(image, stub - base), 0x03E00008u) << "jr ra";
        }
    }
    return imported;
}

TEST(GuestKitDemo, ModuleInfoListsEveryImportWithItsNidsAndStubs) {
    const ElfView elf = ElfView::read(KIT_DEMO_ELF);
    ASSERT_EQ(elf.entry, kLinkBase);
    // 0x3C1C is the upper half of a lui into gp.
    ASSERT_EQ(elf.u32(elf.segments.at(0).offset) >> 16, 0x3C1Cu) << "the entry sets gp first";
    std::string name;
    // The vectors compare in order, so the NIDs must appear in the order of the program's import
    // table, without repeats.
    const std::map<std::string, std::vector<uint32_t>> expected = {
        {"IoFileMgrForUser", {0x109F50BC, 0x6A638D83, 0x42EC03AC, 0x810C4BC3}},
        {"ThreadManForUser", {0xCEADEB47, 0x369ED59D}},
        {"UtilsForUser", {0x91E4F6A7}},
        {"sceDisplay", {0x0E20F177, 0x289D82FE, 0x984C27E7}},
        {"sceCtrl", {0x6A2774F3, 0x1F4011E6, 0x1F803938}},
        {"sceGe_user", {0xAB49E76A, 0x03444EB4, 0xB287BD61}},
        {"LoadExecForUser", {0x05572A5F}},
    };
    EXPECT_EQ(imports_of(elf, name), expected);
    EXPECT_EQ(name, "demo");
}

TEST(GuestKitImports, TakeAnExplicitNidAndListAFunctionOnce) {
    std::string name;
    // 0x12345678 shows that a NID given by hand reaches the table unchanged, and the single entry
    // below it that a function is listed once.
    const std::map<std::string, std::vector<uint32_t>> expected = {
        {"UtilsForUser", {0x12345678}},
        {"LoadExecForUser", {0x05572A5F}},
    };
    EXPECT_EQ(imports_of(ElfView::read(KIT_RELOCS_ELF), name), expected);
    EXPECT_EQ(name, "relocs");
}

TEST(GuestKitDemo, ModuleIsAPrxWithPspRelocationSections) {
    const CommandResult header = run(std::string(KIT_READELF) + " -h -S " + KIT_DEMO_PRX);
    ASSERT_EQ(header.status, 0) << header.output;
    EXPECT_NE(header.output.find("(ffa0)"), std::string::npos) << header.output;
    EXPECT_NE(header.output.find("LOPROC+0xa0"), std::string::npos) << header.output;

    const ElfView prx = ElfView::read(KIT_DEMO_PRX);
    const ElfView elf = ElfView::read(KIT_DEMO_ELF);
    EXPECT_EQ(prx.type, 0xFFA0);
    // The executable starts at the link base and the module at zero, so the entry points differ by
    // exactly that base.
    EXPECT_EQ(prx.entry, elf.entry - kLinkBase);
    const ElfView::Section* info = prx.section(".rodata.sceModuleInfo");
    ASSERT_NE(info, nullptr);
    ASSERT_FALSE(prx.segments.empty());
    // The PSP uses this field to find the module information, not as a physical address.
    EXPECT_EQ(prx.segments[0].paddr, info->offset) << "first segment's paddr is the module info's file offset";
}

// An executable and the module converted from it, which the tests below compare as a pair.
struct ProgramFiles {
    const char* elf;
    const char* prx;
};
// The demo, and a fixture with addresses far into the data segment.
const ProgramFiles kModules[] = {{KIT_DEMO_ELF, KIT_DEMO_PRX}, {KIT_RELOCS_ELF, KIT_RELOCS_PRX}};

// Relocating a module to the address its executable was linked for must rebuild that executable
// word for word, which tests the converter's entries against the linker's own result.
void expect_loads_as_the_executable(const ProgramFiles& files) {
    SCOPED_TRACE(files.prx);
    const ElfView prx = ElfView::read(files.prx);
    const ElfView elf = ElfView::read(files.elf);
    uint32_t base = 0;
    const std::vector<uint8_t> executable = elf.image(base);
    const Relocated loaded = load_module(prx, kLinkBase);
    EXPECT_EQ(loaded.skipped, 0u);
    EXPECT_EQ(loaded.unsupported, 0u);
    // Requires each supported kind at least once, so a fixture that lost one cannot pass without
    // testing it.
    for (uint32_t kind : {2u, 4u, 5u, 6u})
        EXPECT_GT(loaded.kinds_applied.count(kind), 0u) << "kind " << kind;
    // Fatal, because the loop reads both images by the same offsets.
    ASSERT_EQ(loaded.image.size(), executable.size());
    for (uint32_t at = 0; at + 4 <= executable.size(); at += 4)
        ASSERT_EQ(load32(loaded.image, at), load32(executable, at)) << "word at " << corvane::hex32(base + at);
}

TEST(GuestKitModules, LoadedAtTheLinkBaseAreTheirExecutables) {
    for (const ProgramFiles& files : kModules)
        expect_loads_as_the_executable(files);
}

// Loads one module at two bases and compares the results, which also covers an address other than
// the one it was linked for.
void expect_every_pointer_moves(const ProgramFiles& files) {
    SCOPED_TRACE(files.prx);
    const ElfView prx = ElfView::read(files.prx);
    constexpr uint32_t kBase = 0x08A00000;
    const Relocated loaded = load_module(prx, kBase);
    EXPECT_EQ(loaded.skipped, 0u);
    const Relocated at_link = load_module(prx, kLinkBase);
    // The difference is 0x001FC000.
    const uint32_t delta = kBase - kLinkBase;

    // Module info: gp and the table bounds move; so do the import entries'
    // name, NID and stub pointers.
    const uint32_t info = prx.section(".rodata.sceModuleInfo")->addr;
    // The five words are gp followed by the start and end of the exports and of the imports.
    for (uint32_t field = 32; field < 52; field += 4)
        EXPECT_EQ(load32(loaded.image, info + field), load32(at_link.image, info + field) + delta);
    const uint32_t imports_start = load32(loaded.image, info + 44) - kBase;
    // The two name pointers differ, but each must lead to the same text once its own base is
    // removed.
    EXPECT_EQ(cstring_at(loaded.image, load32(loaded.image, imports_start) - kBase),
              cstring_at(at_link.image, load32(at_link.image, imports_start) - kLinkBase));

    // The entry's gp pair points where the module information says.
    const uint32_t lui = load32(loaded.image, 0), addiu = load32(loaded.image, 4);
    EXPECT_EQ((lui << 16) + uint32_t(int32_t(int16_t(addiu & 0xFFFF))), load32(loaded.image, info + 32));

    // Every relocated value moved by exactly the difference of the bases (the
    // low half of it is not zero, so HI16 carries are exercised), and nothing
    // else changed.
    const auto sext16 = [](uint32_t w) { return uint32_t(int32_t(int16_t(w & 0xFFFF))); };
    // Marks patched words by image offset, so that the final loop can check all the others.
    std::vector<bool> relocated(loaded.image.size(), false);
    ASSERT_EQ(loaded.sites.size(), at_link.sites.size());
    for (const Relocated::Site& site : loaded.sites) {
        relocated[site.offset] = true;
        const uint32_t now = load32(loaded.image, site.offset), before = load32(at_link.image, site.offset);
        const std::string where = "offset " + corvane::hex32(site.offset) + " kind " + std::to_string(site.kind);
        switch (site.kind) {
        case 2:
            EXPECT_EQ(now - before, delta) << where;
            break;
        case 4:
            // The field counts words, so the difference is shifted left by two to compare it with
            // a byte distance.
            EXPECT_EQ(((now & 0x03FFFFFF) - (before & 0x03FFFFFF)) << 2, delta) << where;
            break;
        case 5:
            // A high half alone moves by 0x1F or 0x20, depending on the carry. Only its sum with
            // the signed low half of its partner moves by the exact delta.
            EXPECT_EQ(((now << 16) + sext16(load32(loaded.image, site.partner))) -
                          ((before << 16) + sext16(load32(at_link.image, site.partner))),
                      delta)
                << where;
            break;
        case 6:
            // The low half moves by 0xC000 modulo 0x10000, whatever the high half does.
            EXPECT_EQ((now - before) & 0xFFFF, delta & 0xFFFF) << where;
            break;
        }
    }
    for (uint32_t at = 0; at + 4 <= loaded.image.size(); at += 4) {
        if (!relocated[at]) {
            // A changed word here means that it was patched without a recorded site.
            EXPECT_EQ(load32(loaded.image, at), load32(at_link.image, at)) << "offset " << at;
        }
    }
}

TEST(GuestKitModules, LoadedElsewhereMoveEveryPointer) {
    for (const ProgramFiles& files : kModules)
        expect_every_pointer_moves(files);
}

TEST(GuestKitMacros, EncodeTheDocumentedWords) {
    const ElfView elf = ElfView::read(KIT_ENCODINGS_ELF);
    const ElfView::Section* table = elf.section(".encodings");
    ASSERT_NE(table, nullptr);
    // Each record is three words: two encodings that must agree and the source line to report. The
    // size checks reject a partial record and an empty table, which would make the loop pass
    // without comparing anything.
    ASSERT_EQ(table->size % 12, 0u);
    ASSERT_GT(table->size, 0u);
    // The table is read at its file offset, so its load address plays no part. Comparing as
    // hexadecimal text makes a failure readable.
    for (uint32_t at = table->offset; at < table->offset + table->size; at += 12)
        EXPECT_EQ(corvane::hex32(elf.u32(at)), corvane::hex32(elf.u32(at + 4)))
            << "encodings.S line " << elf.u32(at + 8);
}

TEST(GuestKitMacros, RejectOperandsTheyCannotEncode) {
    struct Case {
        const char* source;
        const char* message;
    };
    const Case cases[] = {
        {"max $a0, $q9, $a1", "not a general register: $q9"},
        {"vadd.q 128, C000, C000", "VFPU register number out of range"},
        {"lv.q R101, 0, $a0", "quad load/store register cannot start at row or column 2"},
        {"lv.q C000, 0($a0)", "VFPU load/store operands are: vt, offset, $base"},
        {"sv.s S000, 2, $a0", "offset is not a multiple of 4"},
        {"vcst.s S000, 32", "VFPU constant index out of range"},
        {"vcmp.s 16, S000, S000", "vcmp condition out of range"},
        {"vpfxd 0x1000", "vpfxd immediate out of range"},
    };
    // The final dash makes the compiler read standard input, and the output is thrown away since
    // only the exit status and the messages count.
    const std::string compile = std::string(KIT_GUEST_CC) + " -x assembler-with-cpp -EL -march=mips2 -I" + KIT_DIR +
                                " -Wa,-I" + KIT_DIR + " -c -o /dev/null -";
    for (const Case& c : cases) {
        // Every case gets its own assembler run, so an error from one cannot stand in for that of
        // another.
        const CommandResult result = run(compile, std::string("#include \"vfpu.inc\"\n") + c.source + "\n");
        EXPECT_NE(result.status, 0) << c.source;
        // The message is checked as well as the failure, because an unrelated error would also
        // give a nonzero status.
        EXPECT_NE(result.output.find(c.message), std::string::npos) << c.source << "\n" << result.output;
    }
}

TEST(GuestKitDisc, IsPlainIso9660WithTheProgramAndTheFolder) {
    std::ifstream in(KIT_DEMO_ISO, std::ios::binary);
    ASSERT_TRUE(in);
    const std::vector<uint8_t> iso((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(iso.size() % 2048, 0u);
    // Sector 16 begins at 0x8000 and ends at 0x8800, so the descriptor fields read below are
    // present.
    ASSERT_GT(iso.size(), 0x8800u);
    const auto text = [&](size_t at, size_t length) { return std::string(iso.begin() + at, iso.begin() + at + length); };
    EXPECT_EQ(iso[0x8000], 1) << "primary volume descriptor";
    EXPECT_EQ(text(0x8001, 5), "CD001");
    // Identifier fields are padded with spaces to their full 32 characters.
    EXPECT_EQ(text(0x8008, 32), "PSP GAME" + std::string(24, ' '));
    EXPECT_EQ(text(0x8028, 32), "DEMO" + std::string(28, ' '));

    // Both files start on a sector of their own.
    const ElfView elf = ElfView::read(KIT_DEMO_ELF);
    const std::string hello = "Hello from the demo disc.\n";
    bool found_elf = false, found_hello = false;
    // The directory is not parsed. Comparing only at multiples of 2048 finds the contents and
    // proves their alignment together.
    for (size_t sector = 0; sector + 2048 <= iso.size(); sector += 2048) {
        // The length test comes first so that the comparison never runs beyond the image.
        found_elf = found_elf || (sector + elf.bytes.size() <= iso.size() &&
                                  std::equal(elf.bytes.begin(), elf.bytes.end(), iso.begin() + sector));
        found_hello = found_hello || text(sector, hello.size()) == hello;
    }
    EXPECT_TRUE(found_elf);
    EXPECT_TRUE(found_hello);
    // --norock: no Rock Ridge "SP" signature in the root directory record.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(iso.data()), iso.size()).find("RRIP_1991A"),
              std::string::npos);
}

// Fixtures: the demo executable with one relocation entry changed.
std::vector<uint8_t> demo_with_relocation_type(size_t entry, uint8_t type) {
    ElfView elf = ElfView::read(KIT_DEMO_ELF);
    const ElfView::Section* rel = elf.section(".rel.text");
    EXPECT_NE(rel, nullptr);
    // Entries are 8 bytes, and the type is the lowest byte of the info word at offset 4. The
    // change stays in this view's copy; the file is untouched.
    elf.bytes.at(rel->offset + 8 * entry + 4) = type;
    return elf.bytes;
}

TEST(GuestKitMkprx, RefusesWhatItCannotRelocate) {
    struct Case {
        std::vector<uint8_t> input;
        const char* message;
    };
    const ElfView demo = ElfView::read(KIT_DEMO_ELF);
    std::vector<uint8_t> relocatable = demo.bytes;
    relocatable[16] = 1;  // ET_REL
    std::vector<uint8_t> bad_magic = demo.bytes;
    bad_magic[1] = 'X';
    // Entry 0 is the start-up code's HI16 of _gp and entry 1 its LO16.
    const Case cases[] = {
        {{'n', 'o', 't', ' ', 'E', 'L', 'F'}, "Truncated ELF structure"},
        {bad_magic, "Not an ELF file"},
        {relocatable, "not a fixed-address executable"},
        {demo_with_relocation_type(0, 9), "Unsupported relocation type 9 at 0x08804000"},
        {demo_with_relocation_type(1, 2), "HI16 relocation at 0x08804000"},
    };
    for (const Case& c : cases) {
        try {
            mkprx::convert_to_prx(c.input, "fixture.elf");
            // Reached only when the conversion returns. Another exception type is not caught here
            // and fails the test through the framework.
            ADD_FAILURE() << "accepted; expected " << c.message;
        } catch (const corvane::Error& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(GuestKitMkprx, ReportsWhatItConverted) {
    const ElfView elf = ElfView::read(KIT_DEMO_ELF);
    mkprx::ConversionReport report;
    const std::vector<uint8_t> prx = mkprx::convert_to_prx(elf.bytes, "demo.elf", &report);
    EXPECT_EQ(report.base, kLinkBase);
    uint32_t entries = 0;
    // Entries are counted from the section sizes, at 8 bytes each, independently of the
    // converter's own report.
    for (const ElfView::Section& s : ElfView::read(KIT_DEMO_PRX).sections)
        if (s.type == 0x700000A0)
            entries += s.size / 8;
    EXPECT_EQ(report.relocations, entries);
    // The library's result must equal the built file byte for byte, so the other tests on that
    // file hold for the library as well.
    EXPECT_EQ(prx, ElfView::read(KIT_DEMO_PRX).bytes) << "the tool writes what the library converts";
}

}  // namespace
