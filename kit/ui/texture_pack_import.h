#pragma once
// The logic behind the texture-pack import screen: its stages, the review of a chosen folder
// on a thread of its own (polled each frame, never waited for), the copy into the data
// folder or the use of the pack where it lies, the install once the renderer has let go of
// its pack, and the outcome the last stage shows. Main thread only, but for the review task
// and the copy's thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "kit/gpu/texture_pack/texture_pack_check.h"
#include "kit/gpu/texture_pack/texture_pack_import.h"
#include "kit/gpu/texture_pack/texture_pack_location.h"

namespace halvard::ui {

class FileBrowser;

enum class ImportStage : uint32_t { closed = 0, browse = 1, checking = 2, review = 3, copying = 4, result = 5 };

struct TexturePackReview {
    gpu::TexturePackCheck check;
    std::filesystem::path in_use_folder;
    uint8_t in_use_kind = 0;  // 0 installed, 1 the folder setting, 2 SKELDA_TEXTURE_PACK
    gpu::TexturePackSummary in_use;
    uint64_t free_bytes = 0;
    bool free_known = false;
    bool same_pack = false;
};

struct TexturePackImportResult {
    bool installed = false;
    bool in_place = false;
    bool cancelled = false;
    std::string message;
    std::filesystem::path folder;
    std::filesystem::path replaced;
    uint64_t textures = 0;
};

struct TexturePackScreenState {
    ImportStage stage = ImportStage::closed;
    std::unique_ptr<FileBrowser> browser;
    std::filesystem::path last_folder;
    std::future<TexturePackReview> review_task;
    std::filesystem::path checking_folder;
    TexturePackReview review;
    std::unique_ptr<gpu::TexturePackCopy> copy;
    bool cancel_requested = false;
    bool installing = false;
    int64_t copy_start_ns = 0;
    TexturePackImportResult result;
    bool focus_action = false;
    bool focus_menu_row = false;
};

TexturePackScreenState& texture_pack_state();

bool texture_pack_screen_open();
// The copy runs: the menu stays open while it does.
bool texture_pack_import_busy();
// Every menu frame, before drawing: finishes a copy.
void texture_pack_import_tick();

// The screen's actions.
void set_import_stage(ImportStage stage);
void begin_review(const std::filesystem::path& folder);
void take_review();
void start_copy();
void use_in_place();
void request_cancel();
void show_result(TexturePackImportResult result);
void close_texture_pack_screen();

// The steps of a review: check, location, summary and free space of the pack services.
// A review that throws ends in a refusal "The folder could not be checked: <reason>".
struct TexturePackReviewSteps {
    std::function<gpu::TexturePackCheck(const std::filesystem::path&, const std::string&)> check =
        gpu::check_texture_pack;
    std::function<gpu::TexturePackLocation(const std::filesystem::path&, const std::string&, const std::string&)>
        location = gpu::texture_pack_location;
    std::function<gpu::TexturePackSummary(const std::filesystem::path&, const std::string&)> summarize =
        gpu::summarize_texture_pack;
    std::function<bool(const std::filesystem::path&, uint64_t&)> free_space = gpu::texture_pack_free_space;
};
TexturePackReview review_texture_pack(const std::filesystem::path& folder, const std::string& folder_setting,
                                      const std::filesystem::path& textures_root, const std::string& disc_id,
                                      const TexturePackReviewSteps& steps);

// The review's log line without its "[texpack] " tag.
std::string review_log_text(const TexturePackReview& review);
// The game's disc id without a dash, and the installed pack's folder.
std::string pack_disc_id();
std::filesystem::path installed_pack_folder();
// The textures root, or an empty path when the user data folder is unknown.
std::filesystem::path pack_textures_root();

// Tests only: the review steps used by the next review, and forgetting the screen.
TexturePackReviewSteps& texture_pack_review_steps();
void reset_texture_pack_screen_for_tests();

}  // namespace halvard::ui
