#pragma once
// A registry of interchangeable implementations made by name: the GE backends
// and the window shells. Each list keeps registration order; registering a
// name again replaces that entry in place. The program fills the lists by
// explicit calls in a fixed order (never from static initialisers, whose
// order C++ does not fix) and only reads them afterwards.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvard {

template <typename T>
struct Registry {
    using Factory = std::function<std::unique_ptr<T>()>;

    struct Entry {
        std::string name;
        std::string description;
        Factory factory;
    };

    // The one list of entries for T, created on first use.
    static std::vector<Entry>& get() {
        static std::vector<Entry> entries;
        return entries;
    }

    // Adds the entry, or replaces the factory and description of the entry
    // whose name is exactly `name` (it keeps its place).
    static void add(std::string name, Factory factory, std::string description) {
        for (Entry& entry : get()) {
            if (entry.name == name) {
                entry.factory = std::move(factory);
                entry.description = std::move(description);
                return;
            }
        }
        get().push_back({std::move(name), std::move(description), std::move(factory)});
    }

    // A new instance from the first entry named exactly `name`; null for an
    // unknown name or an empty factory.
    static std::unique_ptr<T> make(std::string_view name) {
        for (const Entry& entry : get()) {
            if (entry.name == name) return entry.factory ? entry.factory() : nullptr;
        }
        return nullptr;
    }

    // The description of the entry named exactly `name`, or "".
    static std::string description(std::string_view name) {
        for (const Entry& entry : get()) {
            if (entry.name == name) return entry.description;
        }
        return {};
    }

    // Empties the list. For tests only, which fill it again themselves.
    static void clear_for_tests() { get().clear(); }
};

// The names of a registry's entries in registration order.
template <typename T>
std::vector<std::string> registration_names() {
    std::vector<std::string> names;
    for (const auto& entry : Registry<T>::get()) names.push_back(entry.name);
    return names;
}

}  // namespace halvard
