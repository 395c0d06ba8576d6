// deps: corvane
// Arbitrary bytes as a PSP executable: parse, load, relocate, find the module
// information and scan the imports. Only corvane::Error may come out.

#include "runtime/elf_image.h"
#include "runtime/error.h"
#include "runtime/guest_memory.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kLoadBase = 0x08804000;

// One memory per size, reused: allocating 32 MiB per input would dominate the run.
corvane::GuestMemory& memory_of(uint32_t size) {
    static std::unique_ptr<corvane::GuestMemory> small;
    static std::unique_ptr<corvane::GuestMemory> large;
    auto& slot = size == 0x2000000 ? small : large;
    if (!slot) slot = std::make_unique<corvane::GuestMemory>(size);
    return *slot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const corvane::Elf32Image image =
            corvane::Elf32Image::from_bytes(std::vector<uint8_t>(data, data + size), "fuzz input");
        (void)image.runtime_entry(kLoadBase);
        (void)image.relocation_sites(kLoadBase);
        try {
            (void)image.read_word_at_vaddr(image.entry());
        } catch (const corvane::Error&) {
        }
        corvane::GuestMemory& memory = memory_of(image.required_ram_size(kLoadBase));
        try {
            image.load_and_relocate(memory, kLoadBase);
        } catch (const corvane::Error&) {
            // A failed load still leaves earlier segments in memory to look at.
        }
        if (const auto info = image.find_module_info(memory, kLoadBase)) (void)image.scan_imports(memory, *info);
    } catch (const corvane::Error&) {
    }
    return 0;
}
