#pragma once
// Shared pieces of the host tests: a temporary folder, environment changes
// undone at the end of a test, and a shell that does nothing but answer its name.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "quiet_shell.h"

namespace host_test {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "host-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or with nullopt removes) variables, and puts them back when destroyed.
class ScopedEnv {
public:
    ScopedEnv& set(const std::string& name, std::optional<std::string> value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        apply(name, value);
        return *this;
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) apply(name, value);
    }

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// A shell that answers its name and does nothing else.
class NamedShell : public QuietShell {
public:
    explicit NamedShell(const char* name) : name_(name) {}
    const char* name() const override { return name_; }

private:
    const char* name_;
};

}  // namespace host_test
