// Prints: frames a second of a 100-draw frame replayed into the null backend, the
// recorder's time a draw beyond the null backend when nothing the draws read changed,
// and the content hash's throughput.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/command_line.h"
#include "game/replay/gerec_format.h"
#include "game/replay/record_backend.h"
#include "game/replay/replay_target.h"
#include "game/replay/replay_tool.h"
#include "kit/gpu/backend_registry.h"
#include "kit/gpu/null_backend.h"
#include "runtime/guest_memory.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The textures cycle through eight addresses 4 KiB apart. Each is 32 x 32 texels of 4 bytes, 4096
// bytes, so neighbours touch but don't overlap.
halvard::gpu::DrawCall textured_draw(int i) {
    halvard::gpu::DrawCall d;
    d.primitive = 3;
    for (int v = 0; v < 12; ++v) {
        halvard::gpu::Vertex vertex;
        vertex.x = static_cast<float>(i + v);
        d.vertices.push_back(vertex);
    }
    d.target_address = 0x04000000;
    d.texture.enabled = 1;
    d.texture.address = 0x08100000 + 0x1000 * static_cast<uint32_t>(i % 8);
    d.texture.width = d.texture.height = d.texture.buffer_width = 32;
    d.texture.format = 3;
    return d;
}

// Runs `frames` frames of `draws` draws through `backend`; returns seconds in submit.
double drive(halvard::gpu::GeBackend& backend, corvane::GuestMemory& memory, int frames, int draws) {
    // The draws are built once before any timing, so constructing them and their vertex vectors
    // costs the measurement nothing.
    std::vector<halvard::gpu::DrawCall> list;
    for (int i = 0; i < draws; ++i) list.push_back(textured_draw(i));
    double in_submit = 0;
    // One frame is opened here and another after each present, so every display list starts inside
    // an open frame. The last frame opened is never presented.
    backend.begin_frame();
    for (int f = 0; f < frames; ++f) {
        backend.begin_display_list();
        // The clock covers only the submit loop; opening the list and presenting stay outside it.
        const Clock::time_point start = Clock::now();
        for (const auto& d : list) backend.submit(d, memory);
        in_submit += seconds_since(start);
        backend.present_image(0x04000000);
        backend.begin_frame();
    }
    return in_submit;
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_gerec",
         "Frames a second of a replayed recording, the recorder's cost a draw and the content hash's rate."});
    // Both backends must be registered before make_backend looks them up by name below.
    halvard::gpu::register_null_backend();
    skelda::gerec::register_record_backend();
    corvane::GuestMemory memory(0x2000000);
    // The process id keeps benchmarks running at the same time out of each other's recordings.
    const fs::path folder = fs::temp_directory_path() / ("bench_gerec_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string path = (folder / "bench.gerec").string();
    // The settings go into the environment before the record backend is created. With the null
    // backend inside the recorder, subtracting the bare null time leaves the recorder's own cost.
    setenv("SKELDA_GE_RECORD_INNER", "null", 1);
    setenv("SKELDA_GE_RECORD", path.c_str(), 1);
    constexpr int kFrames = 200, kDraws = 100;
    setenv("SKELDA_GE_RECORD_FRAMES", std::to_string(kFrames).c_str(), 1);

    // The recorder against the bare null backend, the same draws and unchanged memory.
    std::ostringstream quiet;
    // Text the backends write to std::cout is caught here, while the printf figures don't pass
    // through this buffer. The saved buffer has to be put back before main returns, since quiet is
    // destroyed then and std::cout would be left pointing at it.
    std::streambuf* saved = std::cout.rdbuf(quiet.rdbuf());
    double plain = 0, recorded = 0;
    {
        auto null = halvard::gpu::make_backend("null");
        std::string error;
        null->initialize({}, error);
        plain = drive(*null, memory, kFrames, kDraws);
        null->shutdown();
        auto record = halvard::gpu::make_backend("record");
        record->initialize({}, error);
        recorded = drive(*record, memory, kFrames, kDraws);
        // The recorder is shut down and destroyed before its file is read back below.
        record->shutdown();
    }
    std::cout.rdbuf(saved);
    const double draws = double(kFrames) * kDraws;
    // Both times are totals over 200 x 100 = 20,000 draws, so a difference of 0.02 s prints as 1
    // us a draw.
    std::printf("recording: %.2f us a draw beyond the null backend (%.2f against %.2f us; goal at most 5)\n",
                (recorded - plain) / draws * 1e6, recorded / draws * 1e6, plain / draws * 1e6);

    // Replay of the recording's frames into one null target.
    skelda::replay::Recording recording;
    skelda::replay::read_recording(path, recording);
    skelda::replay::Targets targets;
    targets.push_back(std::make_unique<skelda::replay::ReplayTarget>("null"));
    saved = std::cout.rdbuf(quiet.rdbuf());
    std::string error;
    if (!skelda::replay::start_target(*targets[0], "null", 1, error)) {
        std::cout.rdbuf(saved);
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // The first frame carries VRAM and the textures; the later ones are the steady state.
    double steady = 0;
    for (size_t f = 0; f < recording.frames.size(); ++f) {
        const auto& frame = recording.frames[f];
        const Clock::time_point start = Clock::now();
        // A frame owns the records from first_record up to but not including end_record, and they
        // are applied in recorded order.
        for (uint64_t r = frame.first_record; r < frame.end_record; ++r)
            skelda::replay::apply_record(r, recording.records[r], targets);
        skelda::replay::present_target(*targets[0], frame.frame_buffer, "");
        // The time includes presenting as well as applying the records. Frame 0 is still replayed,
        // because later frames rely on what it loaded, but it isn't counted.
        if (f != 0) steady += seconds_since(start);
    }
    // The targets are destroyed while std::cout is still redirected, so anything they print on the
    // way out is caught too.
    targets.clear();
    std::cout.rdbuf(saved);
    // One is taken off the frame count to match the untimed first frame: 200 recorded frames give
    // 199 timed ones.
    std::printf("replay: %.0f frames a second of %d draws into the null backend (goal at least 1000)\n",
                double(recording.frames.size() - 1) / steady, kDraws);

    std::vector<uint8_t> bytes(64 << 20, 0x5A);
    uint64_t sink = 0;
    const Clock::time_point start = Clock::now();
    constexpr int kRounds = 8;
    for (int i = 0; i < kRounds; ++i) sink ^= skelda::gerec::content_hash(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // Eight passes over 64 MiB hash 536,870,912 bytes, so 0.1 s would print as 5.4 GB/s. The unit
    // is 10^9 bytes, not GiB.
    const double rate = double(bytes.size()) * kRounds / seconds_since(start) / 1e9;
    std::printf("content hash: %.1f GB/s (goal at least 5; %llx)\n", rate, static_cast<unsigned long long>(sink & 0xF));
    // The folder can go only now, after the recording in it has been written and read.
    fs::remove_all(folder);
    return 0;
}
