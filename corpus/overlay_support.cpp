// Overlay libraries are loaded once at installation; a slot's library is
// attached on the first miss inside the slot whose contents match its code
// hash, and dropped when a revalidation finds other code there. Everything runs
// on the main thread; the statics are not locked.

#include "corpus/overlay_support.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <span>
#include <system_error>
#include <vector>

#include "corpus/corpus_library.h"
#include "kit/hle/hle_helpers.h"
#include "kit/settings/env.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/resource_paths.h"
#include "runtime/error.h"
#include "runtime/runtime.h"
#include "runtime/runtime_hooks.h"

namespace halvard {

namespace {

namespace fs = std::filesystem;
using RegisterOverlay = void (*)(corvane::CorpusRuntime&);
using OverlayInfoFunction = const OverlayInfo* (*)();

// A copy of the library's OverlayInfo record. register_overlay points into the library's code, so
// it is valid only while the library stays open.
struct OverlayLibrary {
    std::string name;
    uint32_t load_address = 0;
    uint32_t code_size = 0;
    uint32_t hashed_length = 0;
    uint64_t code_hash = 0;
    RegisterOverlay register_overlay = nullptr;
};

// attached_overlays and attached_identities are written together in attach_overlay and erased
// together in revalidate_overlays; keep them in step. unmatched_slots spares a repeated search
// while the header of a slot that matched no library stays the same.
struct OverlayState {
    std::vector<OverlayLibrary> libraries;
    std::map<uint32_t, uint64_t> attached_overlays;    // slot start -> code hash
    std::map<uint32_t, uint64_t> attached_identities;  // slot start -> identity at attach
    std::map<uint32_t, uint64_t> unmatched_slots;      // slot start -> identity looked at
    CodeMissHook code_miss_hook = nullptr;
};

OverlayState& state() {
    static OverlayState instance;
    return instance;
}

struct Slot {
    uint32_t start;
    uint32_t end;
};

// Neighbouring entries bound a slot, so the last entry is only an end. With {0x08800000,
// 0x08900000, 0x08A00000}, address 0x08900000 lies in the second slot and 0x08A00000 in none. A
// start of 0 marks a range that is no slot.
std::optional<Slot> find_slot(uint32_t address) {
    const std::span<const uint32_t> slots = active_overlay_slots();
    for (size_t i = 0; i + 1 < slots.size(); ++i) {
        if (address >= slots[i] && address < slots[i + 1]) {
            if (slots[i] == 0)
                return std::nullopt;
            return Slot{slots[i], slots[i + 1]};
        }
    }
    return std::nullopt;
}

uint64_t code_hash(const corvane::GuestMemory& memory, const OverlayLibrary& library) {
    return overlay_hash(memory, library.load_address, library.hashed_length + kOverlayHeaderBytes);
}

// The record's ranges must lie in guest memory and not wrap, before anything reads or unregisters by them.
bool record_fits(const corvane::GuestMemory& memory, const OverlayInfo& info) {
    // Widened before the addition: in 32 bits a hashed_length of 0xFFFFFFF0 plus 64 would wrap to
    // 48 and pass for a small range.
    const uint64_t hashed = uint64_t{info.hashed_length} + kOverlayHeaderBytes;
    if (info.load_address % 4 != 0 || uint64_t{info.load_address} + info.code_size > 0x100000000ull ||
        uint64_t{info.load_address} + hashed > 0x100000000ull)
        return false;
    if (info.code_size != 0 && memory.raw_pointer(info.load_address, info.code_size) == nullptr)
        return false;
    return memory.raw_pointer(info.load_address, hashed) != nullptr;
}

// Lends a library's registration the per-word entry only: a unit registration
// would reshape the fast unit table, which must keep working once the overlay is gone.
corvane::Runtime* g_registering = nullptr;
// refuse_register_unit returns nothing to the library, so it leaves this mark, which
// register_per_word clears before the call and reads after it.
bool g_unit_refused = false;

// The record passed in is register_per_word's temporary copy, so it is ignored and the function
// goes to the real runtime through its own table.
void forward_register_function(corvane::CorpusRuntime&, uint32_t address, corvane::TranslatedFunction function,
                               const char* name) {
    g_registering->api->register_function(*g_registering, address, function, name);
}

void refuse_register_unit(corvane::CorpusRuntime&, uint32_t, uint32_t, uint32_t, corvane::TranslatedFunction,
                          corvane::UnitEntry) {
    g_unit_refused = true;
}

// Runs the library's registration against copies of the runtime record and its API table, with
// both registration entries replaced. The copies end with this call, and so does whatever the
// library writes into the record's own fields. g_registering must be set before the call, because
// forward_register_function works through it; Restore clears it even when the call throws.
void register_per_word(corvane::Runtime& runtime, const OverlayLibrary& library) {
    corvane::CorpusHostApi table = *runtime.api;
    table.register_function = forward_register_function;
    table.register_unit = refuse_register_unit;
    corvane::CorpusRuntime record = runtime;
    record.api = &table;
    g_registering = &runtime;
    g_unit_refused = false;
    struct Restore {
        ~Restore() { g_registering = nullptr; }
    } restore;
    library.register_overlay(record);
    if (g_unit_refused)
        std::cerr << "[overlay] " << library.name << " registered code units, which an overlay may not; "
                  << "its per-word registrations stand\n";
}

// Adds one library to the list; nothing is registered with the runtime until attach_overlay finds
// its code in a slot. A refused library costs a line on stderr, and the others still load.
void load_library(corvane::Runtime& runtime, const fs::path& path) {
    const std::string file = path.filename().string();
    std::string reason;
    void* handle = open_host_library(path, reason);
    if (handle == nullptr) {
        std::cerr << "[overlay] cannot load " << file << ": " << (reason.empty() ? "unknown error" : reason) << "\n";
        return;
    }
    auto info_function = reinterpret_cast<OverlayInfoFunction>(::dlsym(handle, "halvard_overlay_info"));
    auto register_overlay = reinterpret_cast<RegisterOverlay>(::dlsym(handle, "halvard_register_overlay"));
    const char* prefix = game().overlay_symbol_prefix;
    // When either standard name is missing, both are looked up again under the prefix, so the two
    // functions come from one naming scheme. A prefix "abc" gives abc_overlay_info and
    // abc_register_overlay.
    if ((info_function == nullptr || register_overlay == nullptr) && prefix != nullptr) {
        info_function = reinterpret_cast<OverlayInfoFunction>(
            ::dlsym(handle, (std::string(prefix) + "_overlay_info").c_str()));
        register_overlay = reinterpret_cast<RegisterOverlay>(
            ::dlsym(handle, (std::string(prefix) + "_register_overlay").c_str()));
    }
    if (info_function == nullptr || register_overlay == nullptr) {
        std::cerr << "[overlay] " << file << " is not an overlay library\n";
        ::dlclose(handle);
        return;
    }
    const OverlayInfo* info = info_function();
    // The version is tested before the other fields are used, because their layout is known only
    // when it matches.
    if (info == nullptr || info->version != kOverlayInfoVersion) {
        std::cerr << "[overlay] " << file << " was built for a different host\n";
        ::dlclose(handle);
        return;
    }
    if (info->name == nullptr) {
        std::cerr << "[overlay] " << file << " names no overlay\n";
        ::dlclose(handle);
        return;
    }
    if (!record_fits(runtime.memory, *info)) {
        std::cerr << "[overlay] " << file << " describes code outside guest memory\n";
        ::dlclose(handle);
        return;
    }
    // Accepted: the handle stays open for the rest of the process.
    state().libraries.push_back(OverlayLibrary{info->name, info->load_address, info->code_size, info->hashed_length,
                                               info->code_hash, register_overlay});
}

// An unset or empty variable selects the bundled folder. A relative value is made absolute, since
// open_host_library refuses relative paths.
fs::path overlay_folder() {
    if (const char* value = env("OVERLAY_DIR"); value != nullptr && *value != '\0')
        return fs::absolute(value);
    return bundled_overlay_directory();
}

void load_libraries(corvane::Runtime& runtime) {
    const fs::path folder = overlay_folder();
    // Never the working directory: an unknown program folder means no overlay folder.
    if (folder.empty()) {
        std::cerr << "[overlay] no overlay libraries in overlays (the program's own folder is unknown)\n";
        return;
    }
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
        std::cerr << "[overlay] no overlay libraries in " << folder.string() << "\n";
        return;
    }
    std::vector<fs::path> candidates;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        const fs::path& path = it->path();
        const std::string extension = path.extension().string();
        std::error_code type_error;
        if ((extension == ".so" || extension == ".dylib" || extension == ".dll") &&
            fs::is_regular_file(path, type_error))
            candidates.push_back(path);
    }
    // Directory order is unspecified, while attach_overlay takes the first match in list order;
    // sorting keeps that choice the same from run to run.
    std::sort(candidates.begin(), candidates.end());
    for (const fs::path& path : candidates)
        load_library(runtime, path);
    std::cout << "Overlay corpora: " << state().libraries.size() << " from " << folder.string() << "\n";
}

std::string hex8(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%08X", value);
    return buffer;
}

// Saves the slot's contents for recompilation, sized by the overlay header when there is one with
// a size, else by the slot. Throws corvane::Error when the file cannot be written, and
// attach_overlay lets that pass.
void dump_slot(const corvane::GuestMemory& memory, const Slot& slot, const fs::path& folder) {
    std::vector<uint8_t> bytes;
    const auto header = read_overlay_header(memory, slot.start);
    if (header && header->image_size != 0) {
        // The size is the guest's word: no buffer is sized by it unless guest memory holds it all.
        if (!memory.contains(slot.start, header->image_size)) {
            std::cerr << "[overlay] slot " << corvane::hex32(slot.start) << " declares an image of "
                      << header->image_size << " bytes, more than guest memory holds there; nothing is dumped\n";
            return;
        }
        bytes.resize(header->image_size);
        for (uint32_t i = 0; i < header->image_size; ++i)
            bytes[i] = memory.load8(slot.start + i);
    } else {
        bytes.resize(slot.end - slot.start);
        for (uint32_t i = 0; i < bytes.size(); ++i)
            bytes[i] = memory.load8(slot.start + i);
        // Without a header the end of the image is unknown, so trailing zeros are taken as unused
        // space. A slot of zeros ends up empty and is reported, not written.
        while (!bytes.empty() && bytes.back() == 0)
            bytes.pop_back();
    }
    if (bytes.empty()) {
        std::cerr << "[overlay] slot " << corvane::hex32(slot.start) << " is empty\n";
        return;
    }
    std::error_code error;
    fs::create_directories(folder, error);  // a failure shows when the file is opened
    const fs::path path = folder / ("overlay_" + hex8(slot.start) + ".bin");
    // The data goes to a temporary name and is renamed only when complete, so a failed write
    // leaves an earlier dump untouched. The inner block closes the file before the rename.
    fs::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file)
            throw corvane::Error("Cannot write overlay dump: " + path.string());
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Buffered bytes may reach the disk only here; without the flush a write error could first
        // occur in the destructor, which reports nothing.
        file.flush();
        if (!file) {
            fs::remove(temporary, error);
            throw corvane::Error("Cannot write overlay dump: " + path.string());
        }
    }
    fs::rename(temporary, path, error);
    if (error) {
        fs::remove(temporary, error);
        throw corvane::Error("Cannot write overlay dump: " + path.string());
    }
    std::cout << "[overlay] dumped " << bytes.size() / 1024 << " KiB to " << path.string() << "\n"
              << "[overlay] recompile it with: tools/add_overlay <build_dir> " << path.string() << " "
              << corvane::hex32(slot.start) << "\n";
}

// Matches the slot around `address` with a library by load address and code hash, and registers
// that library's functions. True only when something was newly registered; an address outside the
// slots, a known mismatch, an overlay already attached and a failed search all give false.
bool attach_overlay(corvane::Runtime& runtime, uint32_t address) {
    const auto slot = find_slot(address);
    if (!slot)
        return false;
    OverlayState& s = state();
    const uint32_t start = slot->start;
    // Only the 64 header bytes are hashed here, so repeated misses in an unmatched slot stay
    // cheap. The note counts until the header changes or forget_unmatched_overlays clears it.
    const uint64_t identity = overlay_identity(runtime.memory, start);
    if (const auto it = s.unmatched_slots.find(start); it != s.unmatched_slots.end() && it->second == identity)
        return false;

    for (const OverlayLibrary& library : s.libraries) {
        if (library.load_address != start || code_hash(runtime.memory, library) != library.code_hash)
            continue;
        if (const auto it = s.attached_overlays.find(start);
            it != s.attached_overlays.end() && it->second == library.code_hash)
            return false;  // attached already; its corpus has nothing at this address
        // The old registrations in the range go first; otherwise earlier code could stay callable
        // at addresses the new library does not register.
        runtime.unregister_functions(start, start + library.code_size);
        register_per_word(runtime, library);
        s.attached_overlays[start] = library.code_hash;
        s.attached_identities[start] = identity;
        std::cout << "[overlay] installed " << library.name << " (" << library.code_size / 1024 << " KiB) at "
                  << corvane::hex32(start) << "\n";
        return true;
    }

    const auto header = read_overlay_header(runtime.memory, start);
    log_once("overlay-miss:" + corvane::hex32(start), "[overlay] no recompiled corpus for " +
                                                           (header ? header->name : std::string("the overlay")) +
                                                           " loaded at " + corvane::hex32(start));
    if (const char* folder = env("DUMP_OVERLAYS"); folder != nullptr)
        dump_slot(runtime.memory, *slot, folder);
    else
        log_once("overlay-dump-hint", "[overlay] set " + env_name("DUMP_OVERLAYS") +
                                          "=<dir> to dump the loaded overlay for recompilation");
    // Noted last: if dump_slot throws, the slot stays unmarked and the next miss searches again.
    s.unmatched_slots[start] = identity;
    return false;
}

}  // namespace

// A count of 0 gives the FNV basis without touching memory. Both loops take the bytes in the same
// order, so the result does not depend on whether raw_pointer gave a direct pointer.
uint64_t overlay_hash(const corvane::GuestMemory& memory, uint32_t address, uint32_t count) {
    uint64_t hash = kFnv1a64Basis;
    if (count == 0)
        return hash;
    if (const uint8_t* bytes = memory.raw_pointer(address, count)) {
        for (uint32_t i = 0; i < count; ++i)
            hash = fnv1a64_step(hash, bytes[i]);
        return hash;
    }
    for (uint32_t i = 0; i < count; ++i)
        hash = fnv1a64_step(hash, memory.load8(address + i));
    return hash;
}

uint64_t overlay_identity(const corvane::GuestMemory& memory, uint32_t start) {
    return overlay_hash(memory, start, kOverlayHeaderBytes);
}

// No value unless the magic matches and the word at offset 8 equals `start`, the address the image
// is found at. Words of 0x1000 at 12 and 0x200 at 16 give an image_size of 0x1240, the 64 header
// bytes included. The name may fill all 32 bytes up to offset 63 without a closing zero.
std::optional<OverlayHeader> read_overlay_header(const corvane::GuestMemory& memory, uint32_t start) {
    // Assembled lowest byte first, whatever the host's byte order: bytes 00 00 80 08 give
    // 0x08800000.
    auto word = [&](uint32_t offset) {
        uint32_t value = 0;
        for (uint32_t i = 0; i < 4; ++i)
            value |= static_cast<uint32_t>(memory.load8(start + offset + i)) << (8 * i);
        return value;
    };
    const char magic[4] = {'M', 'W', 'o', '3'};
    for (uint32_t i = 0; i < 4; ++i)
        if (memory.load8(start + i) != static_cast<uint8_t>(magic[i]))
            return std::nullopt;
    if (word(8) != start)
        return std::nullopt;
    OverlayHeader header;
    header.image_size = kOverlayHeaderBytes + word(12) + word(16);
    for (uint32_t i = 32; i < 64; ++i) {
        const uint8_t c = memory.load8(start + i);
        if (c == 0)
            break;
        header.name.push_back(static_cast<char>(c));
    }
    return header;
}

// The installed code-miss hook goes first; attach_overlay runs only when there is none or it
// returns false.
bool overlay_missing_function_hook(corvane::Runtime& runtime, corvane::AllegrexContext& ctx, uint32_t address) {
    if (const CodeMissHook hook = state().code_miss_hook; hook != nullptr && hook(runtime, ctx, address))
        return true;
    return attach_overlay(runtime, address);
}

bool overlay_unsupported_hook(corvane::Runtime& runtime, corvane::AllegrexContext&, uint32_t address, uint32_t) {
    const auto slot = find_slot(address);
    if (!slot)
        return false;
    // This must come before the lookup below: an entry for code that has since been overwritten
    // would pass for a live overlay and block the attachment of the new one.
    revalidate_overlays(runtime);
    if (state().attached_overlays.count(slot->start) != 0)
        return false;  // a live overlay is there: the instruction is truly unsupported
    return attach_overlay(runtime, address);
}

// The libraries are loaded before the hooks are set, so the first miss finds the whole list. The
// hooks are set even when no library was found, so unmatched slots can still be logged and dumped.
void install_overlay_support(corvane::Runtime& runtime) {
    load_libraries(runtime);
    corvane::set_runtime_missing_function_hook(overlay_missing_function_hook);
    corvane::set_runtime_unsupported_hook(overlay_unsupported_hook);
}

// Goes through the attached slots and unregisters an overlay whose code is no longer there.
// Erasing invalidates the iterator, so each path moves on either by ++ or by the value erase
// returns.
void revalidate_overlays(corvane::Runtime& runtime) {
    OverlayState& s = state();
    for (auto it = s.attached_overlays.begin(); it != s.attached_overlays.end();) {
        const uint32_t start = it->first;
        const OverlayLibrary* library = nullptr;
        for (const OverlayLibrary& candidate : s.libraries)
            if (candidate.load_address == start && candidate.code_hash == it->second)
                library = &candidate;  // the last one in list order
        if (library == nullptr) {
            s.attached_identities.erase(start);
            it = s.attached_overlays.erase(it);
            continue;
        }
        const uint64_t identity = overlay_identity(runtime.memory, start);
        // An equal header hash settles the matter; the longer code hash is taken only when the
        // header differs from the one seen at attachment.
        if (const auto known = s.attached_identities.find(start);
            known != s.attached_identities.end() && known->second == identity) {
            ++it;
            continue;
        }
        if (code_hash(runtime.memory, *library) == library->code_hash) {
            s.attached_identities[start] = identity;
            ++it;
            continue;
        }
        runtime.unregister_functions(library->load_address, library->load_address + library->code_size);
        std::cout << "[overlay] " << library->name << " was replaced in " << corvane::hex32(start) << "\n";
        s.attached_identities.erase(start);
        it = s.attached_overlays.erase(it);
    }
}

// The next miss in a slot then searches again even under an unchanged header, which matters when
// only the code behind it has changed.
void forget_unmatched_overlays() { state().unmatched_slots.clear(); }

void set_code_miss_hook(CodeMissHook hook) { state().code_miss_hook = hook; }

size_t overlay_library_count() { return state().libraries.size(); }

// Also clears the code-miss hook. Functions already registered with a runtime stay there, and the
// libraries stay open.
void reset_overlay_support_for_tests() { state() = OverlayState{}; }

}  // namespace halvard
