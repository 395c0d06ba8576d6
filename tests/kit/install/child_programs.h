#pragma once
// Runs another program (or this test binary) in a process of its own and
// collects what it printed, for the behaviour decided once per process and
// for the restarts, which replace the process.

#include "tests/kit/io/iso_test_files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace child_test {

struct ProgramRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// `program` is run as given (no PATH search) with `argv` as its argument
// vector, argv[0] included, in this process's environment changed by
// `environment`: a value sets the variable, "<unset>" removes it.
inline ProgramRun run_program(const std::string& program, const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& environment = {}) {
    std::vector<std::string> texts;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (environment.count(text.substr(0, text.find('=')))) continue;
        texts.push_back(text);
    }
    for (const auto& [name, value] : environment) {
        if (value != "<unset>") texts.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& text : texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> arguments = argv;
    std::vector<char*> args;
    for (auto& argument : arguments) args.push_back(argument.data());
    args.push_back(nullptr);

    iso_test::TempFolder logs;
    const std::string out_path = (logs / "out.txt").string();
    const std::string err_path = (logs / "err.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ProgramRun run;
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = read_text(out_path);
    run.err = read_text(err_path);
    return run;
}

// The first folder of PATH holding an executable `name`, or empty.
inline std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

}  // namespace child_test
