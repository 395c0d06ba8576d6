#include "tools/translator/corpus_writer.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/error.h"
#include "runtime/sha256.h"
#include "tools/translator/instruction_translation.h"
#include "tools/translator/unit_writer.h"

namespace skelda::translator {

namespace {

struct ShardedSource {
    std::string file;
    std::string digest;
    size_t size = 0;
};

// Where each shard's run of sources begins (one index per shard; a shard whose run begins
// where the next one's does is empty): the runs whose largest text is the smallest possible,
// since a shard's compile time follows its size. A shard of a few large sources of a long
// unit and one of many small ones then take about as long.
std::vector<size_t> shard_starts(const std::vector<ShardedSource>& files, uint32_t shards) {
    size_t total = 0;
    size_t largest = 0;
    for (const ShardedSource& file : files) {
        total += file.size;
        largest = std::max(largest, file.size);
    }
    const auto runs = [&](size_t capacity, std::vector<size_t>* starts) {
        size_t count = 0;
        size_t filled = 0;
        for (size_t i = 0; i < files.size(); ++i) {
            if (i == 0 || filled + files[i].size > capacity) {
                ++count;
                filled = 0;
                if (starts != nullptr)
                    starts->push_back(i);
            }
            filled += files[i].size;
        }
        return count;
    };
    size_t low = largest;
    size_t high = std::max(total, largest);
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (runs(middle, nullptr) <= shards)
            high = middle;
        else
            low = middle + 1;
    }
    std::vector<size_t> starts;
    runs(low, &starts);
    starts.resize(shards, files.size());
    return starts;
}

std::string hex8(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08X", value);
    return buffer;
}

std::string header_text(const TranslationInput& input, const CorpusOptions& options, const CorpusCounts& counts) {
    std::ostringstream out;
    out << "// Generated from " << input.source_name << " (SHA-256 " << input.sha256
        << "). Do not edit.\n#pragma once\n\n#include \"corpus/generated_abi.h\"\n\nnamespace " << options.name_space
        << " {\n\n"
        << "inline constexpr uint32_t kGeneratedCorpusStart = " << hex_literal(input.load_base) << ";\n"
        << "inline constexpr uint32_t kGeneratedCorpusEnd = " << hex_literal(input.end) << ";\n"
        << "inline constexpr uint32_t kGeneratedUnitCount = " << counts.units << "u;\n"
        << "inline constexpr uint32_t kGeneratedImportStubCount = " << counts.import_stubs << "u;\n"
        << "inline constexpr uint64_t kGeneratedFunctionCount = " << counts.functions << "u;\n\n"
        << "// Registers every unit, then every import stub in ordinal order.\n"
        << "void register_generated_functions(::corvane::CorpusRuntime& runtime);\n"
        << "// The SHA-256 of the executable the corpus was generated from.\n"
        << "const char* generated_corpus_source_sha256();\n\n";
    for (uint32_t i = 0; i < counts.units; ++i) {
        const std::string name = unit_name(i);
        out << "void " << name << "(::corvane::CorpusRuntime& runtime, ::corvane::AllegrexContext& ctx);\n"
            << "void " << name << "_entry(::corvane::CorpusRuntime& runtime, ::corvane::AllegrexContext& ctx, "
            << "uint16_t block, ::corvane::AotFastView& view);\n"
            << "void register_recomp_unit_" << i << "(::corvane::CorpusRuntime& runtime);\n";
    }
    out << "\n}  // namespace " << options.name_space << "\n";
    return out.str();
}

std::string registration_text(const TranslationInput& input, const CorpusOptions& options,
                              const CorpusCounts& counts) {
    std::ostringstream out;
    out << "// Generated from " << input.source_name << ". Do not edit.\n\n#include \"corpus.h\"\n\nnamespace "
        << options.name_space << " {\n\nnamespace {\n\n";
    // One stub per import, passing its ordinal, module and NID to the runtime's HLE dispatch.
    for (uint32_t ordinal = 0; ordinal < input.imports.size(); ++ordinal) {
        const corvane::PspImport& import = input.imports[ordinal];
        out << "void import_stub_" << ordinal
            << "(::corvane::CorpusRuntime& runtime, ::corvane::AllegrexContext& ctx) {\n"
            << "    ::corvane::gen::import_call(runtime, ctx, " << ordinal << "u, " << string_literal(import.module)
            << ", " << hex_literal(import.nid) << ");\n}\n\n";
    }
    out << "}  // namespace\n\n"
        << "void register_generated_functions(::corvane::CorpusRuntime& runtime) {\n";
    for (uint32_t i = 0; i < counts.units; ++i)
        out << "    register_recomp_unit_" << i << "(runtime);\n";
    for (uint32_t ordinal = 0; ordinal < input.imports.size(); ++ordinal) {
        const corvane::PspImport& import = input.imports[ordinal];
        out << "    runtime.api->register_function(runtime, " << hex_literal(import.stub) << ", import_stub_" << ordinal
            << ", " << string_literal(import.module + "::" + hex8(import.nid)) << ");\n";
    }
    out << "}\n\n"
        << "const char* generated_corpus_source_sha256() { return \"" << input.sha256 << "\"; }\n\n"
        << "}  // namespace " << options.name_space << "\n";
    return out.str();
}

}  // namespace

std::string shard_file_name(uint32_t shard) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "corpus_shard_%02u.cpp", shard);
    return buffer;
}

bool write_file_if_changed(const std::filesystem::path& path, const std::string& text) {
    {
        std::ifstream existing(path, std::ios::binary);
        if (existing) {
            const std::string old((std::istreambuf_iterator<char>(existing)), std::istreambuf_iterator<char>());
            if (old == text)
                return false;
        }
    }
    write_file(path, text);
    return true;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
        file.flush();
        if (!file)
            throw corvane::Error("Cannot write " + temporary.string() + ".");
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error)
        throw corvane::Error("Cannot move " + temporary.string() + " to " + path.string() + ": " + error.message() + ".");
}

CorpusCounts write_corpus(const TranslationInput& input, const CorpusOptions& options,
                          const std::filesystem::path& directory) {
    if (options.shards == 0)
        throw corvane::Error("A corpus needs at least one shard source.");
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error)
        throw corvane::Error("Cannot create the corpus folder " + directory.string() + ": " + error.message() + ".");

    CorpusCounts counts;
    counts.units = input.unit_count();
    counts.import_stubs = static_cast<uint32_t>(input.imports.size());
    counts.functions = input.function_count();

    write_file_if_changed(directory / "corpus.h", header_text(input, options, counts));
    // Every unit's sources, in unit order, with their digests and sizes.
    std::vector<ShardedSource> files;
    std::set<std::string> written;
    for (uint32_t i = 0; i < counts.units; ++i) {
        for (const UnitSource& source : write_unit_sources(input, plan_unit(input, i), options.name_space)) {
            files.push_back({source.file,
                             corvane::sha256_bytes(std::span<const unsigned char>(
                                 reinterpret_cast<const unsigned char*>(source.text.data()), source.text.size())),
                             source.text.size()});
            written.insert(source.file);
            write_file_if_changed(directory / source.file, source.text);
        }
    }
    write_file_if_changed(directory / "corpus_registration.cpp", registration_text(input, options, counts));

    // Contiguous runs of sources, so neighbouring units share a shard. Each line
    // carries its source's digest: the shard changes with any of its sources,
    // which the build (unaware of the unit sources until it has compiled them)
    // notices.
    const std::vector<size_t> firsts = shard_starts(files, options.shards);
    for (uint32_t shard = 0; shard < options.shards; ++shard) {
        std::string text = "// Generated: the units this shard compiles. Do not edit.\n";
        const size_t end = shard + 1 < firsts.size() ? firsts[shard + 1] : files.size();
        for (size_t i = shard < firsts.size() ? firsts[shard] : files.size(); i < end; ++i)
            text += "#include \"" + files[i].file + "\"  // " + files[i].digest + "\n";
        write_file_if_changed(directory / shard_file_name(shard), text);
    }

    // Unit sources of an earlier corpus (a larger one, or a unit split otherwise) would linger.
    const std::regex unit_file("recomp_unit_[0-9]{4,9}(_fast_[0-9]+|_context|_context_[0-9]+)?\\.cpp");
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string file = entry.path().filename().string();
        if (std::regex_match(file, unit_file) && written.count(file) == 0)
            std::filesystem::remove(entry.path(), error);
    }
    return counts;
}

}  // namespace skelda::translator
