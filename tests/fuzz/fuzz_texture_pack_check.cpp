// deps: halvard_texture_pack halvard_gpu halvard_settings corvane
// Arbitrary bytes as a folder the player chose, checked with check_texture_pack. The input splits
// at NUL bytes into entries; each is "<kind><name>\n<content>", kind 'f' a file, 'd' a folder,
// 'l' a link to content, 'p' a FIFO; names are made of the input's bytes with "/" kept, so they
// may nest, carry newlines or invalid UTF-8. No exception escapes, nothing blocks on the FIFO,
// and the result keeps its own rules.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit/gpu/texture_pack/texture_pack_check.h"

#include "fuzz_scratch.h"

namespace {

namespace fs = std::filesystem;

const fs::path& root() { return fuzz::scratch_folder("texture_pack_check"); }

// A relative name below the chosen folder: no empty, "." or ".." parts, at most 8 deep.
fs::path safe_name(std::string_view text) {
    fs::path out;
    int depth = 0;
    size_t start = 0;
    while (start <= text.size() && depth < 8) {
        size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        std::string part(text.substr(start, std::min<size_t>(end - start, 40)));
        if (!part.empty() && part != "." && part != "..") {
            out /= part;
            ++depth;
        }
        start = end + 1;
    }
    return out;
}

// Whether a part of the name, below the chosen folder, is already a link.
bool passes_a_link(const fs::path& chosen, const fs::path& name) {
    fs::path at = chosen;
    std::error_code ec;
    for (const fs::path& part : name) {
        at /= part;
        if (fs::is_symlink(fs::symlink_status(at, ec))) return true;
    }
    return false;
}

void build(const fs::path& chosen, const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t entries = 0;
    while (!input.empty() && entries++ < 64) {
        const size_t cut = input.find('\0');
        const std::string_view entry = input.substr(0, cut);
        input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
        if (entry.empty()) continue;
        const char kind = entry[0];
        const size_t line = entry.find('\n');
        const fs::path name = safe_name(entry.substr(1, line == std::string_view::npos ? entry.npos : line - 1));
        const std::string_view content = line == std::string_view::npos ? std::string_view() : entry.substr(line + 1);
        if (name.empty()) continue;
        // Nothing is made through a link: a link planted by an earlier entry could name any
        // folder on the machine.
        if (passes_a_link(chosen, name)) continue;
        const fs::path path = chosen / name;
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        switch (kind) {
        case 'd':
            fs::create_directories(path, ec);
            break;
        case 'l':
            fs::create_symlink(fs::path(std::string(content)), path, ec);
            break;
        case 'p':
            ::mkfifo(path.c_str(), 0644);
            break;
        default: {
            // A new file only: never opened through a link, and never a FIFO an earlier entry
            // made (opening that to write would wait for a reader).
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
            if (fd < 0) break;
            for (size_t done = 0; done < content.size();) {
                const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
                if (wrote <= 0) break;
                done += static_cast<size_t>(wrote);
            }
            ::close(fd);
        }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path chosen = root() / "chosen";
    std::error_code ec;
    fs::remove_all(chosen, ec);
    fs::create_directories(chosen, ec);
    build(chosen, data, size);

    const halvard::gpu::TexturePackCheck check = halvard::gpu::check_texture_pack(chosen, "ZKXQ40271");
    if (check.missing_examples.size() > 3 || check.missing < check.missing_examples.size()) std::abort();
    if (check.pack.empty() && check.problem.empty()) std::abort();
    if (!check.pack.empty() && check.found_note.empty()) std::abort();
    if (check.image_files > check.files) std::abort();
    if (check.problem.rfind("The folder cannot be read completely: ", 0) == 0 && (check.files || check.bytes))
        std::abort();
    // The pack found is the chosen folder or lies below it: no link out was followed.
    if (!check.pack.empty()) {
        const std::string pack = check.pack.lexically_normal().string();
        if (pack.rfind(chosen.string(), 0) != 0) std::abort();
        if (!fs::is_directory(fs::symlink_status(check.pack, ec))) std::abort();
    }
    halvard::gpu::summarize_texture_pack(chosen, "ZKXQ40271");
    return 0;
}
