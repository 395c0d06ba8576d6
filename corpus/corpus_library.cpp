/*
 * Locates a host dynamic library, opens it under path checks and accepts it as a corpus only when
 * its exports fit this program. open_corpus_library gives the path to open_host_library, passes
 * the handle on to check_library and closes it again if that refuses it. A step that fails writes
 * its cause to `reason`, which is left alone on success. The registration function is handed to
 * the caller, not called here.
 */
#include "corpus/corpus_library.h"

#include <dlfcn.h>

#include <cstdint>
#include <system_error>

#include "kit/settings/game_profile.h"
#include "kit/settings/resource_paths.h"

#ifndef SKELDA_HOST_LIBRARY_SUFFIX
#define SKELDA_HOST_LIBRARY_SUFFIX ".so"
#endif

namespace halvard {

const char* host_library_suffix() { return SKELDA_HOST_LIBRARY_SUFFIX; }

// A null corpus_name is replaced first, since std::string cannot be built from null. The name "eu"
// with the default ending gives corpora/eu.so.
std::filesystem::path variant_corpus_path(const ProfileVariant& variant) {
    const char* name = variant.corpus_name ? variant.corpus_name : "";
    return executable_directory() / "corpora" / (std::string(name) + host_library_suffix());
}

void* open_host_library(const std::filesystem::path& library, std::string& reason) {
    namespace fs = std::filesystem;
    // A relative path would be looked up from the working directory.
    if (!library.is_absolute()) {
        reason = "the path is not absolute, and libraries are not loaded from the working directory";
        return nullptr;
    }
    std::error_code error;
    const fs::path target = fs::canonical(library, error);
    if (error) {
        reason = "cannot resolve the path: " + error.message();
        return nullptr;
    }
    // The folder is resolved too, so a folder that is itself a link passes. A link a.so to b.so
    // beside it also passes; one to ../b.so does not.
    const fs::path folder = fs::canonical(library.parent_path(), error);
    if (error || target.parent_path() != folder) {
        reason = "it links to a file outside its folder";
        return nullptr;
    }
    if (!fs::is_regular_file(target, error)) {
        reason = "it is not a regular file";
        return nullptr;
    }
    ::dlerror();
    // Opens the resolved path that was checked, not the name given. With RTLD_NOW a missing
    // function fails here and not at a later call.
    void* handle = ::dlopen(target.c_str(), RTLD_LOCAL | RTLD_NOW);
    if (handle == nullptr) {
        const char* text = ::dlerror();
        reason = text ? text : "unknown error";
    }
    return handle;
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
    // Of the three functions only this one is called before the ABI is known to match.
    const uint32_t version = abi_version();
    if (version != corvane::kCorpusAbiVersion) {
        reason = "built for corpus ABI " + std::to_string(version) + ", this program speaks " +
                 std::to_string(corvane::kCorpusAbiVersion);
        return std::nullopt;
    }
    // An empty expected digest skips the comparison; a null digest from the library is refused.
    if (!expected_digest.empty()) {
        const char* digest = executable();
        const std::string library_digest = digest ? digest : "";
        if (digest == nullptr || library_digest != expected_digest) {
            reason = "generated from another executable (" + library_digest + ")";
            return std::nullopt;
        }
    }
    return CorpusLibrary{library, register_code, handle};
}

}  // namespace

std::optional<CorpusLibrary> open_corpus_library(const std::filesystem::path& library,
                                                 std::string_view expected_digest, std::string& reason) {
    void* handle = open_host_library(library, reason);
    if (handle == nullptr)
        return std::nullopt;
    auto opened = check_library(handle, library, expected_digest, reason);
    if (!opened)
        ::dlclose(handle);  // only a library in use stays open
    return opened;
}

}  // namespace halvard
