#pragma once
// The checks a face passes before stb_truetype (ours or Dear ImGui's copy)
// parses it. stb_truetype follows every offset and count inside the tables it
// reads without looking at the file's length, so each one it will follow for
// glyph lookup, glyph boxes, horizontal metrics, outlines and the rasteriser is
// checked here first: the cmap subtable it picks, loca and every glyph of glyf
// (composites included), hmtx, and for CFF fonts every INDEX, DICT, subroutine
// index and charstring. Kerning is never asked for, so kern and GPOS are not read.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace halvard::fonts {

// Asked between glyphs: true ends the check at once with `check_stopped`. A large CJK
// face takes tens of milliseconds, which a load whose result nobody will use (the
// program is ending) need not wait for.
using CheckStop = std::function<bool()>;
inline constexpr const char* check_stopped = "the check was stopped before it finished";

// Why the face whose table directory starts at `start` would make stb_truetype
// read outside `file` or misbehave; empty when it may be parsed. The directory
// itself must already have passed face_offset's checks.
std::string face_structure_problem(std::span<const uint8_t> file, uint64_t start, const CheckStop& stop = {});

}  // namespace halvard::fonts
