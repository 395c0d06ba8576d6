#include "tools/translator/library_modes.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>

#include "corpus/overlay_info.h"
#include "runtime/error.h"
#include "runtime/sha256.h"
#include "tools/translator/instruction_translation.h"
#include "tools/translator/unit_writer.h"

namespace skelda::translator {

namespace {

uint32_t le32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (unsigned i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

std::string hex64_literal(uint64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%016llXull", static_cast<unsigned long long>(value));
    return buffer;
}

}  // namespace

void write_corpus_library_exports(const TranslationInput& input, const CorpusOptions& options,
                                  const std::filesystem::path& directory) {
    (void)input;
    const std::string& ns = options.name_space;
    std::ostringstream out;
    out << "// Generated: the exports of a corpus library. Do not edit.\n\n#include \"corpus.h\"\n\n"
        << "extern \"C\" uint32_t halvard_corpus_abi_version() { return ::corvane::kCorpusAbiVersion; }\n\n"
        << "extern \"C\" const char* halvard_corpus_executable() { return ::" << ns
        << "::generated_corpus_source_sha256(); }\n\n"
        << "extern \"C\" void halvard_corpus_register(::corvane::CorpusRuntime& runtime) {\n"
        << "    ::" << ns << "::register_generated_functions(runtime);\n}\n";
    write_file_if_changed(directory / "corpus_library.cpp", out.str());
}

std::string read_dump(const std::filesystem::path& dump) {
    std::ifstream file(dump, std::ios::binary);
    if (!file)
        throw corvane::Error("Cannot open the overlay dump " + dump.string() + ".");
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad())
        throw corvane::Error("Cannot read the overlay dump " + dump.string() + ".");
    return bytes;
}

TranslationInput overlay_input(const std::string& bytes, uint32_t load_address, const std::string& source_name) {
    using corvane::Error;
    if (bytes.empty())
        throw Error("The overlay dump " + source_name + " is empty.");
    if (load_address % 4 != 0)
        throw Error("The overlay load address " + corvane::hex32(load_address) + " is not a multiple of 4.");
    const uint64_t end = static_cast<uint64_t>(load_address) + ((bytes.size() + 3) & ~uint64_t{3});
    // One word more follows the range (a delay slot past the end).
    if (end + 4 > 0x100000000ull)
        throw Error("The overlay dump " + source_name + " loaded at " + corvane::hex32(load_address) +
                    " reaches past the end of the 32-bit address space.");

    TranslationInput input;
    input.source_name = source_name;
    for (char& c : input.source_name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    input.sha256 = corvane::sha256_bytes(
        std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    input.load_base = load_address;
    input.end = static_cast<uint32_t>(end);
    input.registers_units = false;  // registered word by word only
    const uint32_t count = input.word_count() + 1;
    input.words.assign(count, 0);
    for (size_t i = 0; i < bytes.size(); ++i)
        input.words[i / 4] |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * (i % 4));
    return input;
}

OverlayDescription describe_overlay(const std::string& bytes, uint32_t load_address, const std::string& fallback_name) {
    using halvard::kOverlayHeaderBytes;
    OverlayDescription overlay;
    overlay.name = fallback_name;
    // The image header as the loader reads it: magic and the header's own address.
    if (bytes.size() >= kOverlayHeaderBytes && bytes.compare(0, 4, "MWo3") == 0 && le32(bytes, 8) == load_address) {
        std::string name = bytes.substr(32, 32);
        name = name.substr(0, name.find('\0'));
        if (!name.empty())
            overlay.name = name;
    }
    overlay.code_size = static_cast<uint32_t>((bytes.size() + 3) & ~size_t{3});
    overlay.hashed_length =
        bytes.size() > kOverlayHeaderBytes ? static_cast<uint32_t>(bytes.size() - kOverlayHeaderBytes) : 0;
    // A dump shorter than the header stands for a slot whose remaining header bytes are zero.
    uint64_t hash = halvard::kFnv1a64Basis;
    for (size_t i = 0; i < kOverlayHeaderBytes + size_t{overlay.hashed_length}; ++i)
        hash = halvard::fnv1a64_step(hash, i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : 0);
    overlay.code_hash = hash;
    return overlay;
}

void write_overlay_library_exports(const TranslationInput& input, const OverlayDescription& overlay,
                                   const CorpusOptions& options, const std::filesystem::path& directory) {
    const std::string& ns = options.name_space;
    std::ostringstream out;
    out << "// Generated from " << input.source_name << " (SHA-256 " << input.sha256
        << "): the exports of an overlay library. Do not edit.\n\n"
        << "#include \"corpus.h\"\n#include \"corpus/overlay_info.h\"\n\n"
        << "namespace {\n\nconst ::halvard::OverlayInfo kOverlayInfo = {::halvard::kOverlayInfoVersion, "
        << hex_literal(input.load_base) << ", " << hex_literal(overlay.code_size) << ", "
        << hex_literal(overlay.hashed_length) << ", " << hex64_literal(overlay.code_hash) << ", "
        << string_literal(overlay.name) << "};\n\n}  // namespace\n\n"
        << "extern \"C\" const ::halvard::OverlayInfo* halvard_overlay_info() { return &kOverlayInfo; }\n\n"
        << "// Every word through per-word registration only: registering units would\n"
        << "// reshape the runtime's fast unit table, which must survive the overlay.\n"
        << "extern \"C\" void halvard_register_overlay(::corvane::CorpusRuntime& runtime) {\n";
    for (uint32_t i = 0; i < input.unit_count(); ++i) {
        const UnitPlan unit = plan_unit(input, i);
        const std::string name = unit_name(i);
        out << "    for (uint32_t address = " << hex_literal(unit.start) << "; address != " << hex_literal(unit.end())
            << "; address += 4)\n"
            << "        runtime.api->register_function(runtime, address, ::" << ns << "::" << name
            << ", \"recomp_unit_" << name << "\");\n";
    }
    out << "}\n";
    write_file_if_changed(directory / "overlay_library.cpp", out.str());
}

}  // namespace skelda::translator
