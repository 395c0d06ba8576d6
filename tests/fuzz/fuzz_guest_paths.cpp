// deps: halvard_io corvane
// Guest path text is the guest's: resolving it gives a clean device-relative path,
// and no text, resolved or raw, leads below the memory-stick folder to anything
// outside it, through ".." or through the links of a small memory stick made
// once per process. Guest numbers parse exactly when the whole text is one.
// The input is a guest C string (cut at its first 0 byte); a line break in it
// splits off a current directory before the path. An input whose first byte is
// odd spells its bytes 1 to 16 as the memory stick's names, so that the link
// walks are reached at all.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>

#include "kit/io/file_namespace.h"

#include "fuzz_scratch.h"

namespace fs = std::filesystem;

namespace {

void require(bool ok, const char* what, const std::string& text) {
    if (ok)
        return;
    std::fprintf(stderr, "fuzz_guest_paths: %s for input \"%s\"\n", what, text.c_str());
    std::abort();
}

// base/ms0 is the memory stick; base/outside and base/ms0x lie next to it.
struct MemoryStick {
    fs::path base;
    fs::path root;

    MemoryStick() {
        base = fs::canonical(fuzz::scratch_folder("guest_paths"));
        root = base / "ms0";
        fs::create_directories(root / "PSP" / "SAVEDATA" / "GAME0000");
        fs::create_directories(base / "outside");
        fs::create_directories(base / "ms0x");
        std::ofstream(root / "PSP" / "SAVEDATA" / "GAME0000" / "DATA.BIN") << "save";
        std::ofstream(base / "outside" / "secret") << "host";
        fs::create_directory_symlink("PSP/SAVEDATA", root / "inside");
        fs::create_directory_symlink(root / "PSP", root / "absin");
        fs::create_directory_symlink(base / "outside", root / "absout");
        fs::create_directory_symlink("../outside", root / "out");
        fs::create_directory_symlink("../ms0x", root / "sibling");
        fs::create_directory_symlink("../..", root / "PSP" / "up");
        fs::create_directory_symlink("..", root / "dotdot");
        fs::create_directory_symlink("inside/../../out", root / "chain");
        fs::create_directory_symlink("/", root / "slash");
        fs::create_symlink("loop", root / "loop");
        fs::create_symlink("../outside/secret", root / "PSP" / "secret");
    }
};

MemoryStick& memory_stick() {
    static MemoryStick stick;
    return stick;
}

bool below_root(const fs::path& path, const fs::path& root) {
    auto it = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++it)
        if (it == path.end() || *it != *r)
            return false;
    return true;
}

void check_confined(const std::string& relative, const std::string& text) {
    const MemoryStick& stick = memory_stick();
    const fs::path host = halvard::confine_to_folder(stick.root, relative);
    if (host.empty())
        return;
    require(below_root(host, stick.root), "a confined path lies outside the memory stick", text);
    auto it = host.begin();
    for (auto r = stick.root.begin(); r != stick.root.end(); ++r)
        ++it;
    for (; it != host.end(); ++it)
        require(*it != ".." && *it != "." && !it->empty(), "a confined path keeps a \".\" or \"..\"", text);
    // What the host itself makes of the path, its links followed.
    std::error_code error;
    const fs::path real = fs::weakly_canonical(host, error);
    if (!error)
        require(below_root(real, stick.root), "a confined path leads outside through a link", text);
}

void check_resolved(const halvard::GuestPath& resolved, const std::string& text) {
    const std::string& path = resolved.path;
    require(path.find('\\') == std::string::npos, "a resolved path keeps a backslash", text);
    size_t start = 0;
    while (!path.empty() && start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string component = path.substr(start, end - start);
        require(!component.empty() && component != "." && component != "..",
                "a resolved path keeps an empty, \".\" or \"..\" component", text);
        start = end + 1;
    }
    // The resolved form is its own resolution.
    const char* device = resolved.device == halvard::GuestDevice::Disc          ? "disc0:/"
                         : resolved.device == halvard::GuestDevice::MemoryStick ? "ms0:/"
                                                                                : nullptr;
    if (device != nullptr) {
        const halvard::GuestPath again = halvard::resolve_guest_path(device + path, "");
        require(again.device == resolved.device && again.path == path, "resolving a resolved path changes it", text);
    }
}

// The names of the memory stick and of guest paths, for bytes 1 to 16.
std::string spelled(const std::string& text) {
    static const char* const names[] = {"inside", "absin",  "absout", "out",  "sibling", "PSP/",  "up",  "dotdot",
                                        "chain",  "slash",  "loop",   "secret", "../",   "ms0:/", "SAVEDATA", "./"};
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 1 && byte <= 16)
            out += names[byte - 1];
        else
            out += c;
    }
    return out;
}

// An independent reading of a guest number.
halvard::GuestNumber expected_number(const std::string& text) {
    const bool hex = text.size() >= 2 && text[0] == '0' && text[1] == 'x';
    const size_t first = hex ? 2 : 0;
    const uint64_t radix = hex ? 16 : 10;
    if (first == text.size())
        return {};
    uint64_t value = 0;
    for (size_t i = first; i < text.size(); ++i) {
        const char c = text[i];
        uint64_t digit = radix;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint64_t>(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            digit = static_cast<uint64_t>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            digit = static_cast<uint64_t>(c - 'A' + 10);
        if (digit >= radix || value > (std::numeric_limits<uint64_t>::max() - digit) / radix)
            return {};
        value = value * radix + digit;
    }
    return {value, true};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    if (!text.empty() && (static_cast<unsigned char>(text[0]) & 1) != 0)
        text = spelled(text.substr(1));
    std::string current_directory;
    std::string guest_path = text;
    if (const size_t line = text.find('\n'); line != std::string::npos) {
        current_directory = text.substr(0, line);
        guest_path = text.substr(line + 1);
    }

    const halvard::GuestPath resolved = halvard::resolve_guest_path(guest_path, current_directory);
    check_resolved(resolved, text);
    check_confined(resolved.path, text);
    check_confined(text, text);

    const halvard::GuestNumber number = halvard::parse_guest_number(text);
    const halvard::GuestNumber expected = expected_number(text);
    require(number.whole == expected.whole && number.value == expected.value, "a guest number parses wrongly", text);
    return 0;
}
