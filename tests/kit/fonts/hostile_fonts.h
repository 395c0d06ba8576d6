#pragma once
// Small hand-made font files whose offsets or counts lie, one for each check
// that stands before stb_truetype, and the valid font each one is made from.

#include <cstdint>
#include <string>
#include <vector>

namespace font_test {

// The small CFF fonts of tests/kit/fonts/data (see make_tiny_cff.py there); a binary
// that uses these files defines FONT_TEST_DATA as that folder.
std::string tiny_cff_path(const std::string& name = "tiny_cff.otf");

struct HostileFont {
    std::string name;     // what lies, also the fixture's file stem
    std::string base;     // the valid font it was made from
    std::vector<uint8_t> bytes;
    std::string problem;  // part of the reason the checks give
};

// DejaVu Sans with its chosen cmap subtable's offset pointing past the file's end.
HostileFont cmap_subtable_past_the_end();

// DejaVu Sans whose chosen cmap subtable is a format 0 byte table mapping only
// 'A': valid, but a negative code would index it backwards.
std::vector<uint8_t> byte_cmap_font();

// Every hostile font, the cmap subtable past the end first.
std::vector<HostileFont> hostile_fonts();

}  // namespace font_test
