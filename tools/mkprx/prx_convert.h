#pragma once
// Turns a fixed-address guest executable, linked with its relocations kept
// (ld -q), into a relocatable PSP module: ELF type 0xFFA0, segments based at
// 0, and PSP relocation sections (type 0x700000A0) that a loader applies by
// adding the run-time address of a segment.

#include <cstdint>
#include <string>
#include <vector>

namespace mkprx {

struct ConversionReport {
    uint32_t base = 0;           // link address that becomes address 0
    uint32_t relocations = 0;    // PSP relocation entries written
    uint32_t dropped = 0;        // input relocations that need no PSP entry
};

// source_name only appears in error messages. Throws corvane::Error.
std::vector<uint8_t> convert_to_prx(const std::vector<uint8_t>& elf, const std::string& source_name,
                                    ConversionReport* report = nullptr);

}  // namespace mkprx
