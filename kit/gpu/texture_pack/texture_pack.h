#pragma once
// A texture pack at run time: the folder's content (textures.ini and hash-named PNG images),
// the lookup the renderer does draw by draw, and the loader threads that decode the images in
// the background within a budget of decoded bytes waiting for upload.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kit/gpu/texture_pack/texture_pack_key.h"

namespace corvane {
class GuestMemory;
}

namespace halvard::gpu {

enum class ReplacementFilter : uint8_t { automatic = 0, nearest = 1, linear = 2 };

struct ReplacementResident;

// One image of a pack, shared by the pack's loaders and the GPU side; always made shared.
struct Replacement : std::enable_shared_from_this<Replacement> {
    enum class State : uint8_t { idle = 0, queued = 1, decoded = 2, consumed = 3, failed = 4 };

    std::string path;  // folder / file
    std::string file;  // the image name as the pack gives it, "/" separators
    ReplacementFilter filter = ReplacementFilter::automatic;
    uint32_t texture_width = 0, texture_height = 0;
    uint32_t covered_width = 0, covered_height = 0;
    std::atomic<State> state{State::idle};  // loads acquire, stores release
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;  // RGBA8, width × height × 4; empty unless decoded
    ReplacementResident* resident = nullptr;  // the GPU side's record, main thread
    uint64_t last_asked = 0;  // frame of the GPU side's last descriptor call, main thread

    State load_state() const { return state.load(std::memory_order_acquire); }
    void store_state(State value) { state.store(value, std::memory_order_release); }
};

struct TexturePackInfo {
    TexturePackOptions options;
    uint64_t key_count = 0;
    std::vector<std::string> images;  // distinct non-empty names, sorted bytewise
    std::vector<std::string> games;
};

// Loader threads for a machine with this many hardware threads (0: unknown).
unsigned texture_pack_loader_count(unsigned hardware_threads);

class TexturePack {
public:
    static constexpr uint64_t kPendingLimit = 0x10000000;  // 256 MiB of decoded pixels
    static constexpr uint64_t kMaxImageFile = 256ull << 20;
    static constexpr uint64_t kMaxIniFile = 64ull << 20;

    // Content (textures.ini and file names).
    std::filesystem::path folder;
    TexturePackOptions options;
    std::vector<std::string> games;
    std::unordered_map<TexturePackKey, std::string, TexturePackKeyHash> files;
    std::unordered_map<TexturePackKey, ReplacementFilter, TexturePackKeyHash> filtering;

    // Loading.
    std::unordered_map<std::string, std::shared_ptr<Replacement>> replacements;
    std::map<std::string, std::string> index;
    bool indexed = false;
    std::mutex index_mutex;
    std::mutex queue_mutex;
    std::condition_variable work_ready;
    std::condition_variable room_freed;
    std::deque<Replacement*> queue;
    std::vector<std::thread> loaders;
    bool stopping = false;
    uint64_t pending_bytes = 0;
    // Lives exactly as long as the pack, so holders of its records can tell it is gone.
    std::shared_ptr<const int> life = std::make_shared<const int>(0);

    TexturePack() = default;
    TexturePack(const TexturePack&) = delete;
    TexturePack& operator=(const TexturePack&) = delete;
    ~TexturePack();

    // Reads the folder without starting loaders; null with error set on failure.
    static std::unique_ptr<TexturePack> parse(const std::filesystem::path& folder, const std::string& game_id,
                                              std::string& error);
    // parse, then starts the loaders (count from hardware_threads).
    static std::unique_ptr<TexturePack> open(const std::filesystem::path& folder, const std::string& game_id,
                                             std::string& error,
                                             unsigned hardware_threads = std::thread::hardware_concurrency());
    static bool inspect(const std::filesystem::path& folder, const std::string& game_id, TexturePackInfo& info,
                        std::string& error);

    bool load_ini(const std::filesystem::path& file, bool nested, std::string& error);
    void scan_hash_named_files();

    // Main thread.
    std::shared_ptr<Replacement> find(const corvane::GuestMemory& memory, const TextureState& texture,
                                      uint16_t used_height);
    void request(Replacement& replacement);
    void consumed(Replacement& replacement);
    // Main thread: frees the pixels of a decoded record nobody uploaded, gives their bytes back
    // and makes it idle so a later draw asks again.
    void hand_back(Replacement& replacement);

    // Loader threads.
    std::string resolve(const std::string& file);  // caller holds index_mutex
    void loader_main();
    void decode(Replacement& replacement);

private:
    std::filesystem::path canonical_folder_;  // what every path read must stay inside
    void release_pixels(Replacement& replacement, Replacement::State next);
};

// The keys of a textures.ini's [games] lines, in file order; empty when it cannot be read.
std::vector<std::string> texture_pack_games(const std::filesystem::path& ini_file);

}  // namespace halvard::gpu
