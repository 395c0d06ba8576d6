#pragma once
// (module name, NID) to function name. A PSP executable imports OS functions by
// library and NID, the first four bytes of SHA-1 of the function's name read
// little-endian; the names are not in the executable.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane {

struct NidEntry {
    std::string module;
    uint32_t nid = 0;
    std::string name;
};

class NidRegistry {
public:
    // Holds the registry's own built-in entries from the start.
    NidRegistry();

    // "module:0x" + eight upper-case hex digits; module names are case-sensitive.
    static std::string key(const std::string& module, uint32_t nid);

    // The latest add for a pair wins.
    void add(std::string module, uint32_t nid, std::string name);
    std::optional<std::string> resolve(const std::string& module, uint32_t nid) const;
    // Sorted by module (byte order), then by NID.
    std::vector<NidEntry> all() const;
    // Every entry once, in no order: for indexes that don't need all()'s sorted copy.
    template <typename Visit>
    void visit(Visit&& visit_entry) const {
        for (const auto& [unused, entry] : entries)
            visit_entry(entry);
    }
    // Lines of "module,NID,name"; '#' lines and empty lines are skipped. Throws
    // corvane::Error on the first bad line; earlier lines stay added.
    void load_csv(const std::filesystem::path& file);

private:
    std::unordered_map<std::string, NidEntry> entries;
};

// The PSP's NID of a function name.
uint32_t nid_of_name(std::string_view name);

// The built-in NID table that the start-up adds after constructing the runtime.
struct NidTableRow {
    const char* module;
    uint32_t nid;
    const char* name;
};
std::span<const NidTableRow> builtin_nid_table();
// Adds every row of the built-in table, in table order.
void add_builtin_nid_table(NidRegistry& registry);

}  // namespace corvane
