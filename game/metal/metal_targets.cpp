// The Metal backend's render targets: finding and making the target of a guest frame
// buffer, retiring wide targets at a scale change, the sparse guest snapshot, and the
// write-backs of colour and depth into guest memory in the guest's own pixel format.
// Every guest range is computed in 64 bits and checked whole before anything is written:
// replayed recordings reach these operations with any strides and addresses.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>

#include "game/metal/metal_backend.h"
#include "game/metal/metal_shared.h"
#include "runtime/error.h"
#include "runtime/guest_memory.h"

namespace skelda::gpu::metal_backend {
namespace {

// The steady clock cannot step back when the system time is set, so a measured wait is not
// negative. The result keeps fractions of a millisecond.
double milliseconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The texture row or column that guest index i of `guest` samples in `size` texels.
uint32_t sample_index(uint32_t i, uint32_t size, uint32_t guest) {
    // Takes the texel under the centre of the guest pixel: with 960 texels for 480 guest columns,
    // i = 0 gives 960 * 1 / 960 = 1 and i = 479 gives 959. With equal sizes it gives i itself. For
    // i below guest the result stays below size, so callers index with it unchecked. The product
    // is made in 64 bits so it cannot wrap.
    return static_cast<uint32_t>(static_cast<uint64_t>(size) * (2 * static_cast<uint64_t>(i) + 1) / (2 * guest));
}

}  // namespace

// The same sum is added when a target is made and subtracted when it is dropped or retired, so it
// must depend only on fields that stay fixed in between. A target 480 texels wide at scale 1
// counts 480 * 272 * 9 = 1,175,040 bytes.
uint64_t MetalGeBackend::target_bytes_of(const Target& target) {
    // RGBA8 colour, 32-bit depth and 8-bit stencil a texel.
    return static_cast<uint64_t>(target.width) * target.scale * 272 * 9;
}

// Drops targets one at a time until one more of `bytes` fits under both caps, the count and the
// bytes. It runs before the new target is in the map, hence >= for the count. A target larger than
// the byte cap on its own still gets made, since the loop also ends when the map is empty.
void MetalGeBackend::make_room_for(uint64_t bytes, corvane::GuestMemory* memory) {
    bool dropped = false;
    while (!targets.empty() && (targets.size() >= max_targets || target_bytes + bytes > max_target_bytes)) {
        // The least recently drawn, never one a pass, a flip or its write-back still holds.
        auto victim = targets.end();
        for (auto it = targets.begin(); it != targets.end(); ++it) {
            const Target* t = it->second.get();
            if (t == pass_target || t == shown_target || t == pending_write_back.target) continue;
            if (victim == targets.end() || t->stamp < victim->second->stamp) victim = it;
        }
        // Everything left is held by a pass, a flip or a write-back, so the new target is made
        // over the cap rather than pulling a texture from under its user.
        if (victim == targets.end()) return;
        Target& target = *victim->second;
        // The GPU holds the newest pixels of such a target, so they are stored into guest memory
        // before the texture goes. With a null memory the target is dropped without that copy. The
        // local counters keep these stores out of the statistics.
        if (memory != nullptr && frame_written_back(target)) {
            GuestWrites dropped;
            store_target(*memory, target, 0, 272, dropped);
        }
        // last_target is a plain pointer into the map's targets, so it has to be cleared before
        // the erase below frees what it points at.
        if (last_target == &target) last_target = nullptr;
        // Capped at the current total, because the unsigned sum would otherwise wrap to a huge
        // value and make each later call empty the map.
        target_bytes -= std::min(target_bytes, target_bytes_of(target));
        targets_dropped += 1;
        if (log_draws)
            std::cout << "[metal] frame " << frames + 1 << " target 0x" << std::hex << target.key.address << std::dec
                      << " stride " << target.key.stride << " dropped for room\n";
        targets.erase(victim);
        dropped = true;
    }
    // The open command buffer holds the textures of every target its passes drew into: a
    // dropped one is freed only once that buffer is committed and done, so the cap bounds
    // what a frame holds only when the buffer goes now.
    if (dropped && commands != nullptr) commit(false);
}

// Finds the target by its whole key, so the same address with another stride or format gets a
// target of its own. The map holds targets by pointer: the returned reference survives other
// insertions, and ends when make_room_for drops this target. Pass memory when dropped pictures
// must reach the guest; null skips that.
Target& MetalGeBackend::target_for(const TargetKey& key, corvane::GuestMemory* memory) {
    auto found = targets.find(key);
    if (found != targets.end()) return *found->second;
    auto target = std::make_unique<Target>();
    target->key = key;
    // Only wide keys follow the current scale. The others keep the default size, which is why
    // change_scale can leave them in the map.
    if (key.wide()) {
        target->scale = extent.scale;
        target->width = extent.width;
    }
    // Comes before the textures are made, and needs width and scale already set, because the byte
    // count is worked out from them.
    make_room_for(target_bytes_of(*target), memory);
    const uint32_t height = target->scale * 272;
    layer::TextureDescriptor color;
    color.format = layer::PixelFormat::rgba8;
    color.width = target->width;
    color.height = height;
    color.storage = layer::Storage::private_storage;
    color.render_target = color.shader_read = true;
    target->color = device->new_texture(color);
    // Copied from the colour descriptor so that both attachments have the same size and storage.
    // Only the format differs, and shaders may not read it; store_depth gets at the depth through
    // a blit instead.
    layer::TextureDescriptor depth = color;
    depth.format = layer::PixelFormat::depth32_stencil8;
    depth.shader_read = false;
    target->depth_stencil = device->new_texture(depth);
    // A target without its textures is still entered in the map and counted, so later draws find
    // it instead of trying to make it again. Code that reads its pixels tests broken() first.
    if (target->broken())
        std::cout << "[metal] target 0x" << std::hex << key.address << std::dec << " at " << target->width << "x"
                  << height << " could not be made\n";
    if (log_draws)
        std::cout << "[metal] frame " << frames + 1 << " new target 0x" << std::hex << key.address << std::dec
                  << " stride " << key.stride << " format " << key.format << "\n";
    Target& made = *target;
    target_bytes += target_bytes_of(made);
    targets.emplace(key, std::move(target));
    return made;
}

// Retires the wide targets and sizes the staging buffers for the new extent. New wide targets are
// then made on demand by target_for, which reads `extent`, so it has to be set before the next
// draw asks for one.
void MetalGeBackend::change_scale(const Extent& wanted) {
    // The open encoder may still be drawing into a target that is about to leave the map.
    end_encoder();
    for (auto it = targets.begin(); it != targets.end();) {
        if (it->first.wide()) {
            if (last_target == it->second.get()) last_target = nullptr;
            target_bytes -= std::min(target_bytes, target_bytes_of(*it->second));
            // The object moves owner but not address, so plain pointers to it, such as a pending
            // write-back's, stay good. Retired targets no longer count towards target_bytes and
            // are found through latest_retired_at.
            retired_targets.push_back(std::move(it->second));
            it = targets.erase(it);
        } else {
            ++it;
        }
    }
    extent = wanted;
    skelda::metal::set_view_size(extent.width, extent.scale * 272);
    // Four bytes a texel for a whole wide target: a width of 960 at scale 2 gives 960 * 544 * 4 =
    // 2,088,960 bytes. The same size serves depth, which store_depth copies out as 32-bit floats.
    const uint64_t staging = static_cast<uint64_t>(extent.width) * extent.scale * 272 * 4;
    capture_buffer = device->new_buffer(staging);
    present_buffer = device->new_buffer(staging);
    store_buffer = device->new_buffer(staging);
    std::cout << "[metal] " << scale_report(true) << std::endl;
}

// Several targets can share an address when their strides or formats differ; the one with the
// highest stamp wins. Targets whose colour is not valid are passed over, and null means none is
// left. The address must already be masked as the keys are.
Target* MetalGeBackend::latest_target_at(uint32_t address) {
    Target* best = nullptr;
    for (auto& [key, target] : targets)
        if (key.address == address && target->color_valid && (best == nullptr || target->stamp > best->stamp))
            best = target.get();
    return best;
}

Target* MetalGeBackend::latest_retired_at(uint32_t address) {
    Target* best = nullptr;
    for (auto& target : retired_targets)
        if (target->key.address == address && target->color_valid && (best == nullptr || target->stamp > best->stamp))
            best = target.get();
    return best;
}

// Compares addresses without reading through the pointer, so it can be asked about a target that
// may already have been freed.
bool MetalGeBackend::retired(const Target* target) const {
    if (target == nullptr) return false;
    return std::any_of(retired_targets.begin(), retired_targets.end(),
                       [&](const auto& owned) { return owned.get() == target; });
}

// Decides whether make_room_for has to save a target's pixels before dropping it.
bool MetalGeBackend::frame_written_back(const Target& target) const {
    return target.drawn() && target.key.in_vram() && target.key.wide() && !target.broken();
}

// Keeps one 32-bit word out of every 256 bytes of the guest range, so a range of 557,056 bytes
// gives 2,176 words. Word i belongs to key.address + 256 * i, the spacing find_framebuffer_texture
// relies on when it looks for newer CPU writes; change both together. The old words go first, so
// an unreachable range leaves the list empty.
void MetalGeBackend::snapshot_guest_words(const corvane::GuestMemory& memory, Target& target) {
    target.guest_words.clear();
    const uint64_t n = target.key.guest_bytes();
    if (!memory.contains(target.key.address, n)) return;
    const uint8_t* base = memory.raw_pointer(target.key.address, n);
    if (base == nullptr) return;
    target.guest_words.reserve(static_cast<size_t>(n / 256 + 1));
    for (uint64_t k = 0; k + 4 <= n; k += 256) {
        uint32_t word;
        std::memcpy(&word, base + k, 4);
        target.guest_words.push_back(word);
    }
}

// `address` is the first byte wanted and `exact_address` the base the guest named. Among the drawn
// VRAM targets that contain the byte, one starting at that base beats the others, and the stamp
// settles the rest. This matters where guest buffers overlap: a read far down one buffer may also
// fall inside another that was drawn later.
Target* MetalGeBackend::drawn_target_containing(uint32_t exact_address, uint64_t address) {
    Target* best = nullptr;
    bool best_exact = false;
    for (auto& [key, target] : targets) {
        if (!target->drawn() || !key.in_vram()) continue;
        if (address < key.address || address >= key.address + key.guest_bytes()) continue;
        const bool exact = key.address == exact_address;
        // Once an exact match is held, a target that merely contains the address cannot replace
        // it, however new it is.
        if (best == nullptr || (exact && !best_exact) || (exact == best_exact && target->stamp > best->stamp)) {
            best = target.get();
            best_exact = exact;
        }
    }
    return best;
}

// Tests for overlap of half-open ranges, so a texture that ends where a target begins does not
// count. The first overlapping target in map order is returned; mip_levels only asks whether there
// is one.
const Target* MetalGeBackend::target_holding(uint32_t address, uint64_t length) const {
    const uint64_t start = address & 0x1FFFFFFF, end = start + length;
    for (const auto& [key, target] : targets) {
        if (!target->color_valid) continue;
        const uint64_t first = key.address, last = first + key.guest_bytes();
        if (start < last && first < end) return target.get();
    }
    return nullptr;
}

// Copies the colour texture out, waits for the GPU and converts the asked rows. It ends the work
// recorded so far by committing it, so callers cannot count on an encoder staying open across it.
// `written` goes up only when guest memory was really changed.
bool MetalGeBackend::store_target(corvane::GuestMemory& memory, Target& target, uint32_t first_row, uint32_t rows,
                                  GuestWrites& counters) {
    if (target.broken()) return false;
    copy_to_buffer(target.color, store_buffer, layer::BlitOption::none);
    // The copy has only been recorded up to here. The buffer's contents are valid for the CPU once
    // the commit has waited for the GPU.
    commit(true);
    counters.wait_ms += last_wait_ms;
    if (trace_file != nullptr) timers[timer_wait_guest] += last_wait_ms;
    const bool stored = store_pixels(memory, target, guest_pixels(target, store_buffer->contents()), first_row, rows);
    if (stored) counters.written += 1;
    return stored;
}

// Reduces a target's picture to 480x272 by picking single texels, so no colour is blended that the
// GPU did not draw. At width 960 and scale 2, guest pixel (0, 0) takes texel (1, 1). A picture
// already of guest size is returned as it is; otherwise the result lies in guest_frame and lasts
// until the next call.
const uint8_t* MetalGeBackend::guest_pixels(const Target& target, const uint8_t* texture_pixels) {
    if (target.width == 480 && target.scale == 1) return texture_pixels;
    guest_frame.resize(480 * 272 * 4);
    const uint32_t height = target.scale * 272;
    uint32_t columns[480];
    // The columns are the same in each row, so they are worked out once rather than 272 times.
    for (uint32_t j = 0; j < 480; ++j) columns[j] = sample_index(j, target.width, 480);
    for (uint32_t i = 0; i < 272; ++i) {
        const uint8_t* row = texture_pixels + static_cast<uint64_t>(sample_index(i, height, 272)) * target.width * 4;
        uint8_t* out = guest_frame.data() + static_cast<size_t>(i) * 480 * 4;
        for (uint32_t j = 0; j < 480; ++j) std::memcpy(out + j * 4, row + static_cast<uint64_t>(columns[j]) * 4, 4);
    }
    return guest_frame.data();
}

// Writes rows of a 480-wide RGBA8 picture into guest memory in the target's format. It returns
// false, with memory untouched, when no row is left, the stride is 0 or the range cannot be
// reached. `rgba` is the whole picture, not its first wanted row.
bool MetalGeBackend::store_pixels(corvane::GuestMemory& memory, Target& target, const uint8_t* rgba,
                                  uint32_t first_row, uint32_t rows) {
    // The test on first_row keeps 272 - first_row from wrapping. A start of 272 gives 0 rows by
    // itself.
    rows = first_row > 272 ? 0 : std::min(rows, 272 - first_row);
    const TargetKey& key = target.key;
    if (rows == 0 || key.stride == 0) return false;
    const uint64_t p = key.pixel_size();
    const uint64_t row_bytes = static_cast<uint64_t>(key.stride) * p;
    const uint64_t m = std::min<uint64_t>(key.stride, 480);
    const uint64_t start = key.address + row_bytes * first_row;
    // The last row counts only its m pixels, so a buffer ending right after them is still
    // accepted. With stride 512, 4-byte pixels and 272 rows this is 1,920 + 2,048 * 271 = 556,928
    // bytes.
    const uint64_t span = m * p + row_bytes * (rows - 1);
    // The cast below would wrap a larger start to a low address and the row would land somewhere
    // else.
    if (start > 0xFFFFFFFFull) return false;
    uint8_t* base = memory.raw_pointer(static_cast<uint32_t>(start), span);
    if (base == nullptr) return false;
    uint8_t line[480 * 4];
    for (uint32_t k = 0; k < rows; ++k) {
        const uint8_t* from = rgba + static_cast<size_t>(first_row + k) * 480 * 4;
        for (uint64_t x = 0; x < m; ++x) {
            const uint32_t r = from[x * 4], g = from[x * 4 + 1], b = from[x * 4 + 2], a = from[x * 4 + 3];
            uint16_t pixel = 0;
            switch (key.format) {
            // Red sits in the low bits: r = 255, g = 128, b = 0 gives 31 | 32 << 5 = 0x041F. Low
            // bits are cut off, not rounded.
            case 0: pixel = static_cast<uint16_t>((r >> 3) | (g >> 2) << 5 | (b >> 3) << 11); break;
            // Alpha has one bit here, set from 128 up.
            case 1: pixel = static_cast<uint16_t>((r >> 3) | (g >> 3) << 5 | (b >> 3) << 10 | (a >= 128 ? 0x8000 : 0)); break;
            // Four bits a channel: 0x12, 0x34, 0x56, 0x78 become 0x7531.
            case 2: pixel = static_cast<uint16_t>((r >> 4) | (g >> 4) << 4 | (b >> 4) << 8 | (a >> 4) << 12); break;
            // Four-byte pixels are copied whole; `continue` skips the two-byte store after the
            // switch.
            default: std::memcpy(line + x * 4, from + x * 4, 4); continue;
            }
            std::memcpy(line + x * 2, &pixel, 2);
        }
        // Copies m pixels and not the whole stride, so guest bytes between column 480 and the next
        // row keep their values.
        std::memcpy(base + row_bytes * k, line, static_cast<size_t>(m * p));
    }
    // The words just written differ from the old snapshot. Taking it anew keeps
    // find_framebuffer_texture from mistaking this store for a CPU write and giving up the target.
    snapshot_guest_words(memory, target);
    return true;
}

// Before the guest copies a block out of a drawn target, the rows it will read are stored into
// guest memory. Only the source matters here. The request is counted even when nothing has to be
// done.
void MetalGeBackend::block_transfer(const halvard::gpu::BlockTransfer& transfer, corvane::GuestMemory& memory) {
    TraceTime timed(*this, timer_memory);
    stats.transfers.asked += 1;
    if (!running || no_fb_textures) return;
    if (transfer.width == 0 || transfer.height == 0 || transfer.bytes_per_pixel == 0) return;
    const uint64_t b = transfer.bytes_per_pixel;
    const uint64_t first = (transfer.source_address & 0x1FFFFFFF) +
                           static_cast<uint64_t>(transfer.source_stride) * b * transfer.source_y +
                           b * transfer.source_x;
    // One past the last byte read. The last row ends at its width, not at the stride.
    const uint64_t end = first + static_cast<uint64_t>(transfer.source_stride) * b * (transfer.height - 1) +
                         b * transfer.width;
    Target* target = drawn_target_containing(transfer.source_address & 0x1FFFFFFF, first);
    if (target == nullptr) return;
    const uint64_t row_bytes = static_cast<uint64_t>(target->key.stride) * target->key.pixel_size();
    // With 2,048-byte rows, a block of 20 rows of 1,920 bytes from row 10 runs from offset 20,480
    // to 61,312, so the rows are 10 to 61,311 / 2,048 = 29. The - 1 keeps a block that ends on a
    // row boundary from taking in the next row. Row 271 is the last a target has.
    const uint64_t last_row = std::min<uint64_t>((end - target->key.address - 1) / row_bytes, 271);
    const uint64_t first_row = (first - target->key.address) / row_bytes;
    if (last_row >= first_row)
        store_target(memory, *target, static_cast<uint32_t>(first_row), static_cast<uint32_t>(last_row - first_row + 1),
                     stats.transfers);
}

void MetalGeBackend::read_back_framebuffer(uint32_t address, corvane::GuestMemory& memory) {
    TraceTime timed(*this, timer_memory);
    stats.read_backs.asked += 1;
    if (!running || no_fb_textures) return;
    Target* target = drawn_target_containing(address & 0x1FFFFFFF, address & 0x1FFFFFFF);
    // How much the guest will read is not known here, so all 272 rows are stored. Narrow targets
    // are left alone.
    if (target != nullptr && target->key.wide()) store_target(memory, *target, 0, 272, stats.read_backs);
}

// Finishes a write-back whose copy was recorded earlier with its own buffer and commands, so the
// wait is short or absent when the GPU is already done. make_room_for spares the pending target
// and change_scale keeps it alive as retired, so the pointer still holds here.
void MetalGeBackend::write_back_frame(corvane::GuestMemory& memory) {
    TraceTime timed(*this, timer_memory);
    stats.frame_writes.asked += 1;
    if (!running || pending_write_back.target == nullptr) return;
    PendingWriteBack pending = std::move(pending_write_back);
    // A move leaves the plain target pointer set, so the member is reset by hand; otherwise the
    // next call would store the same frame again.
    pending_write_back = {};
    const auto status = pending.commands ? pending.commands->status() : layer::CommandStatus::completed;
    // A buffer that ended in an error is finished too, so there is nothing to wait for. Without
    // commands the copy counts as done.
    if (status != layer::CommandStatus::completed && status != layer::CommandStatus::error) {
        const auto started = std::chrono::steady_clock::now();
        pending.commands->wait_until_completed();
        const double waited = milliseconds_since(started);
        stats.frame_writes.wait_ms += waited;
        if (trace_file != nullptr) timers[timer_wait_frame] += waited;
        stats.gpu_wait_ms += waited;
        stats.gpu_waits += 1;
    }
    Target& target = *pending.target;
    if (store_pixels(memory, target, guest_pixels(target, pending.buffer->contents()), 0, 272))
        stats.frame_writes.written += 1;
}

bool MetalGeBackend::write_back_depth(uint32_t frame_buffer, uint32_t depth_address, uint32_t depth_stride,
                                      corvane::GuestMemory& memory, const char* reason) {
    stats.depth_writes.asked += 1;
    if (!running) return false;
    return store_depth(frame_buffer, depth_address, depth_stride, memory, reason);
}

// Converts the depth of the newest target at frame_buffer to 16 bits and writes it into guest
// VRAM. All refusals come before the GPU copy, so a false return costs no wait and leaves memory
// as it was. Strides under 480 are refused because each row writes 480 values.
bool MetalGeBackend::store_depth(uint32_t frame_buffer, uint32_t depth_address, uint32_t depth_stride,
                                 corvane::GuestMemory& memory, const char* reason) {
    Target* target = latest_target_at(frame_buffer & 0x1FFFFFFF);
    if (target == nullptr || !target->depth_valid || depth_stride < 480 || target->broken()) return false;
    // Keeps the offset inside the 2 MB of VRAM, rounds it down to 16 bytes and puts it at the VRAM
    // base: 0x88000 becomes 0x04088000.
    const uint32_t dst = 0x04000000u | (depth_address & 0x1FFFF0u);
    const uint64_t row_bytes = static_cast<uint64_t>(depth_stride) * 2;
    uint8_t* base = memory.raw_pointer(dst, row_bytes * 272);
    if (base == nullptr) return false;
    const auto started = std::chrono::steady_clock::now();
    // The texture combines depth and stencil; this option copies out the depth alone, as tightly
    // packed floats.
    copy_to_buffer(target->depth_stencil, store_buffer, layer::BlitOption::depth_from_depth_stencil);
    commit(true);
    stats.depth_writes.wait_ms += last_wait_ms;
    if (trace_file != nullptr) timers[timer_wait_depth] += last_wait_ms;
    const uint32_t height = target->scale * 272;
    const auto* depth = reinterpret_cast<const float*>(store_buffer->contents());
    uint32_t columns[480];
    for (uint32_t j = 0; j < 480; ++j) columns[j] = sample_index(j, target->width, 480);
    uint16_t smallest = 0xFFFF, largest = 0;
    uint8_t line[960];
    for (uint32_t i = 0; i < 272; ++i) {
        const float* row = depth + static_cast<uint64_t>(sample_index(i, height, 272)) * target->width;
        for (uint32_t j = 0; j < 480; ++j) {
            float d = row[columns[j]];
            // NaN fails both comparisons, so it is tested by name. Unclamped, the cast to 16 bits
            // below would be undefined for values out of range.
            d = d > 1.0f ? 1.0f : (d < 0.0f || std::isnan(d)) ? 0.0f : d;
            // Adding 0.5 before the cast rounds to nearest: 0.5 gives 32,768, and 1.0 gives
            // 65,535.5, cut to 65,535.
            const auto z = static_cast<uint16_t>(std::fmaf(65535.0f, d, 0.5f));
            smallest = std::min(smallest, z);
            largest = std::max(largest, z);
            std::memcpy(line + j * 2, &z, 2);
        }
        std::memcpy(base + row_bytes * i, line, sizeof line);
    }
    stats.depth_writes.written += 1;
    if (!depth_message_printed) {
        depth_message_printed = true;
        std::cout << "[metal] depth written back to guest memory at 0x" << std::hex << dst << std::dec << " for "
                  << reason << " (SKELDA_NO_DEPTH_READBACK turns it off)\n";
    }
    if (trace_depth_readback)
        std::cout << "[metal] frame " << frames + 1 << " " << reason << ": depth of 0x" << std::hex
                  << target->key.address << " written back to 0x" << dst << std::dec << " stride " << depth_stride
                  << ", z " << smallest << "-" << largest << ", " << milliseconds_since(started) << " ms (GPU wait "
                  << last_wait_ms << " ms)\n";
    std::cout.flush();
    return true;
}

// Each wide 8888 target in VRAM as the guest-sized picture an upload takes back, in rows of
// the frame buffer's stride: an upload of it (its row length its width) lands in the target of
// that key, the one the next draws use. Other formats and strides have no upload of their own.
std::vector<halvard::gpu::GeBackend::TargetPicture> MetalGeBackend::target_pictures() {
    std::vector<TargetPicture> pictures;
    if (!running) return pictures;
    for (const auto& [key, target] : targets) {
        const uint64_t offset = key.address & 0x1FFFFF, bytes = key.guest_bytes();
        // Passes over keys outside VRAM, strides under 480, formats other than 3, ranges beyond
        // the 2 MB and broken targets. The last test leaves at most one picture for an address,
        // that of its newest target.
        if (((key.address >> 24) & 0x1F) != 4 || key.stride < 480 || key.format != 3 || offset + bytes > 0x200000 ||
            target->broken() || latest_target_at(key.address) != target.get()) {
            continue;
        }
        // Each pass reuses store_buffer and perhaps guest_frame, so the rows are copied into the
        // picture before the next target is taken.
        copy_to_buffer(target->color, store_buffer, layer::BlitOption::none);
        commit(true);
        const uint8_t* guest = guest_pixels(*target, store_buffer->contents());
        // Filled with zeros first, since only 480 columns are copied: with a stride of 512 the
        // last 32 pixels of a row stay 0.
        TargetPicture picture{key.address, key.stride, 272, std::vector<uint8_t>(bytes, 0)};
        for (uint32_t row = 0; row < 272; ++row)
            std::memcpy(picture.rgba.data() + static_cast<size_t>(row) * key.stride * 4, guest + row * 480 * 4, 480 * 4);
        pictures.push_back(std::move(picture));
    }
    return pictures;
}

}  // namespace skelda::gpu::metal_backend
