/*
 * Answers the guest's savedata calls through one dialog state that dialog() returns and the save
 * list code shares. InitStart picks a handler by the request's mode; the handler reads guest
 * memory, works on the save store and returns a code for the request's result word. When a host
 * list opens instead, that word is written later, once the list has closed. Update and GetStatus
 * both step the status from 1 through 2 to 3, ShutdownStart sets 4, and the next step returns it
 * to 0. Registration stores the memory stick path the handlers read, so it comes first.
 */
#include "kit/utility/savedata_module.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "kit/savedata/save_names.h"
#include "kit/savedata/save_protection.h"
#include "kit/settings/env.h"
#include "kit/utility/save_list_hooks.h"
#include "kit/utility/savedata_dialog.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace halvard::savedata_module {

namespace {

// Indexed by mode number, so the order must match the cases in init_start: SIZES is 8 and GETSIZE
// is 22. Some modes, such as 12 to 21, have a name here but no handler.
constexpr const char* mode_names[] = {
    "AUTOLOAD",    "AUTOSAVE",       "LOAD",          "SAVE",           "LISTLOAD",       "LISTSAVE",
    "LISTDELETE",  "DELETE",         "SIZES",         "AUTODELETE",     "SINGLEDELETE",   "LIST",
    "FILES",       "MAKEDATASECURE", "MAKEDATA",      "READDATASECURE", "READDATA",       "WRITEDATASECURE",
    "WRITEDATA",   "ERASESECURE",    "ERASE",         "DELETEDATA",     "GETSIZE",
};

std::string hex(uint32_t value) { return corvane::hex32(value); }

// Names come from guest memory, so they pass through log_text before they reach a log line.
std::string quoted(const std::string& text) { return "\"" + savedata::log_text(text) + "\""; }

std::string refusal_line(const savedata::SaveFiles& files, const std::string& why) {
    return "refused game=" + quoted(files.game_name) + " save=" + quoted(files.save_name) +
           " file=" + quoted(files.file_name) + ": " + why;
}

// The names a request gives, or a logged refusal.
bool names_accepted(const savedata::SaveFiles& files, bool file_required) {
    // The names are judged as text before a path is built from them. file_required is false for a
    // delete, which works on the save as a whole.
    if (const std::optional<std::string> why = savedata::name_refusal(files, file_required)) {
        log(refusal_line(files, *why));
        return false;
    }
    // Names that pass can still lead to a folder outside PSP/SAVEDATA; an empty path reports that.
    if (savedata::confined_save_folder(dialog().memory_stick, files).empty()) {
        log(refusal_line(files, "the save folder leads out of PSP/SAVEDATA"));
        return false;
    }
    return true;
}

std::string folder_text(const savedata::SaveFiles& files) {
    return savedata::log_text(savedata::save_folder(dialog().memory_stick, files).string());
}

// The mode and the three names are logged for every request, the other fields only when tracing.
// The save name is read raw here, so a "<>" shows up as the guest sent it.
void log_request(const corvane::GuestMemory& memory, uint32_t request, uint32_t mode) {
    const uint32_t size = memory.load32(request + field::size);
    std::string line = std::string(mode_name(mode)) + " (" + std::to_string(mode) + ")";
    line += " game=" + quoted(read_cstring(memory, request + field::game_name, 13));
    line += " save=" + quoted(read_cstring(memory, request + field::save_name, 20));
    line += " file=" + quoted(read_cstring(memory, request + field::file_name, 13));
    if (trace_savedata()) {
        line += " size=" + hex(size) + " buf=" + hex(memory.load32(request + field::data_buffer)) +
                " bufSize=" + hex(memory.load32(request + field::buffer_size)) +
                " dataSize=" + hex(memory.load32(request + field::data_size));
        line += " buttonSwap=" + std::to_string(memory.load32(request + field::button_swap)) +
                " overwrite=" + std::to_string(memory.load32(request + field::overwrite)) +
                " focus=" + std::to_string(memory.load32(request + field::focus)) +
                " icon0=" + std::to_string(memory.load32(request + field::icon0 + 8)) +
                " icon1=" + std::to_string(memory.load32(request + field::icon1 + 8)) +
                " pic1=" + std::to_string(memory.load32(request + field::pic1 + 8)) +
                " snd0=" + std::to_string(memory.load32(request + field::snd0 + 8));
        // The pointer may be 0 or stray, so the range is tested first: tracing must not end a run
        // that would otherwise go on.
        const uint32_t new_data = memory.load32(request + field::new_data);
        if (new_data != 0 && memory.contains(new_data, 16))
            line += " newData=" + std::to_string(memory.load32(new_data + 8));
        // The field starts at offset 1516, so a request of 1516 bytes or fewer does not contain
        // it.
        if (size > 1516)
            line += " secureVersion=" + std::to_string(memory.load32(request + field::secure_version));
        const std::vector<std::string> names =
            read_save_name_list(memory, memory.load32(request + field::save_name_list));
        if (!names.empty()) {
            line += " list=[";
            for (size_t i = 0; i < names.size(); ++i)
                line += (i > 0 ? "," : "") + quoted(names[i]);
            line += "]";
        }
    }
    log(line);
}

// Fails the request with load_bad_request whatever the mode. When tracing, it also dumps the
// nonzero words from offset 1408 to the request's end, at most to 2048: a size of 1536 covers the
// 32 words from 1408 to 1532.
uint32_t not_implemented(const corvane::GuestMemory& memory, uint32_t request, uint32_t mode) {
    log("mode " + std::to_string(mode) + " (" + mode_name(mode) + ") is not implemented");
    const uint32_t size = memory.load32(request + field::size);
    if (trace_savedata() && size >= 1412) {
        const uint32_t end = std::min<uint32_t>(size, 2048);
        for (uint32_t offset = 1408; offset + 4 <= end; offset += 4) {
            const uint32_t word = memory.load32(request + offset);
            if (word == 0)
                continue;
            std::string line = "  +" + hex(offset) + " = " + hex(word);
            // A word that is also a readable guest address may be a pointer, so the four words it
            // leads to are shown too.
            if (memory.contains(word, 16)) {
                line += " ->";
                for (uint32_t i = 0; i < 4; ++i)
                    line += " " + hex(memory.load32(word + 4 * i));
            }
            log(line);
        }
    }
    return code::load_bad_request;
}

// Returns the status from before the step, so after InitStart successive calls give 1, 2, 3 and
// then 3 again until ShutdownStart sets 4. The 4 is returned once, and 0 follows.
uint32_t advance_status(corvane::GuestMemory& memory) {
    SavedataDialog& d = dialog();
    // An open list holds the status at 2 until list_closed is set. The call that sees it closed
    // stores the result and goes on to the step below, so it still returns 2 and the result is in
    // place before the guest can see 3.
    if (d.list_open && d.status == 2) {
        if (!d.list_closed)
            return 2;
        memory.store32(d.request + field::result, d.final_result);
        log("the save list closed: result " + hex(d.final_result));
        d.list_open = false;
        d.list_closed = false;
    }
    const uint32_t before = d.status;
    if (d.status == 1)
        d.status = 2;
    else if (d.status == 2)
        d.status = 3;
    else if (d.status == 4)
        d.status = 0;
    return before;
}

// Writes no result into the request. With list_open cleared, advance_status no longer stores
// final_result at the old request's address.
void cancel_open_list(const char* why) {
    SavedataDialog& d = dialog();
    if (!d.list_open)
        return;
    d.list_open = false;
    d.list_closed = false;
    cancel_save_list_screen();
    log(why);
}

// The call itself returns 0 even when the request fails; the guest finds the failure in the
// request's result word. A start during an active dialog is logged and then carried out.
void init_start(corvane::Runtime& runtime, corvane::AllegrexContext& context) {
    corvane::GuestMemory& memory = runtime.memory;
    const uint32_t request = context.gpr[corvane::reg::a0];
    SavedataDialog& d = dialog();
    if (d.status != 0)
        log("InitStart while a dialog is active (status " + std::to_string(d.status) + ")");
    // Comes before the dispatch, because a list mode uses the same list state again.
    cancel_open_list("the save list was still open; closed as cancelled");
    const uint32_t mode = memory.load32(request + field::mode);
    log_request(memory, request, mode);
    // Stays empty only when list_procedure opened the host list; advance_status then writes the
    // result word.
    std::optional<uint32_t> result;
    switch (mode) {
    case 0:
    case 2: result = load_request(memory, request, read_save_name(memory, request + field::save_name)); break;
    case 1:
    case 3: result = save_request(memory, request, read_save_name(memory, request + field::save_name)); break;
    case 4:
    case 5:
    case 6: result = list_procedure(memory, request, mode); break;
    // With a save name the delete happens at once; without one, which includes "<>", the player
    // picks from the list.
    case 7: {
        const std::string name = read_save_name(memory, request + field::save_name);
        result = name.empty() ? list_procedure(memory, request, mode) : delete_request(memory, request, name);
        break;
    }
    case 8:
    case 22: result = sizes_request(memory, request); break;
    case 9:
    case 10: result = delete_request(memory, request, read_save_name(memory, request + field::save_name)); break;
    case 11: result = list_request(memory, request); break;
    default: result = not_implemented(memory, request, mode); break;
    }
    if (result) {
        memory.store32(request + field::result, *result);
        if (*result != 0 || trace_savedata())
            log("result " + hex(*result));
    }
    // Set for failed requests too, so the guest walks through the same statuses before it shuts
    // the dialog down.
    d.status = 1;
    kernel().finish(context, 0);
}

}  // namespace

// One object, built on the first call. reset_savedata_for_tests assigns into it, so references
// taken earlier stay valid.
SavedataDialog& dialog() {
    static SavedataDialog state;
    return state;
}

// The environment is read once, on the first call; later changes to it have no effect.
bool trace_savedata() {
    static const bool on = env_set("TRACE_SAVEDATA");
    return on;
}

// The line is put together first and written with a single fwrite, which helps keep it whole
// beside other output. Writing by length also means a '%' in the text is not taken as a format.
void log(std::string_view text) {
    std::string line = "[savedata] ";
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The mode is a raw guest value, so it is bounded before it indexes the table.
const char* mode_name(uint32_t mode) { return mode < std::size(mode_names) ? mode_names[mode] : "UNKNOWN"; }

void require_guest_range(const corvane::GuestMemory& memory, uint32_t address, uint64_t length) {
    if (!memory.contains(address, length))
        throw corvane::Error("Guest memory access outside PSP RAM/EDRAM at " + hex(address) + " (" +
                             std::to_string(length) + " bytes of a save request)");
}

// A name field holds up to 20 bytes, and "<>" stands for no name. Callers therefore test only for
// an empty string.
std::string read_save_name(const corvane::GuestMemory& memory, uint32_t address) {
    std::string name = read_cstring(memory, address, 20);
    return name == "<>" ? std::string() : name;
}

// The list ends at the first entry that starts with a zero byte, or after 64 entries (1280 bytes)
// if none does. A "<>" entry does not end it: it is kept as an empty string.
std::vector<std::string> read_save_name_list(const corvane::GuestMemory& memory, uint32_t address) {
    std::vector<std::string> names;
    if (address == 0)
        return names;
    for (uint32_t i = 0; i < 64; ++i) {
        const uint32_t at = address + 20 * i;
        if (memory.load8(at) == 0)
            break;
        names.push_back(read_save_name(memory, at));
    }
    return names;
}

// The record holds a buffer address and two lengths, and the smaller length wins: 20480 at +4 and
// 5000 at +8 copy 5000 bytes. A null buffer gives no data.
std::vector<uint8_t> read_file_data(const corvane::GuestMemory& memory, uint32_t address) {
    const uint32_t buffer = memory.load32(address);
    if (buffer == 0)
        return {};
    const uint32_t length = std::min(memory.load32(address + 4), memory.load32(address + 8));
    // Has to precede the vector: a stray length could otherwise ask the host for almost 4 GiB.
    require_guest_range(memory, buffer, length);
    std::vector<uint8_t> bytes(length);
    memory.copy_out(buffer, bytes);
    return bytes;
}

// Settles how the save is protected. A nonzero key in the request is used when the savedata keys
// are available; without such a key, encrypt is set by that same availability.
savedata::SaveFiles save_files_for(const corvane::GuestMemory& memory, uint32_t request,
                                   const std::string& save_name) {
    savedata::SaveFiles files;
    files.game_name = read_cstring(memory, request + field::game_name, 13);
    files.save_name = save_name;
    files.file_name = read_cstring(memory, request + field::file_name, 13);
    // A request of 1516 bytes or fewer is treated as carrying no key, and its key bytes are not
    // read.
    if (memory.load32(request + field::size) > 1516) {
        savedata::Block key;
        for (uint32_t i = 0; i < 16; ++i)
            key[i] = memory.load8(request + field::key + i);
        if (!savedata::is_zero(key)) {
            if (savedata_keys_available())
                files.key = key;
            // Remembered even when the savedata keys are unavailable and files.key stays unset.
            savedata::remember_game_key(files.game_name, key);
            return files;
        }
    }
    files.encrypt = savedata_keys_available();
    return files;
}

// The save is loaded in full before guest memory is written, so a broken or absent save leaves the
// guest's buffer and texts as they were.
uint32_t load_request(corvane::GuestMemory& memory, uint32_t request, const std::string& save_name) {
    const savedata::SaveFiles files = save_files_for(memory, request, save_name);
    const uint32_t buffer = memory.load32(request + field::data_buffer);
    if (files.game_name.empty() || files.file_name.empty() || buffer == 0)
        return code::load_bad_request;
    if (!names_accepted(files, true))
        return code::load_bad_request;
    const savedata::LoadedSave loaded = savedata::load_save(dialog().memory_stick, files);
    if (loaded.status == savedata::LoadStatus::broken) {
        log("broken save in " + folder_text(files) + ": " + loaded.error);
        return code::load_broken;
    }
    if (loaded.status == savedata::LoadStatus::no_data) {
        log("no save data in " + folder_text(files));
        return code::load_no_data;
    }
    const uint32_t buffer_size = memory.load32(request + field::buffer_size);
    const std::vector<uint8_t>& data = loaded.contents.data;
    // The smaller of the two sizes is taken in 64 bits before narrowing, so a large file is not
    // cut short first. A 5000-byte file and a 4096-byte buffer give n = 4096, which is also what
    // data_size reports.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(data.size(), buffer_size));
    require_guest_range(memory, buffer, n);
    memory.copy_in(buffer, std::span<const uint8_t>(data.data(), n));
    memory.store32(request + field::data_size, n);
    write_cstring(memory, request + field::title, loaded.contents.title, 128);
    write_cstring(memory, request + field::savedata_title, loaded.contents.savedata_title, 128);
    write_cstring(memory, request + field::detail, loaded.contents.detail, 1024);
    log("loaded " + std::to_string(n) + " bytes from " + folder_text(files) + (files.key ? " (decrypted)" : ""));
    const std::string file = savedata::log_text(files.file_name);
    if (loaded.params_flags == savedata::flags_for_mode(savedata::CryptMode::mode1)) {
        log(file + ": mode 1 (no game key), PARAM.SFO's hash verified, " +
            (loaded.hash_checked ? "the file's hash in SAVEDATA_FILE_LIST verified" : "no hash listed for the file") +
            ", decrypted");
    } else if (loaded.params_flags == 0 && trace_savedata()) {
        log(file + ": plain (SAVEDATA_PARAMS flag 0)");
    }
    // Truncation is logged unless the part left out is under 16 bytes and all zero: 4112 bytes
    // into a 4100-byte buffer stay quiet if the last 12 are zero.
    if (data.size() > n) {
        const bool zero_tail =
            data.size() - n < 16 && std::all_of(data.begin() + n, data.end(), [](uint8_t b) { return b == 0; });
        if (!zero_tail)
            log(file + " holds " + std::to_string(data.size()) + " bytes; the buffer takes " +
                std::to_string(buffer_size));
    }
    return 0;
}

// Everything is copied out of guest memory before write_save runs, so a bad guest range ends the
// run before this request has changed the memory stick.
uint32_t save_request(corvane::GuestMemory& memory, uint32_t request, const std::string& save_name) {
    const savedata::SaveFiles files = save_files_for(memory, request, save_name);
    const uint32_t buffer = memory.load32(request + field::data_buffer);
    if (files.game_name.empty() || files.file_name.empty() || buffer == 0)
        return code::save_bad_request;
    if (!names_accepted(files, true))
        return code::save_bad_request;
    savedata::SaveContents contents;
    const uint32_t size = memory.load32(request + field::data_size);
    // A size of 0 is accepted: the save is written with empty data and the buffer range is not
    // tested.
    if (size > 0) {
        require_guest_range(memory, buffer, size);
        contents.data.resize(size);
        memory.copy_out(buffer, contents.data);
    }
    contents.title = read_cstring(memory, request + field::title, 128);
    contents.savedata_title = read_cstring(memory, request + field::savedata_title, 128);
    contents.detail = read_cstring(memory, request + field::detail, 1024);
    contents.parental_level = memory.load8(request + field::parental_level);
    contents.icon0 = read_file_data(memory, request + field::icon0);
    contents.icon1 = read_file_data(memory, request + field::icon1);
    contents.pic1 = read_file_data(memory, request + field::pic1);
    contents.snd0 = read_file_data(memory, request + field::snd0);
    std::string error;
    if (!savedata::write_save(dialog().memory_stick, files, contents, error)) {
        log("save failed: " + savedata::log_text(error));
        return code::save_failed;
    }
    log("saved " + std::to_string(size) + " bytes to " + folder_text(files) + (files.key ? " (encrypted)" : ""));
    // The sum is taken in 64 bits so that adding 16 cannot wrap a size near the 32-bit limit.
    if (files.encrypt && !files.key)
        log(savedata::log_text(files.file_name) + ": mode 1 (no game key), " + std::to_string(uint64_t{size} + 16) +
            " bytes, its hash in SAVEDATA_FILE_LIST, PARAM.SFO signed");
    return 0;
}

// Needs no file name. A refused name and a save that could not be deleted give the guest the same
// code.
uint32_t delete_request(corvane::GuestMemory& memory, uint32_t request, const std::string& save_name) {
    const savedata::SaveFiles files = save_files_for(memory, request, save_name);
    if (!names_accepted(files, false))
        return code::delete_nothing;
    if (!savedata::delete_save(dialog().memory_stick, files))
        return code::delete_nothing;
    log("deleted " + folder_text(files));
    return 0;
}

}  // namespace halvard::savedata_module

namespace halvard {

using namespace savedata_module;

// The path is kept twice, in the dialog state for the handlers here and in the save store through
// set_memory_stick, so both have to be set together.
void register_savedata(HleRegistrar& registrar, const std::filesystem::path& memory_stick) {
    dialog().memory_stick = memory_stick;
    savedata::set_memory_stick(memory_stick);
    registrar.add("sceUtility", "sceUtilitySavedataInitStart", init_start);
    // Steps the status just as GetStatus does but returns 0. A guest that calls both in turn moves
    // two steps: after InitStart, Update takes 1 to 2, then GetStatus returns 2 and leaves 3.
    registrar.add("sceUtility", "sceUtilitySavedataUpdate",
                  [](corvane::Runtime& runtime, corvane::AllegrexContext& context) {
                      advance_status(runtime.memory);
                      kernel().finish(context, 0);
                  });
    registrar.add("sceUtility", "sceUtilitySavedataGetStatus",
                  [](corvane::Runtime& runtime, corvane::AllegrexContext& context) {
                      const uint32_t status = advance_status(runtime.memory);
                      if (trace_savedata())
                          log("status " + std::to_string(status));
                      kernel().finish(context, status);
                  });
    registrar.add("sceUtility", "sceUtilitySavedataShutdownStart",
                  [](corvane::Runtime&, corvane::AllegrexContext& context) {
                      SavedataDialog& d = dialog();
                      // With no dialog started there is nothing to shut down, and the status stays
                      // 0.
                      if (d.status == 0) {
                          kernel().finish(context, code::wrong_status);
                          return;
                      }
                      cancel_open_list("the save list was still open; closed as cancelled");
                      // Taken before the status is overwritten with 4. An early shutdown is logged
                      // but still goes through.
                      const bool finished = d.status == 3;
                      d.status = 4;
                      if (!finished)
                          log("ShutdownStart before the dialog finished");
                      kernel().finish(context, 0);
                  });
}

void reset_savedata_for_tests() {
    // A copy, not a reference, since the next line overwrites the state it comes from. The path is
    // kept so tests can go on without registering again.
    const std::filesystem::path folder = dialog().memory_stick;
    dialog() = SavedataDialog{};
    dialog().memory_stick = folder;
}

}  // namespace halvard
