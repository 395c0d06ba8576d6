#pragma once
// Corpus libraries: the translated code of another executable edition, built
// apart from the program as a host dynamic library in the folder "corpora"
// beside the program's file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/corpus_runtime.h"

namespace halvard {

struct ProfileVariant;

using CorpusRegister = void (*)(corvane::CorpusRuntime&);

// The platform's ending of host libraries: ".so" here, ".dylib" on macOS.
const char* host_library_suffix();

// An opened library that passed every check. The handle is never closed: the
// functions it registers stay callable for the whole run.
struct CorpusLibrary {
    std::filesystem::path path;
    CorpusRegister register_code = nullptr;
    void* handle = nullptr;
};

// The folder of the running executable, "corpora", the edition's corpus name
// and the library ending. An unknown executable folder leaves a relative path,
// which open_corpus_library refuses.
std::filesystem::path variant_corpus_path(const ProfileVariant& variant);

// Opens and checks the library (ABI version 1, and the digest when one is
// expected). On failure: no value, the reason in `reason`; nothing is thrown.
// Only an absolute path to a regular file is opened, and only when the file a
// symbolic link leads to lies in the folder that names it.
std::optional<CorpusLibrary> open_corpus_library(const std::filesystem::path& library,
                                                 std::string_view expected_digest, std::string& reason);

// Opens a host library with immediate binding and local symbols under the
// checks of open_corpus_library (absolute path, regular file, no link out of
// its folder). Null with the reason in `reason` on failure.
void* open_host_library(const std::filesystem::path& library, std::string& reason);

}  // namespace halvard
