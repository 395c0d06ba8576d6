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

namespace {

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw corvane::Error("Cannot open " + path + " for reading.");
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw corvane::Error("Failed reading " + path + ".");
    return bytes;
}

// Written under a temporary name and moved into place, so a failed run never
// leaves a half-written module behind.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    const std::string temporary = path + ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            throw corvane::Error("Cannot open " + temporary + " for writing.");
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        out.flush();
        if (!out)
            throw corvane::Error("Failed writing " + temporary + ".");
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        throw corvane::Error("Cannot move " + temporary + " to " + path + ".");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: mkprx <input.elf> <output.prx>\n");
        return 2;
    }
    try {
        mkprx::ConversionReport report;
        const std::vector<uint8_t> prx = mkprx::convert_to_prx(read_file(argv[1]), argv[1], &report);
        write_file(argv[2], prx);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "mkprx: %s\n", error.what());
        return 1;
    }
    return 0;
}
