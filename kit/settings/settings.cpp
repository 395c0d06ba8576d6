/*
 * Builds the current settings in layers and writes them back without making the environment's
 * values permanent. A load starts from the desktop defaults, then goes through the row table once,
 * applying to each key its file text and then its variable. The store remembers the file as it was
 * read and the keys that were forced, because save() needs both to decide what each line should
 * hold. The free functions at the end work on one shared store, which loads on first use.
 */
#include "kit/settings/settings.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "kit/settings/env.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/settings_keys.h"
#include "kit/settings/user_data.h"

namespace halvard::settings {
namespace {

Store& store() {
    static Store instance;
    // Loads once, also when the load fails: the run goes on with what it has.
    static bool loaded = [] {
        try {
            instance.load();
        } catch (const std::exception& error) {
            std::cerr << "[settings] cannot read settings.ini: " << error.what() << '\n';
        }
        return true;
    }();
    (void)loaded;
    return instance;
}

bool is_row_key(const std::string& key) {
    for (const Field& field : all_fields()) {
        if (key == field.key) return true;
    }
    return false;
}

}  // namespace

Settings defaults_for(Platform platform, const GameProfile& profile) {
    Settings s;
    s.name = profile.default_name ? profile.default_name : "";
    // The cap of 8 is the one the video.internal_scale row applies to file and environment text.
    if (profile.default_internal_scale) s.internal_scale = std::min<uint32_t>(*profile.default_internal_scale, 8);
    // One value is added for each option, in profile order, because an option and its value are
    // matched by index alone.
    for (const GameOption& option : profile.game_options) s.game_options.push_back(option.default_value);
    if (platform == Platform::device) {
        s.aspect = Aspect::fill;
        s.fullscreen = true;
        s.mouse = false;
    }
    return s;
}

Settings defaults_for(Platform platform) {
    return defaults_for(platform, game());
}

const Settings& defaults() {
    static const Settings instance = defaults_for(Platform::desktop);
    return instance;
}

void Store::load() {
    std::filesystem::path folder;
    try {
        folder = install::user_data_directory();
    } catch (const std::exception& error) {
        std::cerr << "[settings] cannot read settings.ini: " << error.what() << '\n';
        // The empty folder skips the file but still applies the environment. save() later refuses
        // to write because the folder is empty.
        load_from({}, [](const char* name) { return env(name); });
        return;
    }
    load_from(folder, [](const char* name) { return env(name); });
}

void Store::load_from(const std::filesystem::path& folder, const EnvLookup& lookup) {
    // Everything a former load left behind is reset first, so loading again does not mix two
    // folders or keep old overrides.
    settings_ = defaults();
    folder_ = folder;
    file_at_load_.clear();
    overrides_.clear();
    unreadable_ = false;
    if (!folder.empty()) {
        try {
            file_at_load_ = install::read_settings_file(folder);
        } catch (const std::exception& error) {
            std::cerr << "[settings] cannot read settings.ini: " << error.what() << '\n';
            unreadable_ = true;
        }
    }

    // Table order matters where two rows set one member: video.keep_aspect comes before
    // video.aspect, so with 0 and fill in the file the aspect is first stretch and then ends as
    // fill.
    for (const Field& field : all_fields()) {
        if (auto it = file_at_load_.find(field.key); it != file_at_load_.end()) {
            if (!field.parse(settings_, it->second)) {
                std::cerr << "[settings] ignoring " << it->first << '=' << it->second << '\n';
            }
        }
        if (field.env) {
            if (const char* value = lookup(field.env)) {
                // The variable is applied after the file text of the same key, so it wins.
                // Recording its full name lets overridden_by() report it and save() spare the
                // player's own line.
                field.apply_env(settings_, value);
                overrides_[field.key] = env_name(field.env);
            }
        }
    }
    // A name given in the environment implies the fixed name entry unless OSK_MODE decided it.
    if (!overrides_.count("input.name_entry") && lookup("OSK_TEXT")) {
        settings_.name_entry = NameEntry::fixed;
        overrides_["input.name_entry"] = env_name("OSK_TEXT");
    }
}

bool Store::save() {
    try {
        if (folder_.empty()) throw std::runtime_error("the user data folder is not known");
        if (unreadable_) {
            // Writing now would put defaults over every setting the player made.
            throw std::runtime_error("it could not be read at start, so it is left as it is");
        }
        // The file is read afresh as the base for writing, so keys that no row knows are carried
        // over instead of being lost.
        auto values = install::read_settings_file(folder_);
        for (const Field& field : all_fields()) {
            auto forced = overrides_.find(field.key);
            // A forced value lasts for this run only. If the file said input.mouse=1 and MOUSE=0
            // forced it off, 1 is written back; if the file had no such line, none is left.
            if (forced == overrides_.end()) {
                values[field.key] = field.format(settings_);
            } else if (auto it = file_at_load_.find(field.key); it != file_at_load_.end()) {
                values[field.key] = it->second;
            } else {
                values.erase(field.key);
            }
        }
        // No row has this key, so without the erase the copy above would carry it into each new
        // file.
        values.erase("input.type_name");
        for (auto it = values.begin(); it != values.end();) {
            // Unlike other unknown keys, those under "game." are dropped when the present profile
            // has no such option. erase() returns the next position, so the iterator advances only
            // in the other branch.
            if (it->first.rfind("game.", 0) == 0 && !is_row_key(it->first)) {
                it = values.erase(it);
            } else {
                ++it;
            }
        }
        install::write_settings_file(folder_, values);
        return true;
    } catch (const std::exception& error) {
        std::cerr << "[settings] cannot write settings.ini: " << error.what() << '\n';
        return false;
    }
}

std::string Store::overridden_by(const std::string& key) const {
    auto it = overrides_.find(key);
    return it == overrides_.end() ? std::string() : it->second;
}

Settings& current() {
    return store().settings();
}

void save() {
    store().save();
}

std::string overridden_by(const char* key) {
    return store().overridden_by(key);
}

uint32_t game_option(const char* name) {
    const auto& options = game().game_options;
    for (std::size_t i = 0; i < options.size(); ++i) {
        // The position found here also indexes the stored values. A result of 0 does not prove the
        // name is unknown, since 0 is a valid choice too.
        if (std::string_view(options[i].name) == name) {
            const Settings& s = current();
            return i < s.game_options.size() ? s.game_options[i] : options[i].default_value;
        }
    }
    return 0;
}

std::string game_default_name() {
    const char* name = game().default_name;
    return name ? name : "";
}

}  // namespace halvard::settings
