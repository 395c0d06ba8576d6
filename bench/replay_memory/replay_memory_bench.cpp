// Prints the peak resident memory of `SkeldaNative --replay` (and of the Metal build) over
// two recordings made here by the record backend around the null backend:
//  - 60 frames of 1,000 sprites into one frame buffer (60,000 draws): the Metal backend
//    within 32 MiB of the null backend's peak;
//  - 15 frames of 100 sprites, each into a frame buffer of its own (1,500 targets): the
//    Metal and the Vulkan backend each within 512 MiB;
//  - one frame of 3,000 and one of 15,000 sprites, each into a frame buffer of its own: the
//    Metal backend's peak within twice the Vulkan backend's (its cap of 32 targets bounds what
//    one frame holds, not only how many targets there are);
//  - 15 frames of 100 lit triangles into one frame buffer, each moved by its own world matrix
//    (1,500 new uniform blocks): the Vulkan backend within 16 MiB of its peak for the first
//    frame alone (a driver that compiled the programs again for every new block grew by half
//    a megabyte a draw).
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

#include "bench/support/command_line.h"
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

// A lit triangle in the middle of the screen, moved right by a tenth of a step per `i`.
halvard::gpu::DrawCall lit_triangle(int i) {
    halvard::gpu::DrawCall d;
    d.primitive = 3;
    d.vertices.resize(3);
    d.vertices[1].x = 0.1f;
    d.vertices[2].y = 0.1f;
    for (auto& v : d.vertices) {
        v.w = 1.0f;
        v.nz = 1.0f;
    }
    for (int k = 0; k < 4; ++k) d.world[k * 5] = d.view[k * 5] = d.projection[k * 5] = 1.0f;
    d.world[12] = static_cast<float>(i % 10) * 0.01f;
    d.viewport.scale_x = 240;
    d.viewport.scale_y = -136;
    d.viewport.scale_z = 1;
    d.viewport.center_x = 2048;
    d.viewport.center_y = 2048;
    d.viewport.offset_x = 2048 - 240;
    d.viewport.offset_y = 2048 - 136;
    d.lighting_enabled = 1;
    d.lighting.ambient_color = 0x202020;
    d.lighting.lights[0].enabled = 1;
    d.lighting.lights[0].position[2] = 1.0f;
    d.lighting.lights[0].diffuse = 0xFFFFFF;
    d.target_address = 0x04000000;
    d.target_format = 3;
    return d;
}

enum class Kind { one_target, distinct_targets, lit };

// Records `frames` frames of `draws` draws; distinct targets are 2 KiB apart in VRAM.
void record(const std::string& path, int frames, int draws, Kind kind) {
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
        for (int i = 0; i < draws; ++i, ++n) {
            if (kind == Kind::lit)
                backend->submit(lit_triangle(n), memory);
            else
                backend->submit(sprite(n, kind == Kind::distinct_targets
                                              ? 0x04000000u + 0x800u * static_cast<uint32_t>(n)
                                              : 0x04000000u),
                                memory);
        }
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
            const fs::path& log, const char* frames = "1-") {
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        setenv("SKELDA_DATA_DIR", data.c_str(), 1);
        setenv("SDL_AUDIO_DRIVER", "dummy", 1);
        if (std::string(frames) == "1-")
            execl(program, program, "--replay", path.c_str(), "--backend", backend, "--quiet", static_cast<char*>(nullptr));
        else
            execl(program, program, "--replay", path.c_str(), "--backend", backend, "--quiet", "--frames", frames,
                  static_cast<char*>(nullptr));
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

void row(const char* what, const Peak& peak, const Peak& base, double goal_mib, const fs::path& log,
         const char* base_name = "the null backend's") {
    if (peak.kib < 0) {
        std::printf("%-34s did not replay (exit %d; see %s)\n", what, peak.code, log.c_str());
        return;
    }
    const double mib = peak.kib / 1024.0, over = (peak.kib - base.kib) / 1024.0;
    std::printf("%-34s peak %7.1f MiB, %+7.1f MiB beside %s %6.1f", what, mib, over, base_name,
                base.kib / 1024.0);
    if (goal_mib > 0) std::printf(" (goal within %.0f MiB of it)\n", goal_mib);
    else std::printf(" (goal at most 512 MiB in all)\n");
}

// A peak beside another backend's, with the goal of at most `times` it.
void ratio_row(const char* what, const Peak& peak, const Peak& base, double times, const fs::path& log,
               const char* base_name) {
    if (peak.kib < 0 || base.kib < 0) {
        std::printf("%-34s did not replay (exit %d and %d; see %s)\n", what, peak.code, base.code, log.c_str());
        return;
    }
    std::printf("%-34s peak %7.1f MiB, %5.2fx %s %7.1f (goal at most %.0fx)\n", what, peak.kib / 1024.0,
                static_cast<double>(peak.kib) / static_cast<double>(base.kib), base_name, base.kib / 1024.0, times);
}

}  // namespace

// A folder given as the argument keeps the recordings and the last replay's log.
int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_replay_memory [folder to keep the recordings in]",
         "Peak resident memory of SkeldaNative --replay into the Metal, Vulkan and null backends.", 1});
    halvard::gpu::register_null_backend();
    skelda::gerec::register_record_backend();
    const bool keep = argc > 1;
    const fs::path folder =
        keep ? fs::path(argv[1]) : fs::temp_directory_path() / ("bench_replay_memory_" + std::to_string(::getpid()));
    fs::create_directories(folder / "data");
    const std::string many = (folder / "many_draws.gerec").string();
    const std::string targets = (folder / "many_targets.gerec").string();
    const std::string lit = (folder / "lit_draws.gerec").string();
    record(many, 60, 1000, Kind::one_target);
    record(targets, 15, 100, Kind::distinct_targets);
    record(lit, 15, 100, Kind::lit);
    const std::string frame_3000 = (folder / "frame_of_3000_targets.gerec").string();
    const std::string frame_15000 = (folder / "frame_of_15000_targets.gerec").string();
    record(frame_3000, 1, 3000, Kind::distinct_targets);
    record(frame_15000, 1, 15000, Kind::distinct_targets);
    std::printf("recordings: %.1f MB of 60,000 draws, %.1f MB of 1,500 frame buffers, %.1f MB of 1,500 lit draws\n",
                static_cast<double>(fs::file_size(many)) / 1e6, static_cast<double>(fs::file_size(targets)) / 1e6,
                static_cast<double>(fs::file_size(lit)) / 1e6);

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
        const Peak first = replay(SKELDA_NATIVE, lit, "vulkan", data, log, "1");
        row("1,500 lit draws, vulkan", replay(SKELDA_NATIVE, lit, "vulkan", data, log), first, 16, log,
            "its first frame's");
        for (const auto& [name, path] : {std::pair{"1 frame of 3,000 targets, metal", frame_3000},
                                         std::pair{"1 frame of 15,000 targets, metal", frame_15000}}) {
            const Peak vulkan = replay(SKELDA_NATIVE, path, "vulkan", data, log);
            ratio_row(name, replay(SKELDA_NATIVE_METAL, path, "metal", data, log), vulkan, 2, log, "vulkan's");
        }
    }
    std::error_code ignored;
    if (!keep) fs::remove_all(folder, ignored);
    return 0;
}
