// Start-up time: SkeldaNative is started on the demo's game folder (headless,
// the null GE backend, dummy audio, a fresh data folder) and timed from the
// fork until the demo's first guest line reaches its standard output. Prints
// the best and the median of the runs and the time to the process's end.
// Goal: under 25 ms to the first guest line.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/command_line.h"

namespace {

using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Run {
    double first_line_ms = -1;  // -1: no guest line was seen
    double exit_ms = 0;
    int status = 0;
};

// One start: stdout and stderr into a pipe, read until a line starting "[guest]".
Run start_once(const std::filesystem::path& data) {
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        setenv("SKELDA_DATA_DIR", data.c_str(), 1);
        setenv("SKELDA_NO_RENDER", "1", 1);
        setenv("SKELDA_GE_BACKEND", "null", 1);
        setenv("SDL_AUDIO_DRIVER", "dummy", 1);
        execl(SKELDA_NATIVE, SKELDA_NATIVE, DEMO_GAME_FOLDER, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    Run run;
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        if (run.first_line_ms >= 0) continue;  // drain the rest
        pending.append(buffer, static_cast<size_t>(n));
        size_t line_start = 0;
        for (size_t nl; (nl = pending.find('\n', line_start)) != std::string::npos; line_start = nl + 1) {
            if (pending.compare(line_start, 7, "[guest]") == 0) {
                run.first_line_ms = millis(Clock::now() - start);
                break;
            }
        }
        pending.erase(0, line_start);
    }
    close(fds[0]);
    waitpid(pid, &run.status, 0);
    run.exit_ms = millis(Clock::now() - start);
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_startup [runs, default 21]",
         "Milliseconds from starting SkeldaNative on the demo's game folder to its first guest line.", 1});
    const int runs = static_cast<int>(bench::count_argument(argc, argv, 1, 21));
    const std::filesystem::path data =
        std::filesystem::temp_directory_path() / ("bench-startup-" + std::to_string(getpid()));
    std::vector<double> first, exits;
    start_once(data);  // warms the page cache; not counted
    for (int i = 0; i < runs; ++i) {
        std::filesystem::remove_all(data);
        std::filesystem::create_directories(data);
        const Run run = start_once(data);
        if (run.first_line_ms < 0) {
            std::fprintf(stderr, "SkeldaNative printed no guest line (wait status %d)\n", run.status);
            std::filesystem::remove_all(data);
            return 1;
        }
        first.push_back(run.first_line_ms);
        exits.push_back(run.exit_ms);
    }
    std::filesystem::remove_all(data);
    std::printf("start-up of SkeldaNative on the demo game folder, %d runs\n", runs);
    std::printf("  to the first guest line: best %.2f ms, median %.2f ms (goal: under 25 ms)\n",
                *std::min_element(first.begin(), first.end()), median(first));
    std::printf("  to the process's end:    best %.2f ms, median %.2f ms\n",
                *std::min_element(exits.begin(), exits.end()), median(exits));
    return 0;
}
