#pragma once
// The text values of a disc's PARAM.SFO, as the setup's check reads them.

#include <cstdint>
#include <map>
#include <span>
#include <string>

namespace halvard::install {

// Every UTF-8 text entry (format 0x0204) whose key and value lie inside the
// file, each value cut at its first NUL; a later entry with the same key wins.
// Anything that is not a PARAM.SFO gives an empty map; never throws for the bytes.
std::map<std::string, std::string> param_sfo_texts(std::span<const uint8_t> file);

}  // namespace halvard::install
