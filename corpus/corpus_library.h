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

// An opened library that passed every check. The handle is never closed: the
// functions it registers stay callable for the whole run.
struct CorpusLibrary {
    std::filesystem::path path;
    CorpusRegister register_code = nullptr;
    void* handle = nullptr;
};

// The folder of the running executable, "corpora", the edition's digest and ".dylib".
std::filesystem::path variant_corpus_path(const ProfileVariant& variant);

// Opens and checks the library (ABI version 1, and the digest when one is
// expected). On failure: no value, the reason in `reason`; nothing is thrown.
std::optional<CorpusLibrary> open_corpus_library(const std::filesystem::path& library,
                                                 std::string_view expected_digest, std::string& reason);

}  // namespace halvard
