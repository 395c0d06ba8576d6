// deps: halvard_utility halvard_hle halvard_kernel
// A fuzzed 2 KiB savedata request record, its data and names in guest memory,
// handed to sceUtilitySavedataInitStart over a temporary memory stick: only
// corvane::Error escapes, nothing appears outside the memory stick, and the
// result word holds one of the module's codes.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "kit/savedata/player_keys.h"
#include "kit/utility/savedata_module.h"
#include "runtime/error.h"
#include "runtime/nid_registry.h"
#include "runtime/runtime.h"

#include "fuzz_scratch.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t record = 0x08A00000;
constexpr uint32_t record_size = 2048;

struct World {
    fs::path root;
    fs::path ms0;
    std::unique_ptr<corvane::Runtime> runtime;
    std::unique_ptr<halvard::HleRegistrar> registrar;
    const corvane::HleHandler* init_start = nullptr;
};

World& world() {
    static World* w = [] {
        auto* made = new World;
        made->root = fuzz::scratch_folder("savedata_request");
        made->ms0 = made->root / "ms0";
        fs::create_directories(made->ms0 / "PSP" / "SAVEDATA" / "ZKXQ40271P0000");
        halvard::reset_kernel_for_tests();
        made->runtime = std::make_unique<corvane::Runtime>(0x2000000);
        corvane::add_builtin_nid_table(made->runtime->nids());
        made->registrar = std::make_unique<halvard::HleRegistrar>(*made->runtime);
        halvard::register_savedata(*made->registrar, made->ms0);
        halvard::savedata::set_player_keys_for_tests(halvard::savedata::PlayerKeys{});
        for (const corvane::NidEntry& entry : made->runtime->nids().all()) {
            if (entry.module == "sceUtility" && entry.name == "sceUtilitySavedataInitStart")
                made->init_start = made->runtime->find_hle("sceUtility", entry.nid);
        }
        return made;
    }();
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    if (w.init_start == nullptr)
        std::abort();
    corvane::GuestMemory& memory = w.runtime->memory;
    std::vector<uint8_t> bytes(record_size * 2, 0);
    std::copy(data, data + std::min(size, bytes.size()), bytes.begin());
    // The first 2 KiB are the record; the next 2 KiB follow it as its data and names.
    memory.copy_in(record, bytes);
    memory.store32(record + 28, 0xDEADBEEF);
    w.runtime->cpu().gpr[corvane::reg::a0] = record;
    bool threw = false;
    try {
        const corvane::HleHandler handler = *w.init_start;
        handler(*w.runtime, w.runtime->cpu());
    } catch (const corvane::Error&) {
        threw = true;
    } catch (...) {
        std::abort();
    }
    for (const auto& entry : fs::directory_iterator(w.root)) {
        if (entry.path().filename() != "ms0")
            std::abort();
    }
    if (!threw) {
        static const std::set<uint32_t> codes = {0,          1,          0x80110306, 0x80110307, 0x80110308,
                                                 0x80110347, 0x80110385, 0x80110388, 0x801103C7};
        const uint32_t result = memory.load32(record + 28);
        if (codes.count(result) == 0)
            std::abort();
    }
    return 0;
}
