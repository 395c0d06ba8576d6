// The build-time translator: turns a PSP executable (ELF or relocatable PRX,
// translated after relocation at the load base) into a corpus of generated
// C++ units, and prints the counts derived from the executable.
//
//   translator --executable FILE --out DIR [--load-base ADDRESS]
//              [--namespace NAME] [--shards N] [--stamp FILE] [--library corpus]
//   translator --overlay DUMP --load-address ADDRESS --out DIR [--overlay-name NAME]
//              [--namespace NAME] [--shards N] [--stamp FILE]
//
// --library corpus adds the exports of a corpus library for another edition;
// --overlay translates a raw dump of overlay code loaded at ADDRESS and adds
// the exports of an overlay library.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <regex>
#include <string>

#include "runtime/error.h"
#include "tools/translator/corpus_writer.h"
#include "tools/translator/library_modes.h"
#include "tools/translator/translation_input.h"

namespace {

using skelda::translator::CorpusOptions;

// Goes to stdout with status 0 when help is asked for, and to stderr with status 2 when the
// command line is wrong.
const char* const kUsage =
    "usage: translator --executable FILE --out DIR [--load-base ADDRESS] [--namespace NAME] [--shards N] "
    "[--stamp FILE] [--library corpus]\n"
    "       translator --overlay DUMP --load-address ADDRESS --out DIR [--overlay-name NAME] [--namespace NAME] "
    "[--shards N] [--stamp FILE]\n"
    "Translates a PSP executable, or a dump of overlay code, into generated C++ sources.\n";

// Base 0 lets the prefix choose the radix: 0x10 is 16, 010 is octal 8 and 10 is ten. The whole
// text must be consumed, so 12k is refused.
uint32_t parse_number(const std::string& option, const std::string& text) {
    size_t used = 0;
    unsigned long long value = 0;
    try {
        value = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
        // Text without digits, or too large for the type, throws; a count of 0 then differs from
        // the length of any non-empty text, and the empty text has its own test below.
        used = 0;
    }
    // stoull accepts a minus sign and wraps the result: -18446744073709551615 would come back as 1
    // and pass the range test, hence the check of the first character.
    if (used != text.size() || text.empty() || text[0] == '-' || value > 0xFFFFFFFFull)
        throw corvane::Error("The value of " + option + " is not a 32-bit number: " + text + ".");
    return static_cast<uint32_t>(value);
}

// The options, each of which takes a value.
bool is_option(const std::string& word) {
    // A name added here needs its own branch in main, or it ends in the last else there, whose
    // message speaks of --library.
    static const char* const kOptions[] = {"--executable", "--out",     "--load-base",    "--namespace",
                                           "--shards",     "--stamp",   "--library",      "--overlay",
                                           "--load-address", "--overlay-name"};
    for (const char* option : kOptions)
        if (word == option) return true;
    return false;
}

}  // namespace

// Parses the whole command line first, then runs either the overlay mode or the executable mode.
// The status is 0 for success or help, 1 for a caught exception and 2 for wrong usage.
int main(int argc, char** argv) {
    std::string executable, out, stamp, library, overlay, overlay_name;
    uint32_t load_base = skelda::translator::kDefaultLoadBase;
    bool has_load_address = false;
    uint32_t load_address = 0;
    CorpusOptions options;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string option = argv[i];
            if (option == "-h" || option == "--help") {
                std::fputs(kUsage, stdout);
                return 0;
            }
            if (!is_option(option)) {
                // An empty argument is safe to index, as option[0] is then the terminating null,
                // and it is reported as unexpected.
                const char* what = option[0] == '-' ? "unknown option" : "unexpected argument";
                std::fprintf(stderr, "translator: %s %s\n%s", what, option.c_str(), kUsage);
                return 2;
            }
            if (i + 1 >= argc) {
                std::fprintf(stderr, "translator: %s needs a value\n%s", option.c_str(), kUsage);
                return 2;
            }
            // The next word is taken as it stands, even if it starts with a dash: --out --stamp
            // makes --stamp the output directory. When an option is repeated, the last value wins.
            const std::string value = argv[++i];
            if (option == "--executable") {
                executable = value;
            } else if (option == "--out") {
                out = value;
            } else if (option == "--load-base") {
                load_base = parse_number(option, value);
            } else if (option == "--namespace") {
                // The name is pasted into generated source behind a leading ::, so the whole value
                // must match: a::b passes, while ::a and a:: do not.
                if (!std::regex_match(value, std::regex("[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*")))
                    throw corvane::Error("The namespace " + value + " is not a C++ namespace name.");
                options.name_space = value;
            } else if (option == "--shards") {
                options.shards = parse_number(option, value);
                if (options.shards == 0 || options.shards > 256)
                    throw corvane::Error("The shard count must lie between 1 and 256.");
            } else if (option == "--stamp") {
                stamp = value;
            } else if (option == "--library" && value == "corpus") {
                library = value;
            } else if (option == "--overlay") {
                overlay = value;
            } else if (option == "--load-address") {
                load_address = parse_number(option, value);
                // Kept apart from the number because 0 is itself an acceptable load address.
                has_load_address = true;
            } else if (option == "--overlay-name") {
                overlay_name = value;
            } else {
                // Reached only by --library with a value other than corpus, since each other name
                // in is_option has its own branch above.
                std::fprintf(stderr, "translator: --library takes only corpus, not %s\n%s", value.c_str(), kUsage);
                return 2;
            }
        }
        if (!overlay.empty()) {
            // The load address has no default in this mode, and options of the executable mode
            // such as --library are refused rather than ignored.
            if (!executable.empty() || !library.empty() || !has_load_address || out.empty()) {
                std::fputs(kUsage, stderr);
                return 2;
            }
            // The dump is read, checked and described before anything is written, so an empty dump
            // or an unaligned address throws with the output directory still untouched.
            const std::string bytes = skelda::translator::read_dump(overlay);
            const auto input = skelda::translator::overlay_input(bytes, load_address, overlay);
            // The name passed here is only a fallback: a name found in the image header wins even
            // over --overlay-name. Without that option, the fallback for dir/ovl12.bin is ovl12.
            const auto description = skelda::translator::describe_overlay(
                bytes, load_address, overlay_name.empty() ? std::filesystem::path(overlay).stem().string() : overlay_name);
            const auto counts = skelda::translator::write_corpus(input, options, out);
            // Takes the same options as write_corpus, because the exports refer to the generated
            // functions by their namespace.
            skelda::translator::write_overlay_library_exports(input, description, options, out);
            // The end is exclusive and rounded up to whole words, so a 10-byte dump at 0x1000 ends
            // at 0x100C and is printed as reaching 0x100B.
            std::printf("[translator] overlay %s: units %u, code %s to %s\n", description.name.c_str(), counts.units,
                        corvane::hex32(input.load_base).c_str(), corvane::hex32(input.end - 1).c_str());
            // The stamp comes last, so a run that throws earlier does not renew it.
            if (!stamp.empty())
                skelda::translator::write_file(stamp, input.sha256 + "\n");
            return 0;
        }
        // Overlay options without --overlay are an error here, so a forgotten dump is not mistaken
        // for a plain executable run.
        if (executable.empty() || out.empty() || has_load_address || !overlay_name.empty()) {
            std::fputs(kUsage, stderr);
            return 2;
        }

        const auto input = skelda::translator::read_translation_input(executable, load_base);
        const auto counts = skelda::translator::write_corpus(input, options, out);
        if (!library.empty())
            skelda::translator::write_corpus_library_exports(input, options, out);
        std::printf("[translator] %s: units %u, import stubs %u, functions %llu, code %s to %s\n",
                    input.source_name.c_str(), counts.units, counts.import_stubs,
                    static_cast<unsigned long long>(counts.functions), corvane::hex32(input.load_base).c_str(),
                    corvane::hex32(input.end - 1).c_str());
        // Written on every run: the build compares its time with the executable's.
        if (!stamp.empty())
            skelda::translator::write_file(stamp, input.sha256 + "\n");
        return 0;
    } catch (const std::exception& error) {
        // Errors thrown while parsing values, such as a bad number, arrive here too and so end
        // with status 1 and no usage text.
        std::fprintf(stderr, "translator: %s\n", error.what());
        return 1;
    }
}
