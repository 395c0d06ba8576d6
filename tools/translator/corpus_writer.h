#pragma once
// A whole corpus on disk: the sources of each unit (a few for a long one), the
// registration and identity functions with the import stubs, the corpus header,
// and the shard sources that the build compiles (each includes a run of unit
// sources, so the build can name its sources before the unit count is known;
// the runs are cut by size, so no shard is much more than its share).

#include <cstdint>
#include <filesystem>
#include <string>

#include "tools/translator/translation_input.h"

namespace skelda::translator {

struct CorpusOptions {
    std::string name_space = "corvane";
    uint32_t shards = 8;
};

struct CorpusCounts {
    uint32_t units = 0;
    uint32_t import_stubs = 0;
    uint64_t functions = 0;
};

// Writes every file whose text changed (temporary name, then rename) and
// removes unit sources an earlier corpus left (a larger one, or one split otherwise).
CorpusCounts write_corpus(const TranslationInput& input, const CorpusOptions& options,
                          const std::filesystem::path& directory);

// "corpus_shard_00.cpp" and up.
std::string shard_file_name(uint32_t shard);

// Writes text to path unless the file already holds it; false when unchanged.
bool write_file_if_changed(const std::filesystem::path& path, const std::string& text);
// Writes text to path under a temporary name first, then renames it into place.
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace skelda::translator
