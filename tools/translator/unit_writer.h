#pragma once
// One generated unit: 16 KiB of guest code (less for the last unit) as one
// entry function that can begin at any of its words, its thunk, its block
// table and its registration function; the entry's context form (the code of
// words entered from outside without a label) in a source of its own. A long
// unit's forms come as several functions, each after the first in a source of its own.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/translator/translation_input.h"

namespace skelda::translator {

struct UnitPlan {
    uint32_t index = 0;
    uint32_t start = 0;
    uint32_t words = 0;  // kUnitWords, or fewer in the last unit
    uint32_t end() const { return start + 4 * words; }
};

UnitPlan plan_unit(const TranslationInput& input, uint32_t index);
// "recomp_unit_" and the index as four (or more) decimal digits.
std::string unit_name(uint32_t index);

struct UnitSource {
    std::string file;
    std::string text;
};
// "recomp_unit_NNNN.cpp" first (the entry, its tables and the first part of the fast form),
// then "recomp_unit_NNNN_fast_K.cpp" for each further part of a long fast form, then
// "recomp_unit_NNNN_context.cpp" and "recomp_unit_NNNN_context_K.cpp" likewise.
using UnitSources = std::vector<UnitSource>;

// The C++ sources of the unit, in namespace name_space.
UnitSources write_unit_sources(const TranslationInput& input, const UnitPlan& unit, const std::string& name_space);
// All its sources as one text, for reading.
std::string write_unit_source(const TranslationInput& input, const UnitPlan& unit, const std::string& name_space);

}  // namespace skelda::translator
