#pragma once
// Runs a scenario of this binary in a process of its own, for the behaviour
// that is decided once per process (the settings load, the bound game profile).
// The child runs the one test SettingsChild.RunsTheScenarioItsParentNames with
// SETTINGS_TEST_CHILD naming the scenario; without the variable that test skips.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kit/settings/resource_paths.h"
#include "test_files.h"

extern char** environ;

namespace settings_test {

struct ChildResult {
    int exit_code = -1;
    std::string output;  // standard output and standard error together
};

inline bool in_child() {
    return std::getenv("SETTINGS_TEST_CHILD") != nullptr;
}

// `environment`: variables to set (or, with the value "<unset>", to remove)
// over this process's own; every SKELDA_ variable not named is removed.
inline ChildResult run_child(const std::string& scenario,
                             const std::map<std::string, std::string>& environment) {
    std::vector<std::string> texts;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        if (name.rfind("SKELDA_", 0) == 0 || environment.count(name)) continue;
        texts.push_back(text);
    }
    for (const auto& [name, value] : environment) {
        if (value != "<unset>") texts.push_back(name + "=" + value);
    }
    texts.push_back("SETTINGS_TEST_CHILD=" + scenario);
    std::vector<char*> envp;
    for (auto& text : texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    TempFolder logs;
    const std::string log_path = (logs.path() / "child.log").string();
    std::string program = halvard::executable_path().string();
    std::string filter = "--gtest_filter=SettingsChild.RunsTheScenarioItsParentNames";
    char* argv[] = {program.data(), filter.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    ChildResult result;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.output = read_text(log_path);
    return result;
}

}  // namespace settings_test
