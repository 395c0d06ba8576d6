// corvane-inspect <file.elf|file.prx>: loads the executable at the game's load base
// and prints its module information and its imports, one line each.

#include "runtime/elf_image.h"
#include "runtime/error.h"
#include "runtime/guest_memory.h"

#include <cstdio>
#include <exception>
#include <string>

namespace {

constexpr uint32_t kLoadBase = 0x08804000;

// The image is first relocated into guest memory, and the module info and imports are then looked
// up with that memory, so the order matters. Returns 0 when it gets through; a corvane::Error
// leaves it and main turns that into exit 1.
int inspect(const char* path) {
    using corvane::hex32;
    const corvane::Elf32Image image = corvane::Elf32Image::from_file(path);
    // The memory is sized for this image at this base, so the calls below must get the same
    // kLoadBase; another one would give addresses that don't match where the image was put.
    corvane::GuestMemory memory(image.required_ram_size(kLoadBase));
    const corvane::RelocationStats stats = image.load_and_relocate(memory, kLoadBase);

    std::printf("File:          %s\n", image.source_name().c_str());
    std::printf("Type:          %s\n", image.is_psp_prx() ? "PRX (relocatable)" : "ELF (fixed address)");
    std::printf("Load base:     %s\n", hex32(kLoadBase).c_str());
    std::printf("Entry:         %s\n", hex32(image.runtime_entry(kLoadBase)).c_str());
    std::printf("Relocations:   %u (word32 %u, jump26 %u, hi16 %u, lo16 %u, unsupported %u, skipped %u)\n",
                stats.total, stats.word32, stats.jump26, stats.hi16, stats.lo16, stats.unsupported, stats.skipped);

    const auto info = image.find_module_info(memory, kLoadBase);
    // No module info still counts as success, but the import scan needs it, so the output stops
    // here.
    if (!info) {
        std::printf("Module info:   none\n");
        return 0;
    }
    std::printf("Module info:   %s\n", hex32(info->address).c_str());
    std::printf("Module name:   %s\n", info->name.c_str());
    std::printf("Attributes:    0x%04X\n", info->attributes);
    std::printf("Version bytes: 0x%02X 0x%02X\n", info->version[0], info->version[1]);
    std::printf("GP:            %s\n", hex32(info->gp).c_str());
    std::printf("Exports:       %s - %s\n", hex32(info->exports_start).c_str(), hex32(info->exports_end).c_str());
    std::printf("Import tables: %s - %s\n", hex32(info->imports_start).c_str(), hex32(info->imports_end).c_str());

    const auto imports = image.scan_imports(memory, *info);
    std::printf("Imports:       %zu\n", imports.size());
    for (const corvane::PspImport& import : imports)
        std::printf("  %s %s %s\n", import.module.c_str(), hex32(import.nid).c_str(), hex32(import.stub).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* const usage =
        "usage: corvane-inspect <file.elf|file.prx>\n"
        "Loads a PSP executable at the game's load base and prints its module information and imports.\n";
    const char* path = nullptr;
    // Words are taken in order and the first that settles the outcome wins: `a.elf --help` prints
    // the usage and exits 0, while `a.elf b.elf --help` stops at b.elf with exit 2.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-h" || word == "--help") {
            std::fputs(usage, stdout);
            return 0;
        }
        // A lone "-" has size 1, so it passes this check and is taken as a path.
        if (word.size() > 1 && word[0] == '-') {
            std::fprintf(stderr, "corvane-inspect: unknown option %s\n%s", argv[i], usage);
            return 2;
        }
        if (path) {
            std::fprintf(stderr, "corvane-inspect: unexpected argument %s\n%s", argv[i], usage);
            return 2;
        }
        path = argv[i];
    }
    if (!path) {
        std::fprintf(stderr, "corvane-inspect: no executable named\n%s", usage);
        return 2;
    }
    // Exit 1 means the inspection failed, 2 a wrong command line; lines printed before the error
    // stay on standard output.
    try {
        return inspect(path);
    } catch (const corvane::Error& error) {
        std::fprintf(stderr, "corvane-inspect: %s\n", error.what());
        return 1;
    }
}
