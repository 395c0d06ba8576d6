/*
 * Finds, reads and checks the player's keys and keeps them for later calls. The first call of
 * player_keys loads them under the lock from the file named by KEYS or the default keys.txt;
 * read_keys_file brings the text in with a size bound, and parse_keys turns each key line into a
 * 16-byte block. Whether a bad line throws or is noted and skipped depends on whether the caller
 * passes problems. At load time such a problem is told on stderr and leaves a smaller or empty set
 * of keys, which callers must be ready for.
 */
#include "kit/savedata/player_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "kit/settings/env.h"
#include "kit/settings/user_data.h"
#include "runtime/error.h"

namespace halvard::savedata {

namespace {

constexpr size_t max_keys_file = 64 * 1024;

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Dropping '\r' as well lets files with CRLF line ends parse.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

struct KeyState {
    std::mutex mutex;
    // Tells keys not looked for yet from a finished load that found none.
    bool loaded = false;
    PlayerKeys keys;
};

KeyState& key_state() {
    static KeyState state;
    return state;
}

PlayerKeys load_from_environment() {
    std::filesystem::path path;
    // An empty KEYS counts as unset. A path given in KEYS is not tested for existence here, so a
    // missing file is reported by the catch below.
    if (const char* value = env("KEYS"); value != nullptr && value[0] != '\0') {
        path = value;
    } else {
        try {
            path = install::user_data_directory() / "keys.txt";
        } catch (const std::exception&) {
            return {};
        }
        std::error_code error;
        // Having no default file is normal and passes in silence. A dangling link counts as
        // existing here, so it goes on to the open and is reported.
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, error)))
            return {};
    }
    try {
        std::vector<std::string> problems;
        PlayerKeys keys = read_keys_file(path, &problems);
        std::string lines;
        for (const std::string& problem : problems)
            lines += "[savedata] " + problem + "; the line is skipped\n";
        std::string missing;
        for (const std::string& name : key_names()) {
            if (keys.count(name) == 0)
                missing += (missing.empty() ? "" : ", ") + name;
        }
        // A file with no key at all says so through its lines (or is an empty file on purpose).
        if (!keys.empty() && !missing.empty())
            lines += "[savedata] the keys file " + path.string() + " lacks " + missing +
                     "; saves that need them cannot be read or written encrypted\n";
        std::fwrite(lines.data(), 1, lines.size(), stderr);
        return keys;
    } catch (const corvane::Error& error) {
        const std::string line = std::string("[savedata] ") + error.what() +
                                 "; saves are written without encryption\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return {};
    }
}

}  // namespace

const std::vector<std::string>& key_names() {
    static const std::vector<std::string> names = {
        "mode1_hash_key",   "mode1_data_key",  "mode1_stream_key",
        "mode3_hash_key",   "mode3_hash_mask", "mode3_data_key",   "mode3_header_mask", "mode3_seed_mask",
        "mode3_stream_key", "mode5_hash_key",  "mode5_hash_mask",  "mode5_data_key",    "mode5_header_mask",
        "mode5_seed_mask",  "mode5_stream_key",
    };
    return names;
}

PlayerKeys parse_keys(std::string_view text, const std::string& file_label, std::vector<std::string>* problems) {
    PlayerKeys keys;
    size_t line_number = 0;
    struct SkippedLine {};
    while (!text.empty() || line_number == 0) {
        ++line_number;
        const size_t end = text.find('\n');
        const std::string_view raw = text.substr(0, end);
        // npos needs its own case: npos + 1 wraps to 0, and the same text would be read again
        // without end.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') {
            if (text.empty())
                break;
            continue;
        }
        // Throws on both paths, and the checks below rely on it never returning. The message gives
        // the place and the reason but not the line's text, which may hold a key.
        const auto fail = [&](const char* why) {
            std::string message = file_label + " line " + std::to_string(line_number) + ": " + why;
            if (problems == nullptr)
                throw corvane::Error(message);
            problems->push_back(std::move(message));
            throw SkippedLine{};
        };
        try {
            const size_t equals = line.find('=');
            if (equals == std::string_view::npos)
                fail("expected a key name, \"=\" and 32 hexadecimal digits");
            const std::string name(trim(line.substr(0, equals)));
            const std::string_view value = trim(line.substr(equals + 1));
            const auto& names = key_names();
            if (std::find(names.begin(), names.end(), name) == names.end())
                fail("unknown key name");
            // With problems collected, the first valid value given for a key is the one that
            // stays.
            if (keys.count(name) != 0)
                fail("the key is given twice");
            // Also keeps the digit reads in bounds: the last is value[31].
            if (value.size() != 32)
                fail("a key must be exactly 32 hexadecimal digits");
            // Stored only after all 16 bytes have been read, so a bad digit leaves no partial key.
            // The digits "a7" give 10 << 4 | 7 = 0xA7.
            Block block{};
            for (size_t i = 0; i < 16; ++i) {
                const int high = hex_digit(value[2 * i]);
                const int low = hex_digit(value[2 * i + 1]);
                if (high < 0 || low < 0)
                    fail("a key must be exactly 32 hexadecimal digits");
                block[i] = static_cast<uint8_t>(high << 4 | low);
            }
            keys[name] = block;
        } catch (const SkippedLine&) {
            // Said in `problems`; the lines after it are read all the same.
        }
        if (text.empty())
            break;
    }
    return keys;
}

PlayerKeys read_keys_file(const std::filesystem::path& path, std::vector<std::string>* problems) {
    const std::string label = path.string();
    // Not following a last link keeps the reader to the file it was named; O_NONBLOCK
    // keeps a FIFO from holding the program at the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw corvane::Error("Cannot open the keys file " + label + ": " + std::strerror(errno));
    std::unique_ptr<int, void (*)(int*)> guard(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        throw corvane::Error("The keys file " + label + " is not a regular file");
    if (static_cast<uint64_t>(info.st_size) > max_keys_file)
        throw corvane::Error("The keys file " + label + " is larger than 64 KiB");
    // One byte more than allowed, so a file that grew after the size check fills past the limit
    // and is refused instead of being cut short in silence.
    std::string text(max_keys_file + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw corvane::Error("Cannot read the keys file " + label + ": " + std::strerror(errno));
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got > max_keys_file)
        throw corvane::Error("The keys file " + label + " is larger than 64 KiB");
    text.resize(got);
    return parse_keys(text, label, problems);
}

const PlayerKeys& player_keys() {
    KeyState& state = key_state();
    std::lock_guard lock(state.mutex);
    // The lock is held through the load, so callers arriving at once wait and the file is read a
    // single time. A load that ends with no keys counts as loaded too and is not tried again.
    if (!state.loaded) {
        state.keys = load_from_environment();
        state.loaded = true;
    }
    return state.keys;
}

void set_player_keys_for_tests(std::optional<PlayerKeys> keys) {
    KeyState& state = key_state();
    std::lock_guard lock(state.mutex);
    // Without a value the next player_keys call loads from the environment again; an empty map
    // instead stands for having no keys.
    state.loaded = keys.has_value();
    state.keys = keys ? std::move(*keys) : PlayerKeys{};
}

}  // namespace halvard::savedata
