#pragma once
// Dumps the game's textures, as the renderer decodes them, into a folder laid out as a texture
// pack: one textures.ini written once and one PNG per texture key, never overwritten. The main
// thread only computes the key and copies the pixels; a writer thread encodes and writes.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/gpu/texture_pack/flat_set.h"
#include "kit/gpu/texture_pack/texture_pack_key.h"

namespace corvane {
class GuestMemory;
}

namespace halvard::gpu {

// Exactly what a fresh dump folder's textures.ini holds (66 bytes).
inline constexpr char kDumpTexturesIni[] =
    "[options]\nversion = 1\nhash = xxh64\nignoreAddress = true\n\n[hashes]\n";

// Leaves new elements unwritten: a picture's buffer is filled by the copy alone, never zeroed first.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) {}
    template <typename U>
    void construct(U* at) {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

using DumpPixels = std::vector<uint32_t, UninitializedAllocator<uint32_t>>;

// Pictures of at most kDumpSlotTexels texels (every texture up to 512 × 512) are copied into a
// few fixed slots of memory mapped in large pages; more at once go to ordinary buffers.
inline constexpr size_t kDumpSlotTexels = size_t{512} * 512;

struct DumpJob {
    TexturePackKey key;  // names the PNG; the writer makes the path
    uint32_t width = 0;
    uint32_t height = 0;
    int slot = -1;     // the slot holding the pixels, or -1 when own does
    DumpPixels own;    // width × height, rows top to bottom, bytes R, G, B, A
};

// A few picture buffers in memory backed by large (2 MiB) pages where the system has them. The
// main thread streams each picture into memory the caches do not hold, and with 4 KiB pages each
// of the 64 pages a 256 × 256 picture crosses also costs an address translation walked from
// memory: about a third of the copy.
class DumpSlots {
public:
    static constexpr int kCount = 4;
    DumpSlots();
    ~DumpSlots();
    DumpSlots(const DumpSlots&) = delete;
    DumpSlots& operator=(const DumpSlots&) = delete;
    bool usable() const { return base != nullptr; }  // false when the memory could not be had
    uint32_t* at(int slot) const { return base + size_t(slot) * kDumpSlotTexels; }

private:
    uint32_t* base = nullptr;
    void* mapping = nullptr;
    size_t mapped = 0;
};

struct KeyInputsDigest {
    uint64_t low = 0;
    uint64_t high = 0;
    bool operator==(const KeyInputsDigest&) const = default;
};

struct KeyInputsDigestHash {
    size_t operator()(const KeyInputsDigest& digest) const { return static_cast<size_t>(digest.low); }
};

class TextureDumper {
public:
    // Pictures waiting beyond this many refuse new textures (each stays seen for the run).
    static constexpr size_t kQueueLimit = 257;

    // Makes the folder (a failure is ignored), writes textures.ini when it has none, starts the
    // writer. Throws std::system_error when the thread cannot be started.
    // before_job, when given, runs on the writer before it takes each job (tests hold it there).
    explicit TextureDumper(std::filesystem::path folder, std::function<void()> before_job = {});
    ~TextureDumper();  // writes every queued picture, then joins the writer
    TextureDumper(const TextureDumper&) = delete;
    TextureDumper& operator=(const TextureDumper&) = delete;

    // Main thread. pixels: the texture as RGBA, rows of texture.width texels, at least
    // texture.height rows. Whether the texture has a key; it is queued at most once per run.
    bool dump(const corvane::GuestMemory& memory, const TextureState& texture, uint16_t used_height,
              const TexturePackOptions& options, const uint32_t* pixels);

    const std::filesystem::path& dump_folder() const { return folder; }

private:
    std::filesystem::path folder;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<DumpJob> jobs;
    // The keys already queued, or refused because the queue was full, in this run (a key and its
    // text name each other, and the key needs no allocation).
    FlatSet<TexturePackKey, TexturePackKeyHash> seen;
    bool stopping = false;
    // The writer waits with a short timeout while textures keep coming and only then blocks for
    // good; dump signals wake only in that last case, as waking a sleeping thread costs the
    // caller far more than the rest of a dump (guarded by mutex).
    bool writer_asleep = false;
    // Jobs dump has admitted but not yet queued (their pixels are copied outside the mutex).
    size_t filling = 0;
    bool told_existing = false;  // the writer thread's own: an existing name was reported
    std::thread writer;
    std::function<void()> before_job;
    DumpSlots slots;
    std::vector<int> free_slots;  // guarded by mutex
    // Ordinary picture buffers the writer is done with, kept for the next dumps so the main
    // thread copies into memory already mapped (a few at most; guarded by mutex).
    std::vector<DumpPixels> spare;
    static constexpr size_t kSpareLimit = 4;
    // Main thread only: digests of the key inputs of every texture dump has keyed, so one met
    // again is recognised without the key's slower hash.
    FlatSet<KeyInputsDigest, KeyInputsDigestHash> known_inputs;

    void writer_main();
};

// The options a dump uses when no pack is open: the defaults with ignore_address, which is what
// the dump's textures.ini says.
TexturePackOptions texture_dump_options();

// The renderer's call at start-up: a dumper for the folder SKELDA_TEXTURE_DUMP names (printing
// "[texpack] writing new textures to <folder>"), or none when it is unset or empty.
std::unique_ptr<TextureDumper> make_texture_dumper_from_environment();

}  // namespace halvard::gpu
