#pragma once
// The installed test fonts and font files made from them: collections, renamed
// faces, faces with a character taken out of the character map.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace font_test {

inline const std::string dejavu_sans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline const std::string dejavu_bold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
inline const std::string dejavu_oblique = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf";
inline const std::string microhei = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// A "ttcf" collection of the given single fonts, in order.
std::vector<uint8_t> make_collection(const std::vector<std::vector<uint8_t>>& fonts);
// The font with the full name of its Windows English name record replaced by
// `name` (ASCII, at most as long as the old name).
std::vector<uint8_t> rename_face(std::vector<uint8_t> font, const std::string& name);
// The font with `code`, the first or last character of its character-map
// range, mapped to no glyph in every Unicode subtable.
std::vector<uint8_t> unmap_character(std::vector<uint8_t> font, uint32_t code);

uint32_t be16(const uint8_t* p);
uint32_t be32(const uint8_t* p);
void put16(uint8_t* p, uint32_t value);
void put32(uint8_t* p, uint32_t value);

}  // namespace font_test
