// Prints the peak resident memory of `SkeldaNative --replay` (and of the Metal build) over
// two recordings made here by the record backend around the null backend:
//  - 60 frames of 1,000 sprites into one frame buffer (60,000 draws): the Metal backend
//    within 32 MiB of the null backend's peak;
//  - 15 frames of 100 sprites, each into a frame buffer of its own (1,500 targets): the
//    Metal and the Vulkan backend each within 512 MiB.
// The Vulkan replays need an X server (run under xvfb-run); without one they are left out.

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "game/replay/record_backend.h"
#include "kit/gpu/backend_registry.h"
#include "kit/gpu/null_backend.h"
#include "runtime/guest_memory.h"

namespace {

namespace fs = std::filesystem;

halvard::gpu::DrawCall sprite(int i, uint32_t target) {
    halvard::gpu::DrawCall d;
    d.primitive = 6;
    d.through = 1;
    d.vertex_has_color = 1;
    d.vertices.resize(2);
    d.vertices[0].x = static_cast<float>(i % 400);
    d.vertices[0].y = static_cast<float>(i % 200);
    d.vertices[1].x = d.vertices[0].x + 32;
    d.vertices[1].y = d.vertices[0].y + 32;
    d.target_address = target;
    d.target_format = 3;
    return d;
}

// Records `frames` frames of `draws` sprites; `distinct` gives every draw a frame buffer
// of its own, 2 KiB apart in VRAM.
void record(const std::string& path, int frames, int draws, bool distinct) {
    setenv("SKELDA_GE_RECORD_INNER", "null", 1);
    setenv("SKELDA_GE_RECORD", path.c_str(), 1);
    setenv("SKELDA_GE_RECORD_FRAMES", std::to_string(frames).c_str(), 1);
    corvane::GuestMemory memory(0x2000000);
    std::ostringstream quiet;
    std::streambuf* saved = std::cout.rdbuf(quiet.rdbuf());
    auto backend = halvard::gpu::make_backend("record");
    std::string error;
    backend->initialize({}, error);
    backend->begin_frame();
    int n = 0;
    for (int f = 0; f < frames; ++f) {
        backend->begin_display_list();
        for (int i = 0; i < draws; ++i, ++n)
            backend->submit(sprite(n, distinct ? 0x04000000u + 0x800u * static_cast<uint32_t>(n) : 0x04000000u),
                            memory);
        backend->present_image(0x04000000);
        backend->begin_frame();
    }
    backend->shutdown();
    std::cout.rdbuf(saved);
}

struct Peak {
    long kib = -1;  // -1: the replay did not end well
    int code = 0;
};

// Runs `program --replay path --backend name` with its output in `log`; its peak RSS.
Peak replay(const char* program, const std::string& path, const char* backend, const fs::path& data,
            const fs::path& log) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        setenv("SKELDA_DATA_DIR", data.c_str(), 1);
        setenv("SDL_AUDIO_DRIVER", "dummy", 1);
        execl(program, program, "--replay", path.c_str(), "--backend", backend, "--quiet", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    Peak peak;
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return peak;
    peak.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (peak.code == 0) peak.kib = usage.ru_maxrss;
    return peak;
}

void row(const char* what, const Peak& peak, const Peak& base, double goal_mib, const fs::path& log) {
    if (peak.kib < 0) {
        std::printf("%-34s did not replay (exit %d; see %s)\n", what, peak.code, log.c_str());
        return;
    }
    const double mib = peak.kib / 1024.0, over = (peak.kib - base.kib) / 1024.0;
    std::printf("%-34s peak %7.1f MiB, %+7.1f MiB beside the null backend's %6.1f", what, mib, over,
                base.kib / 1024.0);
    if (goal_mib > 0) std::printf(" (goal within %.0f MiB of it)\n", goal_mib);
    else std::printf(" (goal at most 512 MiB in all)\n");
}

}  // namespace

// A folder given as the argument keeps the recordings and the last replay's log.
int main(int argc, char** argv) {
    halvard::gpu::register_null_backend();
    skelda::gerec::register_record_backend();
    const bool keep = argc > 1;
    const fs::path folder =
        keep ? fs::path(argv[1]) : fs::temp_directory_path() / ("bench_replay_memory_" + std::to_string(::getpid()));
    fs::create_directories(folder / "data");
    const std::string many = (folder / "many_draws.gerec").string();
    const std::string targets = (folder / "many_targets.gerec").string();
    record(many, 60, 1000, false);
    record(targets, 15, 100, true);
    std::printf("recordings: %.1f MB of 60,000 draws, %.1f MB of 1,500 frame buffers\n",
                static_cast<double>(fs::file_size(many)) / 1e6, static_cast<double>(fs::file_size(targets)) / 1e6);

    const fs::path data = folder / "data", log = folder / "replay.log";
    const Peak metal_null = replay(SKELDA_NATIVE_METAL, many, "null", data, log);
    row("60,000 draws, Metal build, null", metal_null, metal_null, 32, log);
    row("60,000 draws, Metal build, metal", replay(SKELDA_NATIVE_METAL, many, "metal", data, log), metal_null, 32, log);
    const Peak targets_null = replay(SKELDA_NATIVE_METAL, targets, "null", data, log);
    row("1,500 targets, Metal build, metal", replay(SKELDA_NATIVE_METAL, targets, "metal", data, log), targets_null, 0,
        log);
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        std::printf("the Vulkan replays need an X server (DISPLAY is not set): left out\n");
    } else {
        const Peak null = replay(SKELDA_NATIVE, targets, "null", data, log);
        row("1,500 targets, vulkan", replay(SKELDA_NATIVE, targets, "vulkan", data, log), null, 0, log);
    }
    std::error_code ignored;
    if (!keep) fs::remove_all(folder, ignored);
    return 0;
}
