// mkprx: makes a relocatable PSP module from a guest executable linked with
// its relocations kept (ld -q).
//   mkprx <input.elf> <output.prx>

#include "tools/mkprx/prx_convert.h"

#include "runtime/error.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw corvane::Error("Cannot open " + path + " for reading.");
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw corvane::Error("Failed reading " + path + ".");
    return bytes;
}

// Written under a temporary name and moved into place, so a failed run never
// leaves a half-written module behind.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    // A name beside the target keeps both in one folder, so the move is a plain rename. The inner
    // block closes the stream before that.
    const std::string temporary = path + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            throw corvane::Error("Cannot open " + temporary + " for writing.");
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        // Buffered bytes may fail only when they reach the disk, so the state is tested after the
        // flush.
        out.flush();
        if (!out)
            throw corvane::Error("Failed writing " + temporary + ".");
    }
    std::error_code error;
    // The overload that reports through error does not throw for a failed rename, which leaves the
    // chance to remove the temporary file. The removal reuses error, so its own result is not
    // looked at.
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        throw corvane::Error("Cannot move " + temporary + " to " + path + ".");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* const usage =
        "usage: mkprx <input.elf> <output.prx>\n"
        "Makes a relocatable PSP module from a guest executable linked with its relocations kept (ld -q).\n";
    std::vector<const char*> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "-h" || word == "--help") {
            std::fputs(usage, stdout);
            return 0;
        }
        // A lone "-" is kept as a path.
        if (word.size() > 1 && word[0] == '-') {
            std::fprintf(stderr, "mkprx: unknown option %s\n%s", argv[i], usage);
            return 2;
        }
        paths.push_back(argv[i]);
    }
    // Status 2 stands for a wrong command line, status 1 for a conversion or file that failed.
    if (paths.size() != 2) {
        std::fprintf(stderr, "mkprx: it takes an input file and an output file, %zu given\n%s", paths.size(), usage);
        return 2;
    }
    try {
        mkprx::ConversionReport report;
        // The input is read whole and converted before any output is opened, so a failed
        // conversion leaves an existing output as it was, and both paths may name the same file.
        const std::vector<uint8_t> prx = mkprx::convert_to_prx(read_file(paths[0]), paths[0], &report);
        write_file(paths[1], prx);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "mkprx: %s\n", error.what());
        return 1;
    }
    return 0;
}
