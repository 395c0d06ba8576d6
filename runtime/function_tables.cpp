// The tables that map guest addresses to translated functions and code units.

#include <string_view>

#include "runtime/error.h"
#include "runtime/runtime.h"

namespace corvane {

namespace {

constexpr uint32_t kWordTableStep = 0x40000;  // entries, 1 MiB of guest addresses
constexpr std::string_view kUnitPrefix = "recomp_unit_";

bool is_unit_name(const std::string& name) {
    return name.size() >= kUnitPrefix.size() && name.compare(0, kUnitPrefix.size(), kUnitPrefix) == 0;
}

}  // namespace

// Clears the thunk of the unit that covers this address and marks it in unit_blocked, so a later
// register_generated_unit for the same index does not put the thunk back. With unit_stride 0 there
// is no grid, and the early return also keeps the division below from dividing by zero.
void Runtime::take_unit_off_fast_paths(uint32_t masked_address) {
    if (unit_stride == 0 || masked_address < unit_base)
        return;
    const uint32_t unit = (masked_address - unit_base) / unit_stride;
    if (unit >= kMaxUnits)
        return;
    unit_blocked[unit] = 1;
    unit_thunks[unit] = nullptr;
}

// Keeps two views of one function: the functions map, keyed by the full address, and
// word_functions, indexed by the masked address in words. An address that is unaligned or below
// RAM goes into the map alone. Registering an address again replaces what both held.
void Runtime::register_function(uint32_t address, TranslatedFunction function, std::string name) {
    ++function_generation_;
    if (function == nullptr)
        throw Error("Attempted to register a null recompiled function");
    FunctionEntry& entry = functions[address];
    entry.function = function;
    entry.name = std::move(name);

    const uint32_t m = address & GuestMemory::kAddressMask;
    if (address % 4 != 0 || m < GuestMemory::kRamStart)
        return;
    // Rounds down to 1 MiB so word_base stays on a step boundary when the table grows downwards.
    // With word_base 0x08900000, registering 0x08804000 gives b = 0x08800000 and inserts 0x100000
    // / 4 = 0x40000 null entries in front, so the old entries still match their addresses.
    const uint32_t b = m & 0x1FF00000;
    if (word_functions.empty()) {
        word_base = b;
        word_functions.resize(kWordTableStep);  // null from the zeroed pages, no fill
        chain_targets.resize(kWordTableStep);
    } else if (m < word_base) {
        const size_t front = (word_base - b) / 4;
        word_functions.insert(word_functions.begin(), front, nullptr);
        chain_targets.insert(chain_targets.begin(), front, nullptr);
        word_base = b;
    }
    const size_t index = (m - word_base) / 4;
    if (index >= word_functions.size()) {
        // Rounds up to whole steps: index 0x40001 gives a length of 0x80000. Both tables must keep
        // one length, since unregister_functions checks the size of word_functions and then writes
        // to both.
        const size_t length = index / kWordTableStep * kWordTableStep + kWordTableStep;
        word_functions.resize(length);
        chain_targets.resize(length);
    }
    word_functions[index] = function;
    if (is_unit_name(entry.name)) {
        chain_targets[index] = function;
    } else {
        chain_targets[index] = nullptr;
        take_unit_off_fast_paths(m);
    }
}

void Runtime::register_generated_unit(uint32_t index, uint32_t start, uint32_t size,
                                      TranslatedFunction thunk, UnitEntry entry) {
    if (size == 0 || thunk == nullptr || index >= kMaxUnits || !units_uniform)
        return;
    const uint32_t m = start & GuestMemory::kAddressMask;
    // The lean loop keeps copies of the grid.
    raise_dispatch_attention(kAttentionReload);
    ++function_generation_;
    const uint64_t offset = uint64_t{index} * size;
    if (m < offset)
        return;
    // The grid's origin as this unit implies it: index 3 with size 0x1000 and start 0x08807000
    // gives 0x08804000. The first unit fixes origin and stride, and later ones must yield the same
    // pair.
    const uint32_t base = m - static_cast<uint32_t>(offset);
    if (unit_stride == 0) {
        unit_base = base;
        unit_stride = size;
    } else if (size != unit_stride || base != unit_base) {
        // A unit off the grid: the unit table is dropped for the rest of the run.
        unit_thunks.fill(nullptr);
        unit_entries.fill(nullptr);
        unit_base = 0;
        unit_stride = 0;
        for (uint8_t& blocked : unit_blocked)
            blocked = 0;
        units_uniform = false;
        return;
    }
    if (unit_blocked[index] == 0)
        unit_thunks[index] = thunk;
    unit_entries[index] = entry;
}

// Selects by the full, unmasked address in start <= k < end. The word slots must be cleared too,
// because lookup_function answers from the table first and would go on returning a removed
// function.
void Runtime::unregister_functions(uint32_t start, uint32_t end) {
    ++function_generation_;
    for (auto it = functions.begin(); it != functions.end();) {
        const uint32_t k = it->first;
        if (k < start || k >= end) {
            ++it;
            continue;
        }
        const uint32_t m = k & GuestMemory::kAddressMask;
        if (m >= word_base) {
            const size_t index = (m - word_base) / 4;
            if (index < word_functions.size()) {
                word_functions[index] = nullptr;
                chain_targets[index] = nullptr;
            }
        }
        it = functions.erase(it);
    }
}

TranslatedFunction Runtime::lookup_function(uint32_t address) const {
    // For an address below word_base the subtraction wraps to a huge offset, which fails the size
    // check and falls through to the map. Inside the table a null slot is the final answer.
    const uint32_t off = (address & GuestMemory::kAddressMask) - word_base;
    if (off % 4 == 0 && off / 4 < word_functions.size())
        return word_functions[off / 4];
    const auto it = functions.find(address);
    return it != functions.end() ? it->second.function : nullptr;
}

const Runtime::FunctionEntry* Runtime::lookup_entry(uint32_t address) const {
    const auto it = functions.find(address);
    return it != functions.end() ? &it->second : nullptr;
}

const std::string& Runtime::function_name(uint32_t address) const {
    static const std::string unknown = "unknown";
    const FunctionEntry* entry = lookup_entry(address);
    return entry != nullptr ? entry->name : unknown;
}

// Accepts an address anywhere inside a unit, not just its start, and returns null for a blocked
// unit or when there is no grid.
TranslatedFunction Runtime::lookup_generated_unit(uint32_t address) const {
    const uint32_t m = address & GuestMemory::kAddressMask;
    if (!units_uniform || unit_stride == 0 || m < unit_base)
        return nullptr;
    const uint32_t unit = (m - unit_base) / unit_stride;
    return unit < kMaxUnits ? unit_thunks[unit] : nullptr;
}

void Runtime::set_game_root(const std::filesystem::path& path) {
    game_root_ = std::filesystem::weakly_canonical(std::filesystem::absolute(path));
}

std::filesystem::path Runtime::translate_path(const std::string& guest_path) const {
    std::string text = guest_path;
    if (const size_t colon = text.find(':'); colon != std::string::npos)
        text.erase(0, colon + 1);
    size_t lead = 0;
    // Leading separators must go: an absolute right-hand operand of the path operator / would
    // replace game_root_ instead of extending it.
    while (lead < text.size() && (text[lead] == '/' || text[lead] == '\\'))
        ++lead;
    text.erase(0, lead);
    for (char& c : text)
        if (c == '\\')
            c = '/';
    std::filesystem::path relative;
    for (const std::filesystem::path& element : std::filesystem::path(text)) {
        const std::string part = element.string();
        if (part.empty() || part == ".")
            continue;
        // A ".." part is refused even where it would stay below the root. For comparison,
        // "disc0:/A\B/./c.bin" becomes A/B/c.bin under game_root_.
        if (part == "..")
            throw Error("Rejected PSP path traversal: " + guest_path);
        relative /= element;
    }
    return game_root_ / relative;
}

}  // namespace corvane
