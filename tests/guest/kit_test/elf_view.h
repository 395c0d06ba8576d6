/*
 * Loads an ELF file into memory and decodes its header, segment table and section table into plain
 * structs. read fills the bytes and then runs parse, which must come before any lookup; section
 * and image work from what it decoded. Fields are assembled byte by byte, so the host's byte order
 * does not matter, and reads through u16 and u32 beyond the file's end throw.
 */
#pragma once
// A minimal read-only ELF32 little-endian view for checking the kit's files.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

struct ElfView {
    struct Segment {
        uint32_t type, offset, vaddr, paddr, filesz, memsz;
    };
    struct Section {
        std::string name;
        uint32_t type, addr, offset, size, info;
    };

    std::vector<uint8_t> bytes;
    uint16_t type = 0;
    uint32_t entry = 0;
    std::vector<Segment> segments;
    std::vector<Section> sections;

    static ElfView read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot open " + path);
        ElfView view;
        view.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        view.parse();
        return view;
    }

    uint32_t u32(size_t at) const {
        if (at + 4 > bytes.size())
            throw std::runtime_error("read past the end of the file");
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
               uint32_t(bytes[at + 3]) << 24;
    }
    uint16_t u16(size_t at) const { return uint16_t(bytes.at(at) | bytes.at(at + 1) << 8); }

    // Returns the first section of that name, or null. The pointer leads into this view, so it
    // must not outlive it.
    const Section* section(const std::string& name) const {
        for (const Section& s : sections)
            if (s.name == name)
                return &s;
        return nullptr;
    }

    // The memory image of the loadable segments from `base` (their lowest
    // address) on, bss zeroed.
    std::vector<uint8_t> image(uint32_t& base) const {
        base = UINT32_MAX;
        uint32_t end = 0;
        for (const Segment& s : segments) {
            // Type 1 is a loadable segment; others take no memory of their own.
            if (s.type != 1)
                continue;
            base = std::min(base, s.vaddr);
            end = std::max(end, s.vaddr + s.memsz);
        }
        // Zero filling supplies the bytes by which memsz exceeds filesz.
        std::vector<uint8_t> out(end - base, 0);
        for (const Segment& s : segments)
            if (s.type == 1)
                std::copy(bytes.begin() + s.offset, bytes.begin() + s.offset + s.filesz,
                          out.begin() + (s.vaddr - base));
        return out;
    }

private:
    void parse() {
        // An ELF32 header is 52 bytes long, so the fixed fields read below are present.
        if (bytes.size() < 52 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F')
            throw std::runtime_error("not an ELF file");
        type = u16(16);
        entry = u32(24);
        const uint32_t phoff = u32(28), shoff = u32(32);
        // Halfword 44 is the number of program headers, each 32 bytes; the flags and alignment at
        // their end are not kept.
        for (uint32_t i = 0; i < u16(44); ++i) {
            const size_t p = phoff + 32 * i;
            segments.push_back({u32(p), u32(p + 4), u32(p + 8), u32(p + 12), u32(p + 16), u32(p + 20)});
        }
        // Names are offsets into a string table that is itself a section, so they are kept until
        // all sections are known.
        std::vector<uint32_t> names;
        for (uint32_t i = 0; i < u16(48); ++i) {
            const size_t p = shoff + 40 * i;
            names.push_back(u32(p));
            sections.push_back({{}, u32(p + 4), u32(p + 12), u32(p + 16), u32(p + 20), u32(p + 28)});
        }
        const uint16_t shstrndx = u16(50);
        // An index outside the table leaves the names empty.
        if (shstrndx < sections.size())
            for (size_t i = 0; i < sections.size(); ++i)
                sections[i].name = reinterpret_cast<const char*>(bytes.data()) + sections[shstrndx].offset + names[i];
    }
};
