// Windowed frames: SkeldaNative plays the demo for 600 frames in a Vulkan window (a fresh data
// folder, dummy audio), printing every frame's flip-to-flip time; at the same time a thread of
// this program runs a bare sleep_until loop at the game's 60 Hz schedule. Prints p50, p99 and the
// largest interval of both, the first second of each left out. Goal: the demo's p99 within 1 ms
// of the bare loop's. Beside them, from the frames' stall lines, the time the driver's present
// took and the demo's intervals at the start of each present (a flip's interval less its present
// plus the one before): where the driver's present does its own rendering and copying (lavapipe
// does, in every present mode), these show how much of the spread is the program's schedule and
// how much the present's. Needs a window: run it under xvfb-run with lavapipe where there is no
// display.

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/command_line.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFrames = 600;
constexpr size_t kSkipped = 60;  // the first second: start-up and the pipeline cache
constexpr auto kPeriod = std::chrono::microseconds(16683);

// p50, p99 and the largest of the intervals (or times) after the first second, in ms.
void print(const char* what, std::vector<double> ms, const char* counted = "intervals") {
    if (ms.size() <= kSkipped) {
        std::printf("  %-26s too few intervals (%zu)\n", what, ms.size());
        return;
    }
    ms.erase(ms.begin(), ms.begin() + kSkipped);
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[size_t(q * double(ms.size() - 1))]; };
    std::printf("  %-26s %4zu %s: p50 %.2f ms, p99 %.2f ms, largest %.2f ms\n", what, ms.size(), counted, at(0.5),
                at(0.99), ms.back());
}

double p99_after_skip(std::vector<double> ms) {
    if (ms.size() <= kSkipped) return 0;
    ms.erase(ms.begin(), ms.begin() + kSkipped);
    std::sort(ms.begin(), ms.end());
    return ms[size_t(0.99 * double(ms.size() - 1))];
}

// A copy of the demo's game folder that draws kFrames frames.
fs::path demo_copy(const fs::path& root) {
    const fs::path game = root / "game";
    fs::copy(DEMO_GAME_FOLDER, game, fs::copy_options::recursive);
    fs::create_directories(game / "ms0");
    std::ofstream(game / "ms0" / "demo_frames.txt") << kFrames;
    return game;
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_windowed_frames",
         "Flip-to-flip times of the demo in a Vulkan window beside a bare 60 Hz sleep loop. Needs a window."});
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "bench_windowed_frames: no display; run it under xvfb-run\n");
        return 1;
    }
    const fs::path root = fs::temp_directory_path() / "bench-windowed-frames";
    std::error_code ignored;
    fs::remove_all(root, ignored);
    fs::create_directories(root / "data");
    const fs::path game = demo_copy(root);

    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("pipe");
        return 1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        if (const int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        setenv("SKELDA_DATA_DIR", (root / "data").c_str(), 1);
        setenv("SKELDA_TRACE_STALLS", "1", 1);
        setenv("SKELDA_TRACE_STALLS_MS", "0.001", 1);  // every frame
        setenv("SDL_AUDIO_DRIVER", "dummy", 1);
        execl(SKELDA_NATIVE, SKELDA_NATIVE, game.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);

    std::atomic<bool> running{true};
    std::vector<double> bare;
    std::thread sleeper([&] {
        auto due = Clock::now();
        auto last = due;
        while (running.load(std::memory_order_relaxed)) {
            due += kPeriod;
            std::this_thread::sleep_until(due);
            const auto now = Clock::now();
            bare.push_back(std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
        }
    });

    std::vector<double> frames;
    std::vector<double> presents;  // per frame, the driver's present (0 for a frame without one)
    std::vector<bool> unpaced;     // per frame, whether the kernel's pacing slept not at all before it
    std::string pending;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
        pending.append(buffer, size_t(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            unsigned long long frame = 0;
            double ms = 0;
            if (std::sscanf(line.c_str(), "[slow-frame] %llu %lf ms", &frame, &ms) == 2 && frame > 0) {
                frames.push_back(ms);
                double present = 0;
                if (const size_t at = line.find(" present "); at != std::string::npos)
                    std::sscanf(line.c_str() + at, " present %lf", &present);
                presents.push_back(present);
                unpaced.push_back(line.find(" pacing ") == std::string::npos);
            }
        }
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    running = false;
    sleeper.join();
    fs::remove_all(root, ignored);
    // The demo ends by exiting the game, which is not a zero exit status; a run without its frames failed.
    if (!WIFEXITED(status) || frames.size() <= kSkipped) {
        std::fprintf(stderr, "bench_windowed_frames: SkeldaNative ended with status %d after %zu frames\n", status,
                     frames.size());
        return 1;
    }

    std::printf("bench_windowed_frames: the demo in a Vulkan window for %d frames, beside a bare 60 Hz sleep loop\n",
                kFrames);
    std::vector<double> at_present_start{0};
    for (size_t i = 1; i < frames.size(); ++i) at_present_start.push_back(frames[i] - presents[i] + presents[i - 1]);
    print("demo flip to flip", frames);
    print("bare sleep_until loop", bare);
    print("demo at presents' start", at_present_start);
    print("the driver's present", presents, "presents");
    const size_t late = size_t(std::count(unpaced.begin() + std::min(kSkipped, unpaced.size()), unpaced.end(), true));
    std::printf("  %zu of %zu frames had no pacing sleep (their schedule was past or under 1 ms ahead)\n",
                late, unpaced.size() - std::min(kSkipped, unpaced.size()));
    std::printf("  demo p99 %.2f ms beyond the bare loop's (goal: within 1 ms); at the presents' start %.2f ms\n",
                p99_after_skip(frames) - p99_after_skip(bare), p99_after_skip(at_present_start) - p99_after_skip(bare));
    return 0;
}
