#include "corpus/corpus_library.h"

#include <dlfcn.h>

#include <cstdint>

#include "kit/settings/game_profile.h"
#include "kit/settings/resource_paths.h"

namespace halvard {

std::filesystem::path variant_corpus_path(const ProfileVariant& variant) {
    const char* digest = variant.executable_sha256 ? variant.executable_sha256 : "";
    return executable_directory() / "corpora" / (std::string(digest) + ".dylib");
}

namespace {

std::optional<CorpusLibrary> check_library(void* handle, const std::filesystem::path& library,
                                           std::string_view expected_digest, std::string& reason) {
    using AbiVersion = uint32_t (*)();
    using Executable = const char* (*)();
    auto abi_version = reinterpret_cast<AbiVersion>(::dlsym(handle, "halvard_corpus_abi_version"));
    auto executable = reinterpret_cast<Executable>(::dlsym(handle, "halvard_corpus_executable"));
    auto register_code = reinterpret_cast<CorpusRegister>(::dlsym(handle, "halvard_corpus_register"));
    if (abi_version == nullptr || executable == nullptr || register_code == nullptr) {
        reason = "not a corpus library";
        return std::nullopt;
    }
    const uint32_t version = abi_version();
    if (version != corvane::kCorpusAbiVersion) {
        reason = "built for corpus ABI " + std::to_string(version) + ", this program speaks " +
                 std::to_string(corvane::kCorpusAbiVersion);
        return std::nullopt;
    }
    const char* digest = executable();
    const std::string library_digest = digest ? digest : "";
    if (!expected_digest.empty() && library_digest != expected_digest) {
        reason = "generated from another executable (" + library_digest + ")";
        return std::nullopt;
    }
    return CorpusLibrary{library, register_code, handle};
}

}  // namespace

std::optional<CorpusLibrary> open_corpus_library(const std::filesystem::path& library,
                                                 std::string_view expected_digest, std::string& reason) {
    void* handle = ::dlopen(library.c_str(), RTLD_LOCAL | RTLD_NOW);
    if (handle == nullptr) {
        const char* error = ::dlerror();
        reason = error ? error : "cannot open the library";
        return std::nullopt;
    }
    auto opened = check_library(handle, library, expected_digest, reason);
    if (!opened) ::dlclose(handle);  // only a library in use stays open
    return opened;
}

}  // namespace halvard
