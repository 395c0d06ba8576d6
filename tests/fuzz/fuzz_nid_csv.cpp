// deps: corvane
// Arbitrary text as a NID file: loading it either adds its lines or stops at
// a bad one with corvane::Error, and the registry stays consistent either way:
// every entry it lists resolves to its own name, in the listed order.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "runtime/error.h"
#include "runtime/nid_registry.h"

#include "fuzz_scratch.h"

namespace {

namespace fs = std::filesystem;

const fs::path& folder() { return fuzz::scratch_folder("nid_csv"); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path file = folder() / "nids.csv";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        out.close();
        if (!out) std::abort();
    }
    corvane::NidRegistry registry;
    try {
        registry.load_csv(file);
    } catch (const corvane::Error&) {
        // Refused at a bad line; the lines before it stay added.
    }
    const auto entries = registry.all();
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        const auto name = registry.resolve(entry.module, entry.nid);
        if (!name || *name != entry.name) std::abort();
        if (i > 0) {
            const auto& before = entries[i - 1];
            if (before.module > entry.module || (before.module == entry.module && before.nid >= entry.nid))
                std::abort();
        }
    }
    return 0;
}
