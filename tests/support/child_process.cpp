/*
 * Runs a program through posix_spawn and polls it until it ends or the time limit kills it,
 * sending the listed signals on the way. Its output goes to two files in a temporary folder rather
 * than pipes, so a child that prints a lot can't block on a full pipe. The files are read back
 * once the child has been reaped. If the spawn fails, exit_code stays -1 and lasted stays 0.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/temp_folder.h"

extern char** environ;

namespace test_support {

std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& environment) {
    std::vector<std::string> texts;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        // A name the caller gives is dropped here even when its value is "<unset>"; the loop below
        // adds back only real values, so no name appears twice.
        if (name.rfind("SKELDA_", 0) == 0 || name.rfind("CORVANE_", 0) == 0 || environment.count(name))
            continue;
        texts.push_back(text);
    }
    for (const auto& [name, value] : environment) {
        if (value != "<unset>")
            texts.push_back(name + "=" + value);
    }
    return texts;
}

ChildRun run_child(const std::string& program, const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment, std::chrono::seconds limit,
                   const std::vector<ChildSignal>& signals) {
    std::vector<std::string> texts = child_environment(environment);
    // These pointers aim into the strings of texts, so texts must not change or go away before the
    // spawn; words and argv are tied the same way.
    std::vector<char*> envp;
    for (auto& text : texts)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    std::vector<std::string> words = {program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    TempFolder logs;
    const std::filesystem::path out_path = logs.path() / "out.txt";
    const std::filesystem::path err_path = logs.path() / "err.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ChildRun result;
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + limit;
        size_t sent = 0;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            const auto now = std::chrono::steady_clock::now();
            // Signals go out in list order, at most one per pass, so one whose ready() still
            // answers false holds back those after it. Each `after` counts from the start, not
            // from the previous signal.
            if (sent < signals.size() && now - start >= signals[sent].after &&
                (!signals[sent].ready || signals[sent].ready()))
                ::kill(pid, signals[sent++].number);
            // The blocking wait reaps the killed child and fills status, which gives 128 + 9 = 137
            // below.
            if (now > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.lasted =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = read_text_file(out_path.string());
    result.err = read_text_file(err_path.string());
    return result;
}

}  // namespace test_support
