// The corpus on disk: a long unit's further parts are sources of their own, and the shards take
// every source once, in order, in runs cut so that no shard is much more than its share.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"
#include "tools/translator/corpus_writer.h"

namespace {

namespace fs = std::filesystem;
namespace tr = skelda::translator;

std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(CorpusSources, ShardsTakeEverySourceOnceInRunsCutBySize) {
    const tr::TranslationInput input = tr::read_translation_input(XLAT_PROGRAM_vfpu_random, 0x08804000u);
    const test_support::TempFolder folder;
    // A part of a split this corpus does not make, as an earlier translation could leave one.
    const fs::path stale = folder.path() / "recomp_unit_0001_fast_40.cpp";
    tr::write_file(stale, "stale");
    constexpr uint32_t shards = 24;
    tr::write_corpus(input, {"n", shards}, folder.path());
    EXPECT_FALSE(fs::exists(stale));

    std::vector<std::string> sources;
    size_t total = 0;
    size_t largest = 0;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("recomp_unit_")) {
            sources.push_back(name);
            total += fs::file_size(entry.path());
            largest = std::max<size_t>(largest, fs::file_size(entry.path()));
        }
    }
    // The random VFPU program's first unit is long enough for several parts of each form.
    EXPECT_NE(std::find(sources.begin(), sources.end(), "recomp_unit_0000_fast_1.cpp"), sources.end());
    EXPECT_NE(std::find(sources.begin(), sources.end(), "recomp_unit_0000_context_1.cpp"), sources.end());

    const std::regex include("#include \"([^\"]+)\"");
    std::vector<std::string> included;
    size_t biggest_shard = 0;
    for (uint32_t shard = 0; shard < shards; ++shard) {
        const std::string text = read_text(folder.path() / tr::shard_file_name(shard));
        size_t size = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), include), end; it != end; ++it) {
            included.push_back((*it)[1].str());
            size += fs::file_size(folder.path() / included.back());
        }
        biggest_shard = std::max(biggest_shard, size);
    }
    std::vector<std::string> sorted_included = included;
    std::sort(sorted_included.begin(), sorted_included.end());
    std::sort(sources.begin(), sources.end());
    EXPECT_EQ(sorted_included, sources);  // each once
    // Units in order: a shard's run never goes back to an earlier unit.
    for (size_t i = 1; i < included.size(); ++i)
        EXPECT_LE(included[i - 1].substr(0, 16), included[i].substr(0, 16)) << included[i];
    // The largest run cut this way is never more than an even share and one source.
    EXPECT_LE(biggest_shard, total / shards + largest);
}

}  // namespace
