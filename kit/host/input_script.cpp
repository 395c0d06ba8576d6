#include "kit/host/input_script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <utility>

#include "kit/settings/env.h"

namespace halvard::host::script {
namespace {

bool blank_or_tab(char c) {
    return c == ' ' || c == '\t';
}

bool all_digits(const std::string& text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::deque<std::string>& save_answers() {
    static std::deque<std::string> answers;
    return answers;
}

}  // namespace

std::string trim(const std::string& text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && blank_or_tab(text[first])) ++first;
    while (last > first && blank_or_tab(text[last - 1])) --last;
    return text.substr(first, last - first);
}

NameAndFrames name_and_frames(const std::string& arguments, uint64_t default_count) {
    const std::size_t blank = arguments.rfind(' ');
    if (blank != std::string::npos) {
        const std::string tail = arguments.substr(blank + 1);
        if (all_digits(tail)) {
            uint64_t count = std::strtoull(tail.c_str(), nullptr, 10);
            return {arguments.substr(0, blank), count == 0 ? 1 : count};
        }
    }
    return {arguments, default_count};
}

bool mouse_step(const std::string& action) {
    return action == "mouse" || action == "click";
}

bool parse_step(std::string text, uint64_t base_frame, Step& out) {
    text = trim(text);
    const std::size_t colon = text.find(':');
    if (text.empty() || colon == std::string::npos) return false;
    const std::string frame_text = text.substr(0, colon);
    // Unsigned arithmetic: a frame strtoull reads as a huge value wraps like it.
    const uint64_t frame = base_frame + std::strtoull(frame_text.c_str(), nullptr, 10);
    const std::string rest = trim(text.substr(colon + 1));
    const std::size_t blank = rest.find(' ');
    out.frame = frame;
    if (blank == std::string::npos) {
        out.action = rest;
        out.arguments.clear();
    } else {
        out.action = rest.substr(0, blank);
        out.arguments = trim(rest.substr(blank + 1));
    }
    return true;
}

void sort_steps(Steps& steps) {
    std::stable_sort(steps.steps.begin(), steps.steps.end(),
                     [](const Step& a, const Step& b) { return a.frame < b.frame; });
}

void load_from(const char* script, const char* live_path, Steps& steps, bool& pad_steps, bool& mouse_steps) {
    pad_steps = false;
    mouse_steps = false;
    if (live_path && live_path[0] != '\0') {
        steps.live_path = live_path;
        // Text already in the file is never read: only what is appended from now. Opened
        // without blocking, so a FIFO with no writer yet never holds the start.
        struct stat info {};
        if (::stat(steps.live_path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
            steps.live_offset = static_cast<uint64_t>(info.st_size);
        pad_steps = true;
        mouse_steps = true;
        std::cout << "[script] reading live input from " << steps.live_path << '\n';
    }
    if (!script) return;
    const std::string text = script;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        Step step;
        if (parse_step(text.substr(start, end - start), 0, step)) {
            if (step.action == "pad" || step.action == "axis") pad_steps = true;
            if (mouse_step(step.action)) mouse_steps = true;
            steps.steps.push_back(std::move(step));
        }
        start = end + 1;
    }
    sort_steps(steps);
    std::cout << "[script] " << steps.steps.size() << " steps\n";
}

void load(Steps& steps, bool& pad_steps, bool& mouse_steps) {
    load_from(env("INPUT_SCRIPT"), env("INPUT_LIVE"), steps, pad_steps, mouse_steps);
}

namespace {

// What the FIFO holds now, without waiting: a writer that has not come or is slow never holds a
// frame. The FIFO stays open for the next call; a writer that went away leaves it at end of file.
// At most live_read_limit bytes a call.
std::string read_live_fifo(Steps& steps) {
    if (steps.live_fifo < 0) steps.live_fifo = ::open(steps.live_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (steps.live_fifo < 0) return {};
    std::string text = std::move(steps.live_unended);
    steps.live_unended.clear();
    char buffer[4096];
    for (std::size_t read = 0; read < live_read_limit;) {
        const ssize_t n = ::read(steps.live_fifo, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        read += static_cast<size_t>(n);
    }
    return text;
}

// The regular live file's next bytes from the offset, at most live_read_limit of them; empty
// when nothing new is there or the file cannot be read now (tried again at the next call).
std::string read_live_file(Steps& steps) {
    const int fd = ::open(steps.live_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return {};
    }
    const uint64_t size = static_cast<uint64_t>(opened.st_size);
    if (size < steps.live_offset) {  // truncated or replaced
        steps.live_offset = 0;
        steps.live_skipping = false;
    }
    std::string text(static_cast<size_t>(std::min<uint64_t>(size - steps.live_offset, live_read_limit)), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(steps.live_offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    return text;
}

// Appends the complete lines of `text` (which starts where the last call stopped) as steps;
// the bytes taken: up to the end of the last complete line, or all of an unended line too long
// to keep, whose rest is then skipped up to its line feed.
std::size_t take_lines(Steps& steps, const std::string& text, uint64_t frame, bool& appended) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t feed = text.find('\n', start);
        if (steps.live_skipping) {
            if (feed == std::string::npos) return text.size();
            steps.live_skipping = false;
            start = feed + 1;
            continue;
        }
        const std::size_t end = feed == std::string::npos ? text.size() : feed;
        if (end - start > live_line_limit) {
            std::cout << "[script] a line of the live input longer than " << live_line_limit
                      << " bytes is dropped" << std::endl;
            if (feed == std::string::npos) {
                steps.live_skipping = true;
                return text.size();
            }
            start = feed + 1;
            continue;
        }
        // Only complete lines: a last line without its line feed waits for it.
        if (feed == std::string::npos) break;
        Step step;
        if (parse_step(text.substr(start, feed - start), frame, step)) {
            steps.steps.push_back(std::move(step));
            appended = true;
        }
        start = feed + 1;
    }
    return start;
}

}  // namespace

void read_live(Steps& steps, uint64_t frame) {
    if (steps.live_path.empty()) return;
    struct stat info {};
    if (steps.live_fifo < 0 && (::stat(steps.live_path.c_str(), &info) != 0)) return;  // tried again later
    const bool fifo = steps.live_fifo >= 0 || S_ISFIFO(info.st_mode);
    if (!fifo && !S_ISREG(info.st_mode)) return;
    const std::string text = fifo ? read_live_fifo(steps) : read_live_file(steps);
    bool appended = false;
    const std::size_t taken = take_lines(steps, text, frame, appended);
    if (fifo)
        steps.live_unended = text.substr(taken);
    else
        steps.live_offset += taken;
    if (appended) sort_steps(steps);
}

std::string shown_text(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            static const char digits[] = "0123456789ABCDEF";
            shown += "\\x";
            shown += digits[byte >> 4];
            shown += digits[byte & 0xF];
        } else {
            shown += c;
        }
    }
    return shown;
}

std::string screenshot_folder() {
    const char* folder = env("SCREENSHOT_DIR");
    // Set but empty would make "/" + name a file at the root.
    return folder != nullptr && folder[0] != '\0' ? folder : ".";
}

std::string shot_name_refusal(const std::string& name) {
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos)
        return "a shot's name is one file name, without \"/\" or \"..\"; nothing is written";
    if (std::any_of(name.begin(), name.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7F;
        }))
        return "a shot's name holds no control character; nothing is written";
    // The picture is written under the replacement writer's temporary, "." + name + ".bmp." +
    // process id + "-" + counter + ".tmp": with the widest counter it must fit a file name.
    const std::size_t temporary = 1 + name.size() + 4 + 1 + std::to_string(::getpid()).size() + 1 + 20 + 4;
    if (temporary > 255)
        return "a shot's name is too long for a file name (" + std::to_string(name.size()) + " bytes); nothing is written";
    return {};
}

namespace {
std::atomic<bool> script_quit{false};
}  // namespace

void note_script_quit() { script_quit = true; }
bool take_script_quit() { return script_quit.exchange(false); }

void push_save_answer(std::string answer) {
    save_answers().push_back(std::move(answer));
}

std::optional<std::string> take_save_answer() {
    auto& answers = save_answers();
    if (answers.empty()) return std::nullopt;
    std::string answer = std::move(answers.front());
    answers.pop_front();
    return answer;
}

}  // namespace halvard::host::script
