// The pack at run time: lookup by key, the loader threads and the hand-over of decoded pixels.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kit/gpu/texture_pack/pack_files.h"
#include "kit/gpu/texture_pack/png_decode.h"
#include "kit/gpu/texture_pack/texture_pack.h"

namespace halvard::gpu {

namespace fs = std::filesystem;

namespace {

// The keys a pack row may stand for, most exact first: rows may write zeros for whole groups
// of digits (address, size and CLUT, texel hash). The all-zero key is never tried.
template <typename Map>
auto wildcard_find(const Map& map, const TexturePackKey& key, bool ignore_address) -> decltype(map.find(key)) {
    // For upper 0x08A0123000000708 these are 0x708 (size and palette) and 0x08A0123000000000
    // (address). Order decides between rows that both match: the first try present in the map
    // wins.
    const uint64_t low_upper = key.upper & 0xFFFFFFFFull;
    const uint64_t high_upper = key.upper & 0xFFFFFFFF00000000ull;
    const TexturePackKey tries[7] = {
        {key.upper, key.lower}, {low_upper, 0}, {key.upper, 0}, {low_upper, key.lower},
        {high_upper, key.lower}, {high_upper, 0}, {0, key.lower},
    };
    for (int i = 0; i < 7; ++i) {
        // With the address ignored the key's high half is 0, so tries 2 and 4 would repeat 1 and
        // 6, and 5 would be all zeros.
        if (ignore_address && (i == 2 || i == 4 || i == 5)) continue;
        if (tries[i].upper == 0 && tries[i].lower == 0) continue;
        if (auto found = map.find(tries[i]); found != map.end()) return found;
    }
    return map.end();
}

// Folds ASCII letters only and leaves other bytes as they are, independent of the locale. Index
// names and the names looked up must both pass through it.
std::string lower_text(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

unsigned texture_pack_loader_count(unsigned hardware_threads) {
    // Up to 7 hardware threads give one loader, 8 or more give two. A count of 0, which the
    // standard library reports when it does not know, also gives one.
    if (hardware_threads < 4) return 1;
    return std::min(hardware_threads / 4, 2u);
}

std::unique_ptr<TexturePack> TexturePack::open(const fs::path& folder, const std::string& game_id, std::string& error,
                                               unsigned hardware_threads) {
    auto pack = parse(folder, game_id, error);
    if (!pack) return nullptr;
    const unsigned count = texture_pack_loader_count(hardware_threads);
    // Started only once parse has succeeded, so the loaders see a filled pack. They hold the bare
    // address, which stays the same when the unique_ptr moves; the destructor joins them before
    // the members go.
    for (unsigned i = 0; i < count; ++i) pack->loaders.emplace_back([raw = pack.get()] { raw->loader_main(); });
    return pack;
}

TexturePack::~TexturePack() {
    {
        // Set under the lock, or a loader that has just tested stopping and is about to wait could
        // miss the wake-up and block the join. Both conditions are notified, as a loader may be
        // waiting on either. Jobs still queued are dropped.
        std::lock_guard lock(queue_mutex);
        stopping = true;
    }
    work_ready.notify_all();
    room_freed.notify_all();
    for (auto& loader : loaders)
        if (loader.joinable()) loader.join();
}

std::shared_ptr<Replacement> TexturePack::find(const corvane::GuestMemory& memory, const TextureState& texture,
                                               uint16_t used_height) {
    TexturePackKey key;
    uint32_t covered_width = 0, covered_height = 0;
    if (!compute_texture_pack_key(memory, texture, used_height, options, key, covered_width, covered_height))
        return nullptr;
    const auto entry = wildcard_find(files, key, options.ignore_address);
    if (texture_pack_trace()) {
        std::string line = "[texpack] 0x";
        char number[16];
        std::snprintf(number, sizeof number, "%x", texture.address);
        line += number;
        line += " " + std::to_string(texture.width) + "x" + std::to_string(texture.height) +
                " fmt=" + std::to_string(texture.format) + " key " + format_texture_pack_key(key);
        if (entry == files.end()) line += " (not in the pack)";
        else if (entry->second.empty()) line += " (kept by the pack)";
        else line += " -> " + entry->second;
        line += "\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
    // An empty file name is an entry of its own: the pack wants the game's texture kept, so the
    // caller gets null as for a miss.
    if (entry == files.end() || entry->second.empty()) return nullptr;
    // Records go by file name, so keys that name the same file share one record and one decode.
    auto& record = replacements[entry->second];
    if (!record) {
        record = std::make_shared<Replacement>();
        record->path = (folder / entry->second).string();
        record->file = entry->second;
        record->texture_width = texture.width;
        record->texture_height = texture.height;
        record->covered_width = covered_width;
        record->covered_height = covered_height;
        // The all-zero key, which wildcard_find does not try, serves here as the default filter
        // for the whole pack.
        if (auto filter = wildcard_find(filtering, key, options.ignore_address); filter != filtering.end())
            record->filter = filter->second;
        else if (auto all = filtering.find(TexturePackKey{0, 0}); all != filtering.end())
            record->filter = all->second;
    }
    return record;
}

void TexturePack::request(Replacement& replacement) {
    if (replacement.load_state() != Replacement::State::idle) return;
    // Marked before it enters the queue; set afterwards, it could overwrite the decoded or failed
    // state of a quick loader. Any state but idle makes request return, so a file is not queued
    // twice and a failed one is not tried again.
    replacement.store_state(Replacement::State::queued);
    {
        std::lock_guard lock(queue_mutex);
        // A bare pointer, so the record must outlive its job.
        queue.push_back(&replacement);
    }
    work_ready.notify_one();
}

void TexturePack::release_pixels(Replacement& replacement, Replacement::State next) {
    // Taken before the swap empties the vector. The swap gives the memory back, where clear()
    // would keep the capacity.
    const uint64_t bytes = replacement.pixels.size();
    std::vector<uint8_t>().swap(replacement.pixels);
    replacement.store_state(next);
    {
        std::lock_guard lock(queue_mutex);
        pending_bytes -= std::min(pending_bytes, bytes);
    }
    room_freed.notify_all();
}

void TexturePack::consumed(Replacement& replacement) { release_pixels(replacement, Replacement::State::consumed); }

void TexturePack::hand_back(Replacement& replacement) {
    if (replacement.load_state() != Replacement::State::decoded) return;
    // Back to idle rather than consumed, so a later request reads and decodes the file again.
    release_pixels(replacement, Replacement::State::idle);
}

std::string TexturePack::resolve(const std::string& file) {
    if (!indexed) {
        // Set before the walk, so a walk that stops on an error is not repeated and the names
        // gathered up to then are used.
        indexed = true;
        std::error_code error;
        fs::recursive_directory_iterator walk(folder, error);
        for (auto end = fs::recursive_directory_iterator(); !error && walk != end; walk.increment(error)) {
            const fs::directory_entry& entry = *walk;
            std::error_code status_error;
            std::string relative;
            if (entry.is_symlink(status_error)) {
                // A link counts only when it leads to a regular file inside the pack.
                if (!regular_pack_file(canonical_folder_, entry.path())) continue;
                relative = fs::weakly_canonical(entry.path(), status_error).lexically_relative(canonical_folder_).generic_string();
                if (status_error) relative.clear();
            } else {
                if (!entry.is_regular_file(status_error)) continue;
                relative = entry.path().lexically_relative(folder).generic_string();
            }
            // Where names differ only in case, the first one met stays, and directory order is
            // unspecified.
            index.try_emplace(lower_text(relative), entry.path().string());
        }
    }
    auto found = index.find(lower_text(file));
    return found == index.end() ? std::string() : found->second;
}

void TexturePack::loader_main() {
    for (;;) {
        Replacement* job = nullptr;
        {
            std::unique_lock lock(queue_mutex);
            if (stopping) return;
            // Waiting for room releases the lock, so another loader may take the last job
            // meanwhile; the queue is checked again before front(). The limit is tested before
            // decoding, when the size is still unknown, so each loader can overshoot it by one
            // image.
            for (;;) {
                work_ready.wait(lock, [&] { return stopping || !queue.empty(); });
                if (stopping) return;
                while (pending_bytes >= kPendingLimit && !stopping && !queue.empty()) room_freed.wait(lock);
                if (stopping) return;
                if (!queue.empty()) break;
            }
            job = queue.front();
            queue.pop_front();
        }
        decode(*job);
    }
}

void TexturePack::decode(Replacement& replacement) {
    auto fail = [&](const std::string& reason) {
        std::fprintf(stderr, "[texpack] cannot use %s: %s\n", replacement.file.c_str(), reason.c_str());
        replacement.store_state(Replacement::State::failed);
    };
    std::vector<uint8_t> bytes;
    // Tries the name as the pack writes it first, and searches the case-insensitive index only
    // when that fails. A file over the limit fails at once, without the search.
    PackRead read = read_pack_file(canonical_folder_, replacement.path, kMaxImageFile, bytes);
    if (read == PackRead::too_large) return fail("too large");
    if (read != PackRead::ok || bytes.empty()) {
        std::string actual;
        {
            // A lock apart from queue_mutex, so the slow first walk does not hold up request. A
            // second loader arriving meanwhile waits and then uses the finished index.
            std::lock_guard lock(index_mutex);
            actual = resolve(replacement.file);
        }
        if (!actual.empty()) read = read_pack_file(canonical_folder_, actual, kMaxImageFile, bytes);
        if (read == PackRead::too_large) return fail("too large");
        if (read != PackRead::ok || bytes.empty()) return fail("missing or unreadable");
    }

    DecodedImage image;
    std::string reason;
    if (!decode_png(bytes, image, reason)) return fail(reason);
    // Frees the compressed file before the pixel buffer is allocated, to keep the peak lower.
    std::vector<uint8_t>().swap(bytes);

    // An image made for a narrowed region keeps the texture's coordinates: the buffer grows by
    // the texture's share, and the rest stays transparent.
    uint32_t width = image.width;
    uint32_t height = image.height;
    // An image 512 wide covering 128 of 256 texels gets a buffer 512 * 256 / 128 = 1024 wide and
    // fills its left half. The test for 0 guards the division.
    if (replacement.covered_width != 0 && replacement.covered_width < replacement.texture_width)
        width = image.width * replacement.texture_width / replacement.covered_width;
    if (replacement.covered_height != 0 && replacement.covered_height < replacement.texture_height)
        height = image.height * replacement.texture_height / replacement.covered_height;
    // The limit crops rather than scales: the copy below takes the smaller of image and buffer on
    // each side.
    width = std::min(width, kMaxReplacementSide);
    height = std::min(height, kMaxReplacementSide);

    std::vector<uint8_t> pixels;
    if (width == image.width && height == image.height) {
        pixels.assign(image.rgba.get(), image.rgba.get() + size_t{width} * height * 4);
    } else {
        pixels.assign(size_t{width} * height * 4, 0);
        const uint32_t rows = std::min(image.height, height);
        const size_t row_bytes = size_t{std::min(image.width, width)} * 4;
        // Copied row by row because the buffer and the image have different row lengths.
        for (uint32_t row = 0; row < rows; ++row)
            std::memcpy(pixels.data() + size_t{row} * width * 4, image.rgba.get() + size_t{row} * image.width * 4,
                        row_bytes);
    }
    image.rgba.reset();

    replacement.width = width;
    replacement.height = height;
    {
        // Counted before the state turns decoded. Otherwise an early release could subtract bytes
        // not yet added, and the total would stay too high.
        std::lock_guard lock(queue_mutex);
        pending_bytes += pixels.size();
    }
    replacement.pixels = std::move(pixels);
    if (texture_pack_trace()) {
        const std::string line = "[texpack] decoded " + replacement.file + " " + std::to_string(width) + "x" +
                                 std::to_string(height) + "\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
    // Comes last because hand_back goes on to the pixels once it sees decoded, so the size and
    // pixels must already be in place.
    replacement.store_state(Replacement::State::decoded);
}

}  // namespace halvard::gpu
