#pragma once
// A child program that keeps running while the test talks to it: its output
// goes to files the test can watch, and the test ends it by its pid.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace test_support {

class RunningChild {
public:
    // The program, found on PATH, with this process's environment. With `err_fd` given, standard
    // error goes to that descriptor (a pipe of the test's, say) instead of a file.
    RunningChild(const std::string& program, const std::vector<std::string>& arguments, int err_fd = -1) {
        start(program, arguments, environ, true, err_fd);
    }
    // The program at its path, with the environment run_child gives: `environment` over this
    // process's own, without its other SKELDA_ and CORVANE_ variables.
    RunningChild(const std::string& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment) {
        std::vector<std::string> texts = child_environment(environment);
        std::vector<char*> envp;
        for (auto& text : texts) envp.push_back(text.data());
        envp.push_back(nullptr);
        start(program, arguments, envp.data(), false, -1);
    }
    ~RunningChild() {
        if (pid_ > 0 && exit_code_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::string out() const { return read_text_file(out_path().string()); }
    std::string err() const { return read_text_file(err_path().string()); }

    // True once standard output holds `text`; false when the child ended or the wait ran out.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (out().find(text) != std::string::npos) return true;
            if (finished()) return out().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void send_signal(int signal) {
        if (pid_ > 0 && exit_code_ < 0) kill(pid_, signal);
    }

    // The exit code (128 + the signal for a signalled end), or -1 when it still runs at the limit.
    int wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!finished() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return exit_code_;
    }

private:
    void start(const std::string& program, const std::vector<std::string>& arguments, char** envp, bool search,
               int err_fd) {
        std::vector<std::string> words = {program};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
        else posix_spawn_file_actions_addopen(&actions, 2, err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int failed = search ? posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp)
                                  : posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp);
        if (failed != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    bool finished() {
        if (pid_ <= 0) return true;
        if (exit_code_ >= 0) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
    std::filesystem::path out_path() const { return folder_.path() / "out.txt"; }
    std::filesystem::path err_path() const { return folder_.path() / "err.txt"; }

    TempFolder folder_;
    pid_t pid_ = -1;
    int exit_code_ = -1;
};

}  // namespace test_support
