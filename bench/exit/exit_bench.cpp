// The time from a stop to the process's end: SkeldaNative plays the audio demo without a
// window, stopped at its first dispatch, ten times; prints the milliseconds from the
// "Runtime stopped" line to the process's exit (min, median, max; goal: within 5 ms).
// Asserts nothing.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/command_line.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One run: the milliseconds from the stop line to the exit, or a negative number on failure.
double stop_to_exit(const fs::path& game) {
    int out[2];
    if (::pipe(out) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::setenv("SDL_AUDIO_DRIVER", "dummy", 1);
        ::setenv("SKELDA_DATA_DIR", (game.parent_path() / "data").c_str(), 1);
        ::setenv("SKELDA_NO_RENDER", "1", 1);
        ::setenv("SKELDA_GE_BACKEND", "null", 1);
        ::setenv("CORVANE_MAX_DISPATCHES", "1", 1);
        ::execl(SKELDA_NATIVE, SKELDA_NATIVE, game.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    Clock::time_point stopped{};
    bool seen = false;
    char buffer[4096];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, size_t(got));
        if (!seen && text.find("Runtime stopped") != std::string::npos) {
            stopped = Clock::now();
            seen = true;
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    const Clock::time_point ended = Clock::now();
    if (!seen)
        return -1;
    return std::chrono::duration<double, std::milli>(ended - stopped).count();
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_exit",
         "Milliseconds from a run's stop to the end of SkeldaNative's process, over ten runs of the audio demo."});
    const fs::path root = fs::temp_directory_path() / ("bench-exit-" + std::to_string(::getpid()));
    const fs::path game = root / "game";
    fs::create_directories(game / "ms0");
    fs::create_directories(root / "data");
    fs::copy_file(EXIT_DEMO_ELF, game / "EBOOT.ELF");
    fs::copy_file(EXIT_DEMO_ISO, game / "disc.iso");
    std::vector<double> ms;
    for (int run = 0; run < 10; ++run) {
        const double took = stop_to_exit(game);
        if (took < 0) {
            std::fprintf(stderr, "bench_exit: the run did not stop as it should\n");
            fs::remove_all(root);
            return 1;
        }
        ms.push_back(took);
    }
    fs::remove_all(root);
    std::sort(ms.begin(), ms.end());
    std::printf("bench_exit: stop to exit over %zu runs: min %.1f ms, median %.1f ms, max %.1f ms (goal: within 5 ms)\n",
                ms.size(), ms.front(), ms[ms.size() / 2], ms.back());
    return 0;
}
