// The save list requests (LISTLOAD, LISTSAVE, LISTDELETE, DELETE without a
// name): the candidates, a scripted answer, the host list where the player has
// a real choice, and the module's own pick where not.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "kit/hle/hle_helpers.h"
#include "kit/savedata/param_sfo.h"
#include "kit/savedata/regular_file.h"
#include "kit/savedata/save_names.h"
#include "kit/utility/save_list_hooks.h"
#include "kit/utility/savedata_dialog.h"
#include "runtime/error.h"

namespace halvard::savedata_module {

namespace fs = std::filesystem;

namespace {

// The numbers are cast straight to ui::SaveListKind in open_list_screen, so the two enums must
// keep the same values.
enum class ListKind : uint32_t { load = 0, save = 1, remove = 2 };

// One slot the request may act on. written is filled in only when exists is true, so it must not
// be compared for free slots.
struct ListEntry {
    std::string name;
    bool exists = false;
    fs::file_time_type written{};
};

const char* reason_for(ListKind kind) {
    switch (kind) {
    case ListKind::load: return "the newest save";
    case ListKind::save: return "the first free slot";
    default: return "the save the game names";
    }
}

std::string quoted(const std::string& text) { return "\"" + savedata::log_text(text) + "\""; }

// Does the real work for a chosen name. The return after the switch is reached only by a value
// outside the enum.
uint32_t run_action(corvane::GuestMemory& memory, uint32_t request, ListKind kind, const std::string& name) {
    switch (kind) {
    case ListKind::load: return load_request(memory, request, name);
    case ListKind::save: return save_request(memory, request, name);
    case ListKind::remove: return delete_request(memory, request, name);
    }
    return code::load_bad_request;
}

// The text shown in the host list after an action. Only success is worded by kind; failures are
// worded by code, and a code not named here gets the last text.
std::string message_for(uint32_t result, ListKind kind) {
    if (result == 0) {
        if (kind == ListKind::load)
            return "Load completed.";
        if (kind == ListKind::save)
            return "Save completed.";
        return "Delete completed.";
    }
    if (result == code::save_failed || result == code::save_bad_request)
        return "The save data could not be written.";
    if (result == code::load_broken)
        return "The save data is corrupted.";
    if (result == code::load_no_data || result == code::delete_nothing)
        return "There is no save data.";
    return "The save data could not be loaded.";
}

// The file clock may count from another epoch than the system clock, so the time is carried over
// as a distance from now: a file written 90 seconds ago becomes the system time less 90 seconds.
std::chrono::system_clock::time_point to_system(fs::file_time_type time) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time - fs::file_time_type::clock::now());
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) + micros;
}

// Names come from the game's list when it gives one, from the save folders on the memory stick in
// mode 7, and otherwise from the request's single save name. Names that are refused or lead
// outside are logged and dropped, so the result may be empty.
std::vector<ListEntry> gather_candidates(const corvane::GuestMemory& memory, uint32_t request, uint32_t mode) {
    std::vector<std::string> names;
    const std::string game = read_cstring(memory, request + field::game_name, 13);
    if (const uint32_t list = memory.load32(request + field::save_name_list); list != 0) {
        names = read_save_name_list(memory, list);
    } else if (mode == 7) {
        for (const savedata::SaveFolderEntry& entry : savedata::list_save_folders(dialog().memory_stick)) {
            // Folders are named by game name and save name together: for game "GAME1" the folder
            // "GAME1SLOT2" gives "SLOT2". A folder named exactly like the game is passed over, as
            // its save name would be empty.
            if (!game.empty() && entry.name.size() > game.size() && entry.name.compare(0, game.size(), game) == 0)
                names.push_back(entry.name.substr(game.size()));
        }
        // Sorted so that an index in a scripted answer means the same entry whatever order the
        // folders are listed in.
        std::sort(names.begin(), names.end());
    } else {
        names.push_back(read_save_name(memory, request + field::save_name));
    }
    std::vector<ListEntry> candidates;
    for (const std::string& name : names) {
        savedata::SaveFiles files;
        files.game_name = game;
        files.save_name = name;
        if (const std::optional<std::string> why = savedata::name_refusal(files, false)) {
            log("refused game=" + quoted(game) + " save=" + quoted(name) + ": " + *why +
                "; not a candidate of the list");
            continue;
        }
        // A folder that is a link out of PSP/SAVEDATA cannot be saved to or loaded from: as a
        // slot it would take the "free" or default pick and fail the request.
        const fs::path folder = savedata::confined_save_folder(dialog().memory_stick, files);
        if (folder.empty()) {
            log("refused game=" + quoted(game) + " save=" + quoted(name) +
                ": the save folder leads out of PSP/SAVEDATA; not a candidate of the list");
            continue;
        }
        ListEntry entry;
        entry.name = name;
        entry.exists = savedata::save_exists(dialog().memory_stick, files);
        if (entry.exists) {
            std::error_code error;
            // With an error code the call does not throw; a time that cannot be read comes back as
            // the earliest one, so such a save loses to the others in newest.
            entry.written = fs::last_write_time(folder / "PARAM.SFO", error);
        }
        candidates.push_back(std::move(entry));
    }
    return candidates;
}

// Free slots are skipped, and the strict comparison keeps the first of several saves with equal
// times. Empty when no candidate holds a save.
std::optional<size_t> newest(const std::vector<ListEntry>& candidates) {
    std::optional<size_t> best;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i].exists && (!best || candidates[i].written > candidates[*best].written))
            best = i;
    }
    return best;
}

// The pick made without the player, also used to place the cursor when the host list opens. A save
// request gets nothing when every slot is taken, so no existing save is overwritten unasked; a
// delete gets only a save the game itself named.
std::optional<size_t> default_choice(const corvane::GuestMemory& memory, uint32_t request, ListKind kind,
                                     const std::vector<ListEntry>& candidates) {
    if (kind == ListKind::load)
        return newest(candidates);
    if (kind == ListKind::save) {
        for (size_t i = 0; i < candidates.size(); ++i) {
            if (!candidates[i].exists)
                return i;
        }
        return std::nullopt;
    }
    const std::string named = read_save_name(memory, request + field::save_name);
    if (named.empty())
        return std::nullopt;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i].exists && candidates[i].name == named)
            return i;
    }
    return std::nullopt;
}

// The candidate a scripted answer names, "cancel" as the candidate count.
std::optional<size_t> read_answer(const std::string& answer, ListKind kind, const std::vector<ListEntry>& candidates) {
    // Stays empty when the answer fits no candidate, and list_procedure then goes on as if there
    // had been no script.
    std::optional<size_t> found;
    if (answer == "free") {
        if (kind == ListKind::save) {
            for (size_t i = 0; i < candidates.size() && !found; ++i) {
                if (!candidates[i].exists)
                    found = i;
            }
        }
        return found;
    }
    // One past the last index, so it cannot be mistaken for a candidate. The caller must compare
    // with the count before using it as an index.
    if (answer == "cancel")
        return candidates.size();
    if (answer == "newest") {
        found = newest(candidates);
    } else {
        // Names are tried before numbers, so with a save called "3" the answer "3" means that save
        // and not the entry at index 3.
        for (size_t i = 0; i < candidates.size() && !found; ++i) {
            if (candidates[i].name == answer)
                found = i;
        }
        if (!found && !answer.empty() &&
            std::all_of(answer.begin(), answer.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            // Any number of digits: a value past the candidates names none, never overflows.
            const size_t digits = answer.find_first_not_of('0');
            // Leading zeros are dropped so that they don't count as length: "007" becomes "7" and
            // "000" becomes "0".
            const std::string significant = digits == std::string::npos ? "0" : answer.substr(digits);
            // Nine digits reach at most 999999999, which fits even a 32-bit unsigned long, so
            // stoul cannot throw for range.
            if (significant.size() <= 9) {
                const size_t index = std::stoul(significant);
                if (index < candidates.size())
                    found = index;
            }
        }
    }
    // A free slot can be saved to but not loaded or deleted, so naming one counts as no answer for
    // those two kinds.
    if (found && kind != ListKind::save && !candidates[*found].exists)
        return std::nullopt;
    return found;
}

// The file's last write time in the host's local time zone, or an empty text when it cannot be
// read.
std::string modified_text(const fs::path& file) {
    std::error_code error;
    const fs::file_time_type time = fs::last_write_time(file, error);
    if (error)
        return {};
    const std::time_t seconds = std::chrono::system_clock::to_time_t(to_system(time));
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d   %02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min);
    return text;
}

// Builds what the list shows for a save. The details are optional: a folder that is refused leaves
// just the name, and a PARAM.SFO that cannot be read or parsed leaves the titles empty while the
// rest is still filled in.
ui::SaveListEntry existing_entry(const corvane::GuestMemory& memory, uint32_t request, const std::string& name) {
    ui::SaveListEntry entry;
    entry.name = name;
    entry.exists = true;
    const savedata::SaveFiles files = save_files_for(memory, request, name);
    const fs::path folder = savedata::confined_save_folder(dialog().memory_stick, files);
    if (folder.empty())
        return entry;
    const savedata::FileRead param = savedata::read_regular_file(folder / "PARAM.SFO", savedata::param_sfo_limit);
    if (param.status == savedata::ReadStatus::ok) {
        if (const std::optional<savedata::ParamSfo> sfo = savedata::ParamSfo::parse(param.bytes)) {
            entry.title = sfo->string("TITLE").value_or("");
            entry.savedata_title = sfo->string("SAVEDATA_TITLE").value_or("");
            entry.detail = sfo->string("SAVEDATA_DETAIL").value_or("");
        }
    }
    entry.modified = modified_text(folder / "PARAM.SFO");
    entry.size_kb = savedata::save_size(dialog().memory_stick, files) / 1024;
    entry.icon_png = savedata::read_regular_file(folder / "ICON0.PNG", savedata::icon_limit).bytes;
    return entry;
}

// Offers the candidates to the player. On true the request is still unanswered, and its result
// arrives through the dialog state when the list closes; on false that state is untouched and the
// caller decides by itself.
bool open_list_screen(corvane::GuestMemory& memory, uint32_t request, uint32_t mode, ListKind kind,
                      const std::vector<ListEntry>& candidates) {
    ui::SaveListRequest list;
    list.kind = static_cast<ui::SaveListKind>(kind);
    list.cross_accepts = memory.load32(request + field::button_swap) == 1;
    const std::optional<size_t> pick = default_choice(memory, request, kind, candidates);
    // Runs parallel to list.entries, because load and delete leave out free slots and the screen's
    // indexes then differ from those of candidates.
    std::vector<std::string> names;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const ListEntry& candidate = candidates[i];
        if (kind != ListKind::save && !candidate.exists)
            continue;
        // The size before the push is the index this entry will get. For a load with A free, B
        // older and C newest, the pick is candidate 2 but the cursor goes to entry 1.
        if (pick && *pick == i)
            list.initial_index = list.entries.size();
        if (candidate.exists) {
            list.entries.push_back(existing_entry(memory, request, candidate.name));
        } else {
            ui::SaveListEntry free;
            free.name = candidate.name;
            const uint32_t new_data = memory.load32(request + field::new_data);
            // The icon is read only when all 16 bytes of the guest's descriptor lie in its memory.
            if (new_data != 0 && memory.contains(new_data, 16))
                free.icon_png = read_file_data(memory, new_data);
            list.entries.push_back(std::move(free));
        }
        names.push_back(candidate.name);
    }
    const size_t count = list.entries.size();
    corvane::GuestMemory* guest = &memory;
    // Runs after this function has returned, so names is held by copy and the guest memory by
    // pointer; that memory must outlive the open list.
    list.on_choose = [guest, request, kind, names](size_t index) {
        if (index >= names.size())
            throw std::out_of_range("the save list chose entry " + std::to_string(index) + " of " +
                                    std::to_string(names.size()));
        // The chosen name goes into the request before the action, so the game can tell which save
        // was used.
        write_cstring(*guest, request + field::save_name, names[index], 20);
        const uint32_t result = run_action(*guest, request, kind, names[index]);
        // Kept for on_close, which turns the latest action's result into the result of the
        // request.
        dialog().last_result = result;
        ui::SaveListOutcome outcome;
        outcome.message = message_for(result, kind);
        // After a save the entry is read again, so the list can show the new titles, time and
        // icon.
        if (result == 0 && kind == ListKind::save)
            outcome.updated_entry = existing_entry(*guest, request, names[index]);
        return outcome;
    };
    const ui::SaveListClose on_close = [](std::optional<size_t> index) {
        SavedataDialog& d = dialog();
        // A close that comes when no list is marked open is ignored, so it cannot overwrite
        // another result.
        if (!d.list_open)
            return;
        // Closing with an index reports the last action's result. Closing without one reports a
        // cancel, even if an action was run before.
        d.final_result = index ? d.last_result : code::cancelled;
        d.list_closed = true;
    };
    if (!open_save_list_screen(std::move(list), on_close))
        return false;
    SavedataDialog& d = dialog();
    d.list_open = true;
    d.request = request;
    // Starts as cancelled, so a list closed with an index but without any action still ends as a
    // cancel.
    d.last_result = code::cancelled;
    d.list_closed = false;
    log(std::string(mode_name(mode)) + ": the save list is open (" + std::to_string(count) + (count == 1 ? " entry)" : " entries)"));
    return true;
}

}  // namespace

// Returns the result when the request is settled in this call, and nothing when the host list is
// open. A scripted answer comes first, then the player, then the module's own pick.
std::optional<uint32_t> list_procedure(corvane::GuestMemory& memory, uint32_t request, uint32_t mode) {
    // Modes other than 4 and 5 are handled as deletes, mode 7 among them.
    const ListKind kind = mode == 4 ? ListKind::load : mode == 5 ? ListKind::save : ListKind::remove;
    const std::vector<ListEntry> candidates = gather_candidates(memory, request, mode);
    const size_t saves =
        static_cast<size_t>(std::count_if(candidates.begin(), candidates.end(), [](const ListEntry& e) { return e.exists; }));
    const std::string name = mode_name(mode);
    if (trace_savedata()) {
        std::string line = name + " list:";
        for (const ListEntry& candidate : candidates)
            line += " " + savedata::log_text(candidate.name) + (candidate.exists ? " (save)" : " (free)");
        log(line);
    }
    // The answer is taken from the source before it is known to fit, so one that names no entry is
    // used up as well.
    if (const std::optional<std::string> answer = take_scripted_save_answer()) {
        const std::optional<size_t> chosen = read_answer(*answer, kind, candidates);
        if (chosen) {
            const bool cancel = *chosen == candidates.size();
            log(name + ": the script's answer " + quoted(*answer) + ": " +
                (cancel ? std::string("cancel") : savedata::log_text(candidates[*chosen].name)));
            if (cancel)
                return code::cancelled;
            write_cstring(memory, request + field::save_name, candidates[*chosen].name, 20);
            return run_action(memory, request, kind, candidates[*chosen].name);
        }
        log(name + ": the script's answer " + quoted(*answer) +
            " names no entry this list can take; answering as without one");
    }
    // A load with a single save leaves nothing to choose, so it takes two. Saving and deleting ask
    // as soon as one save exists, since they could overwrite or remove it; saving into empty slots
    // alone goes straight to the first one.
    const bool player_chooses = kind == ListKind::load ? saves >= 2 : saves >= 1;
    if (player_chooses && open_list_screen(memory, request, mode, kind, candidates))
        return std::nullopt;
    // Tested before the default pick, which would also find nothing here and turn "no data" into a
    // cancel.
    if (kind == ListKind::load && saves == 0)
        return code::load_no_data;
    if (kind == ListKind::remove && saves == 0)
        return code::delete_nothing;
    // Reached when there was no real choice or the host list could not open.
    const std::optional<size_t> pick = default_choice(memory, request, kind, candidates);
    if (!pick) {
        log(name + ": " +
            (kind == ListKind::save ? "no free slot in the list; cancelled, nothing overwritten"
                                    : "no save named; cancelled, nothing deleted"));
        // With every slot full, or no existing save named for deletion, the request ends as a
        // cancel and the files stay untouched.
        return code::cancelled;
    }
    if (player_chooses || trace_savedata())
        log(name + ": " + savedata::log_text(candidates[*pick].name) + ", " + reason_for(kind));
    // As with the other ways of choosing, the name is stored in the request before the action
    // runs.
    write_cstring(memory, request + field::save_name, candidates[*pick].name, 20);
    return run_action(memory, request, kind, candidates[*pick].name);
}

}  // namespace halvard::savedata_module
