#include "kit/host/input_script.h"

#include <algorithm>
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
        // Text already in the file is never read: only what is appended from now.
        std::ifstream in(steps.live_path, std::ios::binary | std::ios::ate);
        if (in) {
            const auto size = in.tellg();
            if (size > 0) steps.live_offset = static_cast<uint64_t>(size);
        }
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

void read_live(Steps& steps, uint64_t frame) {
    if (steps.live_path.empty()) return;
    std::ifstream in(steps.live_path, std::ios::binary | std::ios::ate);
    if (!in) return;  // tried again at the next tenth frame
    const auto end = in.tellg();
    if (end < 0) return;
    const uint64_t size = static_cast<uint64_t>(end);
    if (size < steps.live_offset) steps.live_offset = 0;  // truncated or replaced
    if (size == steps.live_offset) return;

    std::string text(size - steps.live_offset, '\0');
    in.seekg(static_cast<std::streamoff>(steps.live_offset));
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));

    bool appended = false;
    std::size_t start = 0;
    // Only complete lines: a last line without its line feed waits for it.
    for (std::size_t feed = text.find('\n'); feed != std::string::npos; feed = text.find('\n', start)) {
        Step step;
        const std::string line = text.substr(start, feed - start);
        start = feed + 1;
        steps.live_offset += line.size() + 1;
        if (parse_step(line, frame, step)) {
            steps.steps.push_back(std::move(step));
            appended = true;
        }
    }
    if (appended) sort_steps(steps);
}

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
