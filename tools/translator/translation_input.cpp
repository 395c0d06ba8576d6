/*
 * Reads a PSP executable into the TranslationInput that the unit writer works from. The ELF image
 * is loaded and relocated into a temporary guest memory, its segments and import stubs fix the end
 * of the covered range, and the range's words are copied out, so the result no longer needs that
 * memory. Program analysis then adds the entry addresses. The range must be settled before the
 * words are copied and the entries filtered, since both are bounded by it.
 */
#include "tools/translator/translation_input.h"

#include <algorithm>

#include "runtime/error.h"
#include "runtime/guest_memory.h"
#include "runtime/program_analysis.h"
#include "runtime/sha256.h"

namespace skelda::translator {

namespace {
// Instructions the analysis follows in one function before it gives up on it.
constexpr uint64_t kAnalysisInstructionLimit = 1u << 20;
}  // namespace

uint32_t TranslationInput::word_at(uint32_t address) const {
    if (address < load_base || address % 4 != 0)
        return 0;
    const uint64_t index = (address - load_base) / 4;
    return index < words.size() ? words[index] : 0;
}

uint64_t TranslationInput::function_count() const {
    uint64_t count = word_count();
    // A word-aligned stub inside the range is already counted as a covered word.
    for (const corvane::PspImport& import : imports)
        if (import.stub < load_base || import.stub >= end || import.stub % 4 != 0)
            ++count;
    return count;
}

TranslationInput read_translation_input(const std::filesystem::path& path, uint32_t load_base) {
    using corvane::Error;
    using corvane::hex32;
    if (load_base % kUnitBytes != 0)
        throw Error("The load base " + hex32(load_base) + " is not a multiple of the unit size 0x4000.");

    const corvane::Elf32Image image = corvane::Elf32Image::from_file(path);
    corvane::GuestMemory memory(image.required_ram_size(load_base));
    image.load_and_relocate(memory, load_base);

    TranslationInput input;
    // The name goes into comments of generated code: nothing in it may end a line.
    input.source_name = path.string();
    // Without the cast, bytes from 0x80 up, as in UTF-8 paths, would be negative where char is
    // signed and would be replaced too.
    for (char& c : input.source_name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    input.sha256 = corvane::sha256_file(path);
    input.load_base = load_base;

    // With no loadable segment this stays at UINT32_MAX and passes the load base check; without
    // stubs either, the empty range is then refused.
    uint32_t lowest = UINT32_MAX;
    uint32_t code_end = 0;
    for (size_t i = 0; i < image.segments().size(); ++i) {
        const corvane::ElfSegment& segment = image.segments()[i];
        if (segment.type != corvane::kElfSegmentLoad || segment.memsz == 0)
            continue;
        const uint32_t address = image.segment_runtime_address(i, load_base);
        lowest = std::min(lowest, address);
        // Bit 0 marks an executable segment; filesz leaves out its zero-filled tail.
        if ((segment.flags & 1) != 0)
            code_end = std::max(code_end, address + segment.filesz);
    }
    if (lowest < load_base)
        throw Error("The executable " + input.source_name + " loads at " + hex32(lowest) +
                    ", below the load base " + hex32(load_base) + ".");

    if (const auto info = image.find_module_info(memory, load_base))
        input.imports = image.scan_imports(memory, *info);
    uint32_t stub_end = 0;
    for (const corvane::PspImport& import : input.imports) {
        input.stub_entries.insert(import.stub);
        // A stub is two words: one at 0x08900010 ends at 0x08900018. The upper bound keeps the
        // addition from wrapping.
        if (import.stub >= load_base && import.stub <= 0xFFFFFFF0u)
            stub_end = std::max(stub_end, (import.stub + 8 + 3) & ~3u);
    }
    // The covered range ends with the import stub area; without imports, with the code.
    input.end = stub_end != 0 ? stub_end : (code_end + 3) & ~3u;
    if (input.end <= load_base)
        throw Error("The executable " + input.source_name + " has no code at or above the load base " +
                    hex32(load_base) + ".");

    // A range of 0x10 bytes gives 4 + 1 words, so a branch in the last word can still read its
    // delay slot.
    const uint32_t count = (input.end - load_base) / 4 + 1;
    input.words.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t address = load_base + 4 * i;
        // Gaps in guest memory read as 0.
        input.words.push_back(memory.contains(address, 4) ? memory.load32(address) : 0);
    }
    // The entries only place labels: code entered anywhere else still runs, more slowly.
    try {
        const corvane::ProgramAnalysis analysis =
            corvane::analyze_program(image, memory, load_base, kAnalysisInstructionLimit, {});
        for (const auto& [address, reason] : analysis.entries)
            if (address >= load_base && address < input.end)
                input.entered.insert(address);
    } catch (const corvane::Error&) {
        // A failed analysis is not fatal: translation goes on without its entries.
        input.entered.clear();
    }
    return input;
}

}  // namespace skelda::translator
