#pragma once
// The translator's two library modes: a corpus library for another edition of
// the executable (the corpus plus its three exports), and an overlay library
// translated from a raw dump of overlay code at its load address.

#include <cstdint>
#include <filesystem>
#include <string>

#include "tools/translator/corpus_writer.h"
#include "tools/translator/translation_input.h"

namespace skelda::translator {

// "corpus_library.cpp": halvard_corpus_abi_version, halvard_corpus_executable
// and halvard_corpus_register over the corpus written beside it.
void write_corpus_library_exports(const TranslationInput& input, const CorpusOptions& options,
                                  const std::filesystem::path& directory);

// What the overlay library states about its image.
struct OverlayDescription {
    std::string name;
    uint32_t code_size = 0;
    uint32_t hashed_length = 0;
    uint64_t code_hash = 0;
};

// The whole file; throws corvane::Error when it cannot be read.
std::string read_dump(const std::filesystem::path& dump);

// The dump's bytes as translation input at load_address: no imports, the
// covered range the dump rounded up to whole words. Throws corvane::Error for
// an empty dump, an unaligned address or a range that leaves the 32-bit space.
TranslationInput overlay_input(const std::string& bytes, uint32_t load_address, const std::string& source_name);

// Name (the image header's, else fallback_name), sizes and code hash of a dump.
OverlayDescription describe_overlay(const std::string& bytes, uint32_t load_address, const std::string& fallback_name);

// "overlay_library.cpp": halvard_overlay_info and halvard_register_overlay,
// which registers every word of the overlay through per-word registration only.
void write_overlay_library_exports(const TranslationInput& input, const OverlayDescription& overlay,
                                   const CorpusOptions& options, const std::filesystem::path& directory);

}  // namespace skelda::translator
