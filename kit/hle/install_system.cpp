/*
 * Takes a loaded image to its first guest thread. Handlers are bound in layers through one
 * HleRegistrar: module registrars, then the optional extra one, then the linked extensions. Only
 * after that are the imports compared with the bindings, so a logging stub goes just to pairs that
 * no layer served. Stubs are registered in the runtime and not in the registrar, which keeps them
 * out of its count of implemented functions.
 */
#include "kit/hle/install_system.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/hle/hle_extension.h"
#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "kit/settings/env.h"
#include "runtime/error.h"

namespace halvard {

namespace {

using corvane::hex32;
namespace reg = corvane::reg;

// Falls back to the NID in hex, so that a function the registry cannot name still gets a usable
// label.
std::string import_name(const corvane::Runtime& runtime, const corvane::PspImport& import) {
    if (std::optional<std::string> name = runtime.nids().resolve(import.module, import.nid))
        return *name;
    return hex32(import.nid);
}

// The highest end address of the loadable segments, or 0 without any. The sums are 64-bit: a
// segment at 0xFFFFF000 with memsz 0x2000 ends at 0x100001000, which is clamped to 0xFFFFFFFF
// where 32 bits would wrap to 0x1000.
uint32_t image_top(const corvane::Elf32Image& image, uint32_t load_base) {
    uint64_t top = 0;
    const std::vector<corvane::ElfSegment>& segments = image.segments();
    for (size_t i = 0; i < segments.size(); ++i) {
        if (segments[i].type != corvane::kElfSegmentLoad)
            continue;
        top = std::max<uint64_t>(top, uint64_t{image.segment_runtime_address(i, load_base)} + segments[i].memsz);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(top, 0xFFFFFFFFull));
}

}  // namespace

void register_modules(HleRegistrar& registrar, const ProfilePaths& paths, std::span<const ModuleRegistrar> registrars) {
    for (const ModuleRegistrar registrar_of_module : registrars)
        registrar_of_module(registrar, paths);
}

corvane::HleHandler make_logging_stub(std::string label) {
    struct StubState {
        std::string label;
        uint64_t calls = 0;
    };
    // Copying a std::function copies its captures. The shared state gives all copies of the
    // handler one call counter, so the line is still printed once.
    auto state = std::make_shared<StubState>(StubState{std::move(label), 0});
    return [state](corvane::Runtime&, corvane::AllegrexContext& context) {
        if (state->calls++ == 0) {
            const std::string line = "[hle-stub] " + state->label + " a0=" + hex32(context.gpr[reg::a0]) +
                                     " a1=" + hex32(context.gpr[reg::a1]) + " a2=" + hex32(context.gpr[reg::a2]) +
                                     " a3=" + hex32(context.gpr[reg::a3]) + " ra=" + hex32(context.gpr[reg::ra]) +
                                     "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
        kernel().finish(context, 0);
    };
}

void register_logging_stub(corvane::Runtime& runtime, const corvane::PspImport& import) {
    runtime.register_hle(import.module, import.nid, make_logging_stub(import.module + "::" + import_name(runtime, import)));
}

void install_system(corvane::Runtime& runtime, const corvane::Elf32Image& image, const ProfilePaths& paths,
                    const SystemModules& modules) {
    const GameProfile& profile = game();
    const uint32_t load_base = profile.load_base;
    const std::string guest_path = profile.executable_guest_path != nullptr ? profile.executable_guest_path : "";

    // Looked up before anything is installed: it supplies the gp for the kernel and the input of
    // the import scan, and an image without it throws while the kernel is still untouched.
    const std::optional<corvane::PspModuleInfo> info = image.find_module_info(runtime.memory, load_base);
    if (!info)
        throw corvane::Error("PSP module info not found in executable");

    kernel().install(runtime, info->gp, image_top(image, load_base));
    if (modules.install_overlays)
        modules.install_overlays(runtime);

    // Lives only until this function returns, while the handlers stay in the runtime, so a handler
    // must not keep a reference to the registrar.
    HleRegistrar registrar(runtime);
    register_modules(registrar, paths, modules.registrars);
    // Runs after the modules, so a pair it binds again replaces theirs, and before the extensions,
    // which can therefore wrap its handlers as well.
    if (RegisterExtraHle extra = active_register_extra_hle())
        extra(registrar);
    const HleExtensionReport report = install_linked_hle_extensions(runtime, registrar);

    const bool strict = env_set("STRICT_HLE");
    const std::vector<corvane::PspImport> imports = image.scan_imports(runtime.memory, *info);
    std::map<std::string, std::vector<std::string>> unimplemented;
    uint64_t unimplemented_count = 0;
    uint64_t stubs = 0;
    for (const corvane::PspImport& import : imports) {
        // Registering a stub does not change this answer, so a pair that the scan lists twice is
        // counted twice.
        if (registrar.bound(import.module, import.nid))
            continue;
        unimplemented[import.module].push_back(import_name(runtime, import));
        ++unimplemented_count;
        if (!strict) {
            register_logging_stub(runtime, import);
            ++stubs;
        }
    }

    std::ostream& out = std::cout;
    if (env_set("LIST_STUBS")) {
        out << "Unimplemented imports: " << unimplemented_count << " of " << imports.size() << '\n';
        for (auto& [module, names] : unimplemented) {
            out << "  " << module << " (" << names.size() << ")\n";
            std::sort(names.begin(), names.end());
            for (const std::string& name : names)
                out << "    " << name << '\n';
        }
        print_hle_extension_imports(out, report, imports);
    }

    uint64_t interpreted_stubs = 0;
    // Goes over the whole import list, whether the import has a handler, a logging stub or, in
    // strict mode, neither.
    for (const corvane::PspImport& import : imports) {
        if (runtime.register_import_stub(import.stub, import.module, import.nid))
            ++interpreted_stubs;
    }
    if (interpreted_stubs != 0)
        out << "Import stubs: " << interpreted_stubs << " bound for interpretation\n";

    // The implemented figure counts bound pairs, imported by this program or not, and can exceed
    // the total. With 200 imports, 5 of them unserved, and 900 handlers the line reads 200 total,
    // 900 implemented, 5 logging stubs.
    out << "HLE imports: " << imports.size() << " total, " << registrar.bound_count() << " implemented, " << stubs
        << " logging stubs";
    if (strict)
        out << " (strict mode)";
    if (!report.bound_functions.empty()) {
        // Counts imports rather than the report's records, so an extension function that the
        // program does not import adds nothing.
        const auto served = std::count_if(imports.begin(), imports.end(), [&report](const corvane::PspImport& import) {
            return report.find(import.module, import.nid) != nullptr;
        });
        out << "; " << served << " imports served by HLE extensions";
    }
    out << '\n';
    out.flush();

    corvane::AllegrexContext& context = runtime.cpu();
    for (size_t i = 0; i < guest_path.size(); ++i)
        runtime.memory.store8(start_argument_address + static_cast<uint32_t>(i), static_cast<uint8_t>(guest_path[i]));
    runtime.memory.store8(start_argument_address + static_cast<uint32_t>(guest_path.size()), 0);
    // The length includes the final 0: a path of 6 characters gives 7, and a profile without a
    // path gives 1 for the lone 0 byte.
    context.gpr[reg::a0] = static_cast<uint32_t>(guest_path.size() + 1);
    context.gpr[reg::a1] = start_argument_address;

    // Comes after the bindings and the start argument and before the loader thread is started, so
    // the patch is in place before that thread can run.
    if (PatchLoadedImage patch = active_patch_loaded_image())
        patch(runtime, image);

    kernel().start_loader_thread(context, image.runtime_entry(load_base), 0);
}

}  // namespace halvard
