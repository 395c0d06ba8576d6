// docs/settings.md against the key table: every key with its default as settings.ini writes it
// and the variable that forces it, and no key the table does not have.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kit/settings/env.h"
#include "kit/settings/settings.h"
#include "kit/settings/settings_keys.h"

namespace {

struct Documented {
    std::string default_text;
    std::string variable;  // empty: the row names none
};

// A table cell's text without its blanks and, when it is one code span, its backticks.
std::string cell_text(std::string cell) {
    const auto first = cell.find_first_not_of(' ');
    const auto last = cell.find_last_not_of(' ');
    cell = first == std::string::npos ? std::string() : cell.substr(first, last - first + 1);
    if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`' &&
        cell.find('`', 1) == cell.size() - 1)
        return cell.substr(1, cell.size() - 2);
    return cell;
}

// The key rows: "| `key` | values | default | menu row | variable |".
std::map<std::string, Documented> documented_keys() {
    std::ifstream in(SKELDA_DOCS_DIR "/settings.md");
    EXPECT_TRUE(in) << "cannot read " SKELDA_DOCS_DIR "/settings.md";
    std::map<std::string, Documented> keys;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> cells;
        std::stringstream row(line.substr(1));
        for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell_text(cell));
        if (cells.size() < 5) {
            ADD_FAILURE() << "a key row of fewer than five cells: " << line;
            continue;
        }
        const std::string variable = cells[4] == "none" ? "" : cells[4];
        const std::string default_text = cells[2] == "(empty)" ? "" : cells[2];
        keys[cells[0]] = {default_text, variable};
    }
    return keys;
}

TEST(SettingsReference, ListsEveryKeyWithItsDefaultAndVariable) {
    const std::map<std::string, Documented> doc = documented_keys();
    const halvard::settings::Settings& defaults = halvard::settings::defaults();
    for (const halvard::settings::Field& field : halvard::settings::all_fields()) {
        const std::string variable = field.env ? halvard::env_name(field.env) : "";
        const std::string default_text = field.format(defaults);
        const auto found = doc.find(field.key);
        if (found == doc.end()) {
            ADD_FAILURE() << "docs/settings.md lacks " << field.key << " (default \"" << default_text << "\""
                          << (variable.empty() ? "" : ", variable " + variable) << ")";
            continue;
        }
        EXPECT_EQ(found->second.default_text, default_text) << field.key << "'s default";
        EXPECT_EQ(found->second.variable, variable) << field.key << "'s variable";
    }
}

TEST(SettingsReference, NamesNoKeyTheTableLacks) {
    std::map<std::string, bool> known{{"disc_image", true}};  // the setup's own key
    for (const halvard::settings::Field& field : halvard::settings::all_fields()) known[field.key] = true;
    for (const auto& [key, row] : documented_keys())
        EXPECT_TRUE(known.count(key)) << "docs/settings.md lists " << key << ", which no code reads";
}

}  // namespace
