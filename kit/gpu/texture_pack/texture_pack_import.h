#pragma once
// Importing a checked pack in two stages, so the pack in use is never half replaced: a copy on a
// thread of its own into textures/.incomplete-<stamp>, then an install that swaps the staged
// folder with the installed pack in one rename and keeps the replaced pack in
// textures/.backup/<stamp>/<disc id>.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "kit/gpu/texture_pack/texture_pack_check.h"

namespace halvard::gpu {

struct TexturePackCopyProgress {
    uint64_t bytes_done = 0;
    uint64_t bytes_total = 0;
    uint64_t files_done = 0;
    uint64_t files_total = 0;
    std::string current;
};

class TexturePackCopy {
public:
    enum class State : uint32_t { idle = 0, copying = 1, copied = 2, failed = 3, cancelled = 4 };
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using Launcher = std::function<std::thread(std::function<void()>)>;

    TexturePackCopy() = default;
    ~TexturePackCopy();
    TexturePackCopy(const TexturePackCopy&) = delete;
    TexturePackCopy& operator=(const TexturePackCopy&) = delete;

    // Waits for an earlier copy, removes unfinished copies in the root, chooses the staging name
    // and starts the copy thread. When the thread cannot be started, state ends failed with the
    // reason in error(); nothing is created and nothing thrown.
    void start(const TexturePackCheck& check, const std::filesystem::path& textures_root);
    TexturePackCopyProgress progress() const;
    std::string error() const;
    void join();

    std::thread thread;
    std::atomic<State> state{State::idle};
    std::atomic<bool> cancel{false};
    // Written by start, and by the copy thread only before it reports a finished state (when a
    // name was taken between start and the copy): read it once the copy has ended.
    std::filesystem::path staging;

    // Where the stamps' time comes from and how the thread is started; tests replace them.
    Clock clock = [] { return std::chrono::system_clock::now(); };
    Launcher launch = [](std::function<void()> body) { return std::thread(std::move(body)); };

private:
    mutable std::mutex mutex;
    TexturePackCopyProgress progress_data;
    std::string error_text;

    void run(std::filesystem::path pack);
};

// "%Y-%m-%d_%H-%M-%S" of the local time, whole seconds.
std::string local_time_stamp(std::chrono::system_clock::time_point when);
// The first of folder/name, folder/name-2, … whose own status says nothing is there.
std::filesystem::path unique_child_path(const std::filesystem::path& folder, const std::string& name);
// textures_root/.backup/<stamp> (or -2, …); creates nothing.
std::filesystem::path texture_pack_backup_directory(const std::filesystem::path& textures_root,
                                                    std::chrono::system_clock::time_point when);
// Puts the staged pack at textures_root/disc_id, moving what is there to backup/disc_id
// (named in replaced). False with error set; the staged folder is then left for discarding.
bool install_staged_texture_pack(const std::filesystem::path& staged, const std::filesystem::path& textures_root,
                                 const std::string& disc_id, const std::filesystem::path& backup,
                                 std::filesystem::path& replaced, std::string& error);
// Removes the folder with everything in it, only when its name begins with ".incomplete-" and
// it is a real folder; links are never followed, neither it nor any inside it.
void discard_staged_texture_pack(const std::filesystem::path& staged);

}  // namespace halvard::gpu
