/*
 * Takes a texture pack from a chosen folder to use in the game, as a series of stages kept in one
 * shared state. begin_review checks the folder on a detached thread and take_review collects the
 * answer; from there start_copy copies the pack to a staging folder, or use_in_place points the
 * setting at it where it lies. texture_pack_import_tick has to be called repeatedly during a copy,
 * as it notices the end and does the install, once the renderer has let go of the current pack.
 * Both ways end in show_result.
 */
#include "kit/ui/texture_pack_import.h"

#include "kit/gpu/texture_pack/texture_pack_renderer.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/settings.h"
#include "kit/settings/user_data.h"
#include "kit/ui/file_browser.h"
#include "kit/ui/layer.h"
#include "kit/ui/texture_pack_import_screen.h"
#include "kit/ui/widgets.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <iostream>
#include <system_error>
#include <thread>

namespace halvard::ui {
namespace {

// Compares what the paths lead to, not their spelling; an error, as when neither exists, counts as
// different.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    const bool same = std::filesystem::equivalent(a, b, error);
    return !error && same;
}

bool folder_exists(const std::filesystem::path& path) {
    std::error_code error;
    return !path.empty() && std::filesystem::exists(path, error) && !error;
}

std::string utf8(const std::filesystem::path& path) { return install::path_to_utf8(path); }

// The renderer's pack switch, unless the environment forces the setting.
void switch_pack_on() {
    if (!settings::overridden_by("video.texture_pack").empty()) return;
    // This changes the setting in memory only; the callers save it afterwards.
    settings::current().texture_pack = true;
    if (gpu::TexturePackRenderer* renderer = gpu::texture_pack_renderer()) renderer->set_texture_pack(true);
}

void reload_pack() {
    if (gpu::TexturePackRenderer* renderer = gpu::texture_pack_renderer()) renderer->reload_texture_pack();
}

}  // namespace

TexturePackScreenState& texture_pack_state() {
    static TexturePackScreenState s;
    return s;
}

TexturePackReviewSteps& texture_pack_review_steps() {
    static TexturePackReviewSteps steps;
    return steps;
}

std::string pack_disc_id() {
    const char* id = game().disc_id;
    return id ? id : "";
}

// A root that cannot be found comes back as an empty path instead of an exception.
std::filesystem::path pack_textures_root() {
    try {
        return gpu::textures_root();
    } catch (const std::exception&) {
        return {};
    }
}

std::filesystem::path installed_pack_folder() { return pack_textures_root() / pack_disc_id(); }

bool texture_pack_screen_open() { return texture_pack_state().stage != ImportStage::closed; }
// Stays true past the copying itself, through the wait for the renderer and the install, since the
// stage changes only with the result.
bool texture_pack_import_busy() { return texture_pack_state().stage == ImportStage::copying; }

void set_import_stage(ImportStage stage) {
    TexturePackScreenState& s = texture_pack_state();
    s.stage = stage;
    if (stage == ImportStage::closed) return;
    s.focus_action = true;
    scroll_content_to_top();
}

TexturePackReview review_texture_pack(const std::filesystem::path& folder, const std::string& folder_setting,
                                      const std::filesystem::path& textures_root, const std::string& disc_id,
                                      const TexturePackReviewSteps& steps) {
    TexturePackReview review;
    // The folder can vanish or fail to read, and memory can run out: the player sees why
    // instead of the program ending inside the menu's frame.
    try {
        review.check = steps.check(folder, disc_id);
        const gpu::TexturePackLocation location = steps.location(textures_root, disc_id, folder_setting);
        review.in_use_folder = location.folder;
        review.in_use_kind = static_cast<uint8_t>(location.source);
        review.in_use = steps.summarize(review.in_use_folder, disc_id);
        review.free_known = steps.free_space(textures_root, review.free_bytes);
        review.same_pack = !review.check.pack.empty() && folder_exists(review.in_use_folder) &&
                           same_folder(review.check.pack, review.in_use_folder);
        return review;
    } catch (const std::exception& error) {
        // Starting afresh drops whatever the steps filled in before the failure, so no half-made
        // review is handed back.
        review = TexturePackReview{};
        review.check.folder = folder;
        review.check.problem = std::string("The folder could not be checked: ") + error.what();
    } catch (...) {
        review = TexturePackReview{};
        review.check.folder = folder;
        review.check.problem = "The folder could not be checked: an unknown error.";
    }
    return review;
}

// Bytes are given in whole millions, rounded down: 1,999,999 reads as 1 MB. A refusal can follow
// either form, with a pack found or not.
std::string review_log_text(const TexturePackReview& review) {
    const gpu::TexturePackCheck& c = review.check;
    std::string text = "import from " + utf8(c.folder) + ": ";
    if (c.pack.empty()) {
        text += "no pack found";
    } else {
        text += utf8(c.pack) + ", " + count_text(c.key_count, "key", "keys") + ", " +
                count_text(c.image_files, "image", "images") + ", " + count_text(c.files, "file", "files") + ", " +
                std::to_string(c.bytes / 1'000'000) + " MB, " + std::to_string(c.missing) + " missing";
        if (!c.pack_disc_id.empty()) text += ", made for " + c.pack_disc_id;
    }
    if (!c.problem.empty()) text += "; refused: " + c.problem;
    return text;
}

void begin_review(const std::filesystem::path& folder) {
    TexturePackScreenState& s = texture_pack_state();
    const std::string setting = settings::current().texture_pack_folder;
    s.checking_folder = folder;
    std::promise<TexturePackReview> promise;
    // A future of a promise never waits when released: a review still running when the
    // player picks another folder ends unobserved, on its own copies of everything.
    s.review_task = promise.get_future();
    // The captures are evaluated on the calling thread, so the setting, root and id are those of
    // the moment the review began. The lambda is mutable because set_value changes the captured
    // promise.
    std::thread([promise = std::move(promise), folder, setting, root = pack_textures_root(), id = pack_disc_id(),
                 steps = texture_pack_review_steps()]() mutable {
        promise.set_value(review_texture_pack(folder, setting, root, id, steps));
    }).detach();
    set_import_stage(ImportStage::checking);
}

void take_review() {
    TexturePackScreenState& s = texture_pack_state();
    if (s.stage != ImportStage::checking || !s.review_task.valid()) return;
    if (s.review_task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    s.review = s.review_task.get();
    s.review_task = {};
    std::cout << "[texpack] " << review_log_text(s.review) << std::endl;
    set_import_stage(ImportStage::review);
}

void start_copy() {
    TexturePackScreenState& s = texture_pack_state();
    const std::filesystem::path root = pack_textures_root();
    std::error_code ignored;
    std::filesystem::create_directories(root, ignored);
    s.installing = false;
    s.cancel_requested = false;
    s.copy_start_ns = now_ns();
    if (!s.copy) s.copy = std::make_unique<gpu::TexturePackCopy>();
    // The copy object is reused, so a cancel left from an earlier import has to be cleared before
    // the start.
    s.copy->cancel = false;
    s.copy->start(s.review.check, root);
    set_import_stage(ImportStage::copying);
}

// Only raises flags. The stage stays at copying until the tick sees the copy's cancelled state; a
// request made after the copy has finished does not stop the install.
void request_cancel() {
    TexturePackScreenState& s = texture_pack_state();
    if (s.copy) s.copy->cancel = true;
    s.cancel_requested = true;
}

void use_in_place() {
    TexturePackScreenState& s = texture_pack_state();
    const std::filesystem::path pack = s.review.check.pack;
    // An empty setting stands for the installed folder, so a pack already there is not recorded by
    // its path.
    if (same_folder(pack, installed_pack_folder()))
        settings::current().texture_pack_folder.clear();
    else
        settings::current().texture_pack_folder = utf8(pack);
    switch_pack_on();
    settings::save();
    reload_pack();
    std::cout << "[texpack] using the pack in place: " << utf8(pack) << std::endl;
    TexturePackImportResult result;
    result.installed = true;
    result.in_place = true;
    result.folder = pack;
    result.textures = s.review.check.key_count;
    show_result(std::move(result));
}

void texture_pack_import_tick() {
    TexturePackScreenState& s = texture_pack_state();
    if (s.stage != ImportStage::copying || !s.copy) return;
    const auto status = s.copy->state.load();
    // Values below 2 count as a copy still under way, so this test depends on the order of State's
    // values.
    if (static_cast<uint32_t>(status) < 2) return;
    // The worker has to be finished before its error and staging folder are read. This runs again
    // on each tick spent waiting for the renderer.
    s.copy->join();
    TexturePackImportResult result;
    if (status == gpu::TexturePackCopy::State::failed) {
        result.message = s.copy->error();
        show_result(std::move(result));
        return;
    }
    if (status == gpu::TexturePackCopy::State::cancelled) {
        result.cancelled = true;
        show_result(std::move(result));
        return;
    }
    gpu::TexturePackRenderer* renderer = gpu::texture_pack_renderer();
    // The hold is asked for once; later ticks pass by here and only test whether it has taken
    // effect.
    if (!s.installing) {
        s.installing = true;
        if (renderer) renderer->hold_texture_pack(true);
    }
    // With no renderer nothing holds the pack.
    if (renderer && !renderer->texture_pack_held()) return;
    const std::filesystem::path root = pack_textures_root();
    const std::filesystem::path backup = gpu::texture_pack_backup_directory(root, std::chrono::system_clock::now());
    std::filesystem::path replaced;
    std::string error;
    if (gpu::install_staged_texture_pack(s.copy->staging, root, pack_disc_id(), backup, replaced, error)) {
        // The new pack lies in the installed folder, which the empty setting selects; a path left
        // here would go on naming another folder.
        settings::current().texture_pack_folder.clear();
        switch_pack_on();
        settings::save();
        std::cout << "[texpack] installed " << utf8(installed_pack_folder());
        if (!replaced.empty()) std::cout << "; the replaced pack is in " << utf8(replaced);
        std::cout << std::endl;
        result.installed = true;
        result.folder = installed_pack_folder();
        result.textures = s.review.check.key_count;
    } else {
        gpu::discard_staged_texture_pack(s.copy->staging);
        std::cout << "[texpack] import failed: " << error << std::endl;
        result.message = error;
    }
    // Success and failure both come through here, because a hold kept after a failed install would
    // leave the renderer's pack held.
    if (renderer) {
        renderer->hold_texture_pack(false);
        renderer->reload_texture_pack();
    }
    s.installing = false;
    result.replaced = replaced;
    show_result(std::move(result));
}

void show_result(TexturePackImportResult result) {
    // The result is stored before the stage changes, so the result stage does not begin with an
    // old one.
    texture_pack_state().result = std::move(result);
    set_import_stage(ImportStage::result);
}

// A review still running is not stopped; its answer goes uncollected because take_review acts only
// in the checking stage.
void close_texture_pack_screen() {
    TexturePackScreenState& s = texture_pack_state();
    set_import_stage(ImportStage::closed);
    s.browser.reset();
    s.focus_menu_row = true;
}

void reset_texture_pack_screen_for_tests() {
    TexturePackScreenState& s = texture_pack_state();
    // The worker must end before the assignment below destroys the copy object it belongs to.
    if (s.copy) s.copy->join();
    s = TexturePackScreenState{};
    texture_pack_review_steps() = TexturePackReviewSteps{};
}

}  // namespace halvard::ui
