#pragma once
// Binds HLE functions, named by module and function name, to the NIDs that the
// NID registry gives them, into the runtime's import table. Every module
// registrar of the system receives the one registrar of the installation.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/runtime.h"

namespace halvard {

class HleRegistrar {
public:
    // Fills the name map from the runtime's NID registry; where one name has
    // several NIDs in a module, the highest NID wins.
    explicit HleRegistrar(corvane::Runtime& runtime);

    // Binds under the name's NID and answers true; false (nothing bound) when
    // the registry does not know the name.
    bool try_add(std::string_view module, std::string_view name, corvane::HleHandler handler);
    // try_add, throwing corvane::Error for a name the registry lacks.
    void add(std::string_view module, std::string_view name, corvane::HleHandler handler);
    // A later binding of the same pair replaces the earlier one here and in the runtime.
    void bind(const std::string& module, uint32_t nid, corvane::HleHandler handler);
    bool bound(const std::string& module, uint32_t nid) const;
    // A copy of the bound handler, or an empty one.
    corvane::HleHandler bound_function(const std::string& module, uint32_t nid) const;
    // Distinct (module, NID) pairs that have a handler.
    size_t bound_count() const { return bodies.size(); }

    corvane::Runtime& runtime() { return runtime_; }

private:
    corvane::Runtime& runtime_;
    std::map<std::pair<std::string, std::string>, uint32_t, std::less<>> names;
    std::map<std::pair<std::string, uint32_t>, corvane::HleHandler> bodies;
};

}  // namespace halvard
