#pragma once
// The save list that a game's save request hands to the host interface: what
// the list shows, and how the chosen row's load, save or delete is reported back.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvard::ui {

enum class SaveListKind : uint32_t { load = 0, save = 1, remove = 2 };

struct SaveListEntry {
    std::string name;  // the save's name within the game
    bool exists = false;
    std::string title;
    std::string savedata_title;
    std::string detail;
    std::string modified;  // "%04d/%02d/%02d   %02d:%02d"
    uint64_t size_kb = 0;
    std::vector<uint8_t> icon_png;
};

struct SaveListOutcome {
    std::string message;
    std::optional<SaveListEntry> updated_entry;
};

struct SaveListRequest {
    SaveListKind kind = SaveListKind::load;
    std::vector<SaveListEntry> entries;
    uint64_t initial_index = 0;
    bool cross_accepts = true;
    std::function<SaveListOutcome(size_t)> on_choose;
};

using SaveListClose = std::function<void(std::optional<size_t>)>;

}  // namespace halvard::ui
