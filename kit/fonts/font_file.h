#pragma once
// What the catalog and face loading share about a font file: its face count,
// the checks a face passes before stb_truetype may parse it, and its full name.
//
// stb_truetype takes no length and trusts every offset in a file, so a cut or
// damaged file would make it read past the mapping. face_offset checks the
// collection header, the face's table directory, every table record and the
// tables the parser reads; face_structure_problem checks the offsets inside
// those tables. Only a face both accept is handed over.

#include <cstdint>
#include <span>
#include <string>

#include <stb/stb_truetype.h>

#include "kit/fonts/font_structure_check.h"

namespace halvard::fonts {

// The number of faces: the "ttcf" count for a collection of version 1 or 2
// with a positive count, else 1. Reads only bytes the file holds.
int32_t face_count(std::span<const uint8_t> file);

// The byte offset of face `index` when the file holds it whole and in a form
// stb_truetype can read; -1 otherwise.
int64_t face_offset(std::span<const uint8_t> file, int32_t index);

// face_offset and face_structure_problem, then stb_truetype's parse of that face over `file`.
// A stopped check parses nothing.
bool init_face(stbtt_fontinfo& font, std::span<const uint8_t> file, int32_t index, const CheckStop& stop = {});

// Name ID 4 in UTF-8 from the first of the Windows Unicode (English, Japanese,
// Chinese PRC, Chinese Taiwan, Korean) and Macintosh Roman English strings;
// empty when none exists. `file` is the whole mapping the face was parsed from.
std::string face_name(const stbtt_fontinfo& font, std::span<const uint8_t> file);

// UTF-16 big-endian bytes as UTF-8 (a lead surrogate followed by any unit forms a pair).
std::string utf16be_to_utf8(const uint8_t* bytes, size_t length);

}  // namespace halvard::fonts
