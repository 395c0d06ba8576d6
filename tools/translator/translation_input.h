#pragma once
// What the translator reads of a PSP executable: the image loaded and relocated
// at the load base, the covered range (the load base to the end of the import
// stub area), the guest words in it and the imports with their stubs.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "runtime/elf_image.h"

namespace skelda::translator {

inline constexpr uint32_t kDefaultLoadBase = 0x08804000;
inline constexpr uint32_t kUnitBytes = 0x4000;
inline constexpr uint32_t kUnitWords = kUnitBytes / 4;

struct TranslationInput {
    std::string source_name;
    std::string sha256;  // of the executable file, 64 lower-case hex digits
    uint32_t load_base = kDefaultLoadBase;
    uint32_t end = 0;    // first address after the covered range
    std::vector<uint32_t> words;  // the covered range, then one word more (a delay slot past the end)
    std::vector<corvane::PspImport> imports;  // in ordinal order
    std::unordered_set<uint32_t> stub_entries;
    // Where the program analysis finds that code is entered (function starts
    // and the like): the units give these words labels of their fast form.
    std::set<uint32_t> entered;
    // The corpus registers its units with the runtime, so their indexes are the
    // runtime's and calls between them may be direct; otherwise they go through
    // the runtime's chaining services.
    bool registers_units = true;

    uint32_t word_count() const { return (end - load_base) / 4; }
    uint32_t unit_count() const { return (end - load_base + kUnitBytes - 1) / kUnitBytes; }
    // The word at a covered address, or the one after the range; 0 elsewhere.
    uint32_t word_at(uint32_t address) const;
    bool is_stub_entry(uint32_t address) const { return stub_entries.count(address) != 0; }
    // Registered guest addresses after registration: every covered word, and
    // each stub that lies outside the covered words.
    uint64_t function_count() const;
};

// Loads and relocates the executable at load_base; throws corvane::Error with a
// sentence for a file that cannot be translated.
TranslationInput read_translation_input(const std::filesystem::path& path, uint32_t load_base);

}  // namespace skelda::translator
