// The size queries (SIZES, GETSIZE) and the listing of a game's save folders
// (LIST). The memory stick's free space is not measured: it is always one GiB.

#include <algorithm>
#include <chrono>
#include <ctime>

#include "kit/hle/hle_helpers.h"
#include "kit/savedata/save_names.h"
#include "kit/utility/savedata_dialog.h"

namespace halvard::savedata_module {

namespace fs = std::filesystem;

namespace {

// In KiB. The two 32768 words that sizes_request stores beside it multiply to the same 1 GiB in
// bytes, so all three have to change together.
constexpr uint64_t free_kib = 1048576;

// The name is what follows the game name in the folder's name, not the whole folder name.
struct Match {
    std::string name;
    fs::file_time_type written;
};

// Writes 16 bytes of local time. The file clock's epoch need not be the system clock's, so the
// time is carried over as a distance from now: a file written 60 seconds ago gives micros =
// -60000000, which is then added to the system clock's now.
void write_date_time(corvane::GuestMemory& memory, uint32_t address, fs::file_time_type time) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time - fs::file_time_type::clock::now());
    const auto when = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) + micros;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    // std::tm counts years from 1900 and months from 0.
    memory.store16(address, static_cast<uint16_t>(local.tm_year + 1900));
    memory.store16(address + 2, static_cast<uint16_t>(local.tm_mon + 1));
    memory.store16(address + 4, static_cast<uint16_t>(local.tm_mday));
    memory.store16(address + 6, static_cast<uint16_t>(local.tm_hour));
    memory.store16(address + 8, static_cast<uint16_t>(local.tm_min));
    memory.store16(address + 10, static_cast<uint16_t>(local.tm_sec));
    // Brings the record to 16 bytes, the spacing list_request relies on for its three times at 4,
    // 20 and 36.
    memory.store32(address + 12, 0);
}

bool matches(const std::string& rest, const std::string& pattern) {
    if (rest.size() != pattern.size())
        return false;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (pattern[i] != '?' && pattern[i] != rest[i])
            return false;
    }
    return true;
}

}  // namespace

// Division drops the remainder, so 1536 KiB reads "1 MB". The longest KB or MB text, such as "1023
// MB", has 7 characters and leaves one of the 8 bytes for the terminator.
void write_size_text(corvane::GuestMemory& memory, uint32_t address, uint64_t kib) {
    std::string text;
    if (kib >= 1048576)
        text = std::to_string(kib / 1048576) + " GB";
    else if (kib < 1024)
        text = std::to_string(kib) + " KB";
    else
        text = std::to_string(kib / 1024) + " MB";
    write_cstring(memory, address, text, 8);
}

// Answers up to three records, each skipped when its pointer is 0. Only the save_size record can
// change the result.
uint32_t sizes_request(corvane::GuestMemory& memory, uint32_t request) {
    if (const uint32_t free_space = memory.load32(request + field::free_space); free_space != 0) {
        memory.store32(free_space, 32768);
        memory.store32(free_space + 4, 32768);
        memory.store32(free_space + 8, static_cast<uint32_t>(free_kib));
        write_size_text(memory, free_space + 12, free_kib);
    }
    uint32_t result = 0;
    if (const uint32_t record = memory.load32(request + field::save_size); record != 0) {
        savedata::SaveFiles files;
        files.game_name = read_cstring(memory, record, 13);
        files.save_name = read_save_name(memory, record + 16);
        // Stays 0 for a refused name, so the record is still filled in, the used_space record is
        // still answered, and the result is sizes_no_save.
        uint64_t size = 0;
        if (const std::optional<std::string> why = savedata::name_refusal(files, false))
            log("refused game=\"" + savedata::log_text(files.game_name) + "\" save=\"" +
                savedata::log_text(files.save_name) + "\": " + *why);
        else
            size = savedata::save_size(dialog().memory_stick, files);
        // Both figures round up on their own: 33000 bytes give 33 KiB here and 2 clusters of 32768
        // bytes below.
        const uint64_t kib = (size + 1023) / 1024;
        memory.store32(record + 36, static_cast<uint32_t>((size + 32767) / 32768));
        memory.store32(record + 40, static_cast<uint32_t>(kib));
        write_size_text(memory, record + 44, kib);
        memory.store32(record + 52, static_cast<uint32_t>(kib));
        write_size_text(memory, record + 56, kib);
        result = size == 0 ? code::sizes_no_save : 0;
    }
    if (const uint32_t record = memory.load32(request + field::used_space); record != 0) {
        // The 16 extra bytes agree with the length save_request logs for a mode 1 file.
        uint64_t bytes = static_cast<uint32_t>(memory.load32(request + field::data_size) + 16);
        for (const uint32_t file : {field::icon0, field::icon1, field::pic1, field::snd0})
            bytes += memory.load32(request + file + 8);
        // 40959 is 32767 to round up plus 8192 bytes counted on top of the files. A sum of 24576
        // bytes gives 1 cluster, 24577 gives 2, and the KiB figure follows from whole clusters.
        const uint64_t clusters = (bytes + 40959) / 32768;
        const uint64_t kib = clusters * 32;
        memory.store32(record, static_cast<uint32_t>(clusters));
        memory.store32(record + 4, static_cast<uint32_t>(kib));
        write_size_text(memory, record + 8, kib);
        memory.store32(record + 16, static_cast<uint32_t>(kib));
        write_size_text(memory, record + 20, kib);
    }
    return result;
}

uint32_t list_request(corvane::GuestMemory& memory, uint32_t request) {
    const uint32_t listing = memory.load32(request + field::listing);
    // The 12 bytes cover the capacity, the count written back at +4 and the array address at +8.
    if (listing == 0 || !memory.contains(listing, 12))
        return code::load_bad_request;
    const uint32_t capacity = memory.load32(listing);
    const uint32_t array = memory.load32(listing + 8);
    const std::string game = read_cstring(memory, request + field::game_name, 13);
    const std::string pattern = read_save_name(memory, request + field::save_name);
    std::vector<Match> found;
    for (const savedata::SaveFolderEntry& entry : savedata::list_save_folders(dialog().memory_stick)) {
        if (entry.name.compare(0, game.size(), game) != 0 || entry.name.size() < game.size())
            continue;
        const std::string rest = entry.name.substr(game.size());
        if (matches(rest, pattern))
            found.push_back({rest, entry.written});
    }
    // Sorted before the capacity cut, so the order decides which saves are left out when the array
    // is too short.
    std::sort(found.begin(), found.end(), [](const Match& a, const Match& b) {
        return a.name != b.name ? a.name < b.name : a.written < b.written;
    });
    uint32_t written = 0;
    if (array != 0) {
        for (const Match& match : found) {
            // An entry is 72 bytes: a 4-byte word, three 16-byte times and a 20-byte name.
            const uint32_t at = array + 72 * written;
            if (written >= capacity || !memory.contains(at, 72))
                break;
            memory.store32(at, 0x11FF);
            // A match carries one time, so all three fields get it.
            for (const uint32_t time : {4u, 20u, 36u})
                write_date_time(memory, at + time, match.written);
            write_cstring(memory, at + 52, match.name, 20);
            ++written;
        }
    }
    // Counts the entries written, not those found: a null array reports 0 even when saves match.
    memory.store32(listing + 4, written);
    if (trace_savedata())
        log("LIST " + savedata::log_text(game + pattern) + ": " + std::to_string(written) + " of " +
            std::to_string(found.size()) + " matching saves");
    return 0;
}

}  // namespace halvard::savedata_module
