#include "tools/translator/corpus_writer.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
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
    // Each unit's two sources, in unit order, with their digests.
    std::vector<std::pair<std::string, std::string>> files;
    auto add = [&](const std::string& file, const std::string& text) {
        files.emplace_back(file, corvane::sha256_bytes(std::span<const unsigned char>(
                                     reinterpret_cast<const unsigned char*>(text.data()), text.size())));
        write_file_if_changed(directory / file, text);
    };
    for (uint32_t i = 0; i < counts.units; ++i) {
        const UnitSources sources = write_unit_sources(input, plan_unit(input, i), options.name_space);
        add(unit_name(i) + ".cpp", sources.unit);
        add(unit_name(i) + "_context.cpp", sources.context);
    }
    write_file_if_changed(directory / "corpus_registration.cpp", registration_text(input, options, counts));

    // Contiguous runs of sources, so neighbouring units share a shard. Each line
    // carries its source's digest: the shard changes with any of its sources,
    // which the build (unaware of the unit sources until it has compiled them)
    // notices.
    const uint32_t file_count = static_cast<uint32_t>(files.size());
    const uint32_t per_shard = (file_count + options.shards - 1) / options.shards;
    for (uint32_t shard = 0; shard < options.shards; ++shard) {
        std::string text = "// Generated: the units this shard compiles. Do not edit.\n";
        for (uint32_t i = shard * per_shard; i < (shard + 1) * per_shard && i < file_count; ++i)
            text += "#include \"" + files[i].first + "\"  // " + files[i].second + "\n";
        write_file_if_changed(directory / shard_file_name(shard), text);
    }

    // Unit sources of an earlier, larger corpus would otherwise linger.
    const std::regex unit_file("recomp_unit_([0-9]{4,9})(_context)?\\.cpp");
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        std::smatch match;
        const std::string file = entry.path().filename().string();
        if (std::regex_match(file, match, unit_file) && std::stoul(match[1].str()) >= counts.units)
            std::filesystem::remove(entry.path(), error);
    }
    return counts;
}

}  // namespace skelda::translator
