// Switching the texture pack while playing: on, off, reload and hold are requests applied at
// the next frame start, and the status text the menu shows.

#include <filesystem>
#include <iostream>
#include <system_error>

#include "kit/gpu/texture_pack/texture_pack_key.h"
#include "kit/gpu/texture_pack/texture_pack_location.h"
#include "kit/gpu/vulkan/renderer_state.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/settings.h"
#include "kit/settings/user_data.h"

namespace halvard::gpu {
namespace {

// Carries a texture pack switch from the menu to the renderer. The public setters just store a
// wish in the renderer state (wanted, held, reload), and apply_texture_pack later compares that
// wish with pack_active and does the work. Applying waits for the GPU, empties the replacement
// images and the texture cache, and then opens the pack if one is desired. The status and held
// queries read the same flags, so they can tell a request still waiting from one already applied.
std::string disc_id() {
    const char* id = halvard::game().disc_id;
    return id != nullptr ? id : "";
}

// Texture packs live in "textures" under the user data folder.
std::filesystem::path packs_root() { return install::user_data_directory() / "textures"; }

TexturePackLocation pack_location() {
    return texture_pack_location(packs_root(), disc_id(), settings::current().texture_pack_folder);
}

std::string on_the_gpu(const ReplacementTextures& replacements) {
    return std::to_string(replacements.resident_count()) + " on the GPU (" +
           std::to_string(replacements.resident_bytes() / 1'000'000) + " MB)";
}

}  // namespace

void VulkanRenderer::Impl::start_texture_packs() {
    ReplacementDevice gpu;
    gpu.physical_device = physical_device;
    gpu.device = device;
    gpu.queue = queue;
    gpu.queue_family = queue_family;
    gpu.set_layout = texture_set_layout;
    std::string error;
    if (!replacements->initialize(gpu, error)) {
        std::cout << "[texpack] unavailable: " << error << '\n';
        return;
    }
    replacements->set_sharp(sharp_textures);
    pack_wanted = settings::current().texture_pack;
    // Example: with the setting off, pack_active starts true, so desired (false) differs from it
    // and the call below runs through and sets the status to "Off".
    pack_active = !pack_wanted;  // so that applying acts
    apply_texture_pack();
}

// pack_active records that the last request was handled, not that a pack opened: after a failed
// open it stays true with texture_pack null, so the open isn't retried until a reload or another
// switch.
void VulkanRenderer::Impl::apply_texture_pack() {
    const bool desired = pack_wanted && !pack_held;
    if (desired == pack_active && !pack_reload) return;
    pack_active = desired;
    pack_reload = false;
    // Frames in flight may still sample the images destroyed next, so the device has to be idle
    // first.
    vkDeviceWaitIdle(device);
    replacements->clear();
    // Cached textures carry replacements found in the old pack, so they go even when the pack is
    // merely turned off.
    drop_texture_cache();
    texture_pack.reset();
    if (!desired) {
        pack_status = pack_held ? "Updating" : "Off";
        return;
    }
    const TexturePackLocation location = pack_location();
    pack_folder = location.folder;
    pack_folder_named = location.source != TexturePackSource::data_folder;
    std::string error;
    texture_pack = TexturePack::open(pack_folder, disc_id(), error);
    if (texture_pack != nullptr) {
        const size_t files = texture_pack->files.size();
        const std::string count = std::to_string(files) + (files == 1 ? " texture" : " textures");
        pack_status = count;
        std::cout << "[texpack] " << count << " from " << install::path_to_utf8(pack_folder) << '\n';
        return;
    }
    // The error_code overload reports a missing or unreadable folder as false instead of throwing.
    std::error_code ignored;
    if (std::filesystem::is_directory(pack_folder, ignored)) {
        pack_status = "Not loaded: " + error;
    } else if (pack_folder_named) {
        pack_status = "Folder missing: " + install::path_to_utf8(pack_folder);
    } else {
        pack_status = "Not installed";
    }
    std::cout << "[texpack] " << error << '\n';
}

void VulkanRenderer::Impl::begin_pack_frame() {
    replacements->begin_frame(frames_presented);
    if (texture_pack != nullptr && frames_presented % 60 == 0 && texture_pack_trace()) {
        std::cout << "[texpack] frame " << frames_presented << ": " << replaced_draws << " draws replaced in 60 frames, "
                  << replacements->resident_count() << " images on the GPU ("
                  << replacements->resident_bytes() / 1'000'000 << " MB)\n";
        replaced_draws = 0;
    }
}

void VulkanRenderer::set_texture_pack(bool on) {
    if (impl_ != nullptr) impl_->pack_wanted = on;
}

void VulkanRenderer::reload_texture_pack() {
    if (impl_ != nullptr) impl_->pack_reload = true;
}

void VulkanRenderer::hold_texture_pack(bool hold) {
    if (impl_ != nullptr) impl_->pack_held = hold;
}

// True once the hold has been applied and the pack object is gone, not as soon as it is requested.
bool VulkanRenderer::texture_pack_held() const {
    return impl_ != nullptr && impl_->pack_held && !impl_->pack_active && impl_->texture_pack == nullptr;
}

std::string VulkanRenderer::texture_pack_status() const {
    if (impl_ == nullptr) return {};
    const Impl& s = *impl_;
    if (s.pack_held) return "Updating";
    // A wish that differs from the applied state, or a reload still waiting, means pack_status is
    // out of date, so the answer comes from the wish.
    if (s.pack_wanted != s.pack_active || s.pack_reload) return s.pack_wanted ? "Loading" : "Off";
    if (s.texture_pack != nullptr) return s.pack_status + ", " + on_the_gpu(*s.replacements);
    return s.pack_status;
}

std::string VulkanRenderer::texture_pack_folder() const { return install::path_to_utf8(pack_location().folder); }

}  // namespace halvard::gpu
