// The build-time translator: turns a PSP executable (ELF or relocatable PRX,
// translated after relocation at the load base) into a corpus of generated
// C++ units, and prints the counts derived from the executable.
//
//   translator --executable FILE --out DIR [--load-base ADDRESS]
//              [--namespace NAME] [--shards N] [--stamp FILE]

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <regex>
#include <string>

#include "runtime/error.h"
#include "tools/translator/corpus_writer.h"
#include "tools/translator/translation_input.h"

namespace {

using skelda::translator::CorpusOptions;

const char* const kUsage =
    "usage: translator --executable FILE --out DIR [--load-base ADDRESS] [--namespace NAME] [--shards N] "
    "[--stamp FILE]\n";

uint32_t parse_number(const std::string& option, const std::string& text) {
    size_t used = 0;
    unsigned long long value = 0;
    try {
        value = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || text.empty() || text[0] == '-' || value > 0xFFFFFFFFull)
        throw corvane::Error("The value of " + option + " is not a 32-bit number: " + text + ".");
    return static_cast<uint32_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
    std::string executable, out, stamp;
    uint32_t load_base = skelda::translator::kDefaultLoadBase;
    CorpusOptions options;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string option = argv[i];
            if (i + 1 >= argc) {
                std::fputs(kUsage, stderr);
                return 2;
            }
            const std::string value = argv[++i];
            if (option == "--executable") {
                executable = value;
            } else if (option == "--out") {
                out = value;
            } else if (option == "--load-base") {
                load_base = parse_number(option, value);
            } else if (option == "--namespace") {
                if (!std::regex_match(value, std::regex("[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*")))
                    throw corvane::Error("The namespace " + value + " is not a C++ namespace name.");
                options.name_space = value;
            } else if (option == "--shards") {
                options.shards = parse_number(option, value);
                if (options.shards == 0 || options.shards > 256)
                    throw corvane::Error("The shard count must lie between 1 and 256.");
            } else if (option == "--stamp") {
                stamp = value;
            } else {
                std::fputs(kUsage, stderr);
                return 2;
            }
        }
        if (executable.empty() || out.empty()) {
            std::fputs(kUsage, stderr);
            return 2;
        }

        const auto input = skelda::translator::read_translation_input(executable, load_base);
        const auto counts = skelda::translator::write_corpus(input, options, out);
        std::printf("[translator] %s: units %u, import stubs %u, functions %llu, code %s to %s\n",
                    input.source_name.c_str(), counts.units, counts.import_stubs,
                    static_cast<unsigned long long>(counts.functions), corvane::hex32(input.load_base).c_str(),
                    corvane::hex32(input.end - 1).c_str());
        // Written on every run: the build compares its time with the executable's.
        if (!stamp.empty())
            skelda::translator::write_file(stamp, input.sha256 + "\n");
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "translator: %s\n", error.what());
        return 1;
    }
}
