#pragma once
// The installation of a checked disc image into the user data folder:
// disc.iso (a copy, or the image used where it lies), EBOOT.ELF and the
// disc_image setting. Every file is written under a ".part" name first and
// moved into place when complete, EBOOT.ELF last (it marks the folder installed).

#include "kit/install/disc_checks.h"
#include "kit/install/install_errors.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvard {
struct GameProfile;
}

namespace halvard::install {

enum class ImageStorage {
    copy = 0,      // copied into the folder as disc.iso
    in_place = 1,  // played from where it lies; settings.ini names its absolute path
};

// Stage text, done, total. A front end may throw InstallCancelled from it.
using ProgressFunction = std::function<void(const std::string& stage, uint64_t done, uint64_t total)>;
using StepProgress = std::function<void(uint64_t done, uint64_t total)>;

inline constexpr uint64_t copy_block_size = 8 * 1024 * 1024;
inline constexpr uint64_t copy_space_reserve = 64 * 1024 * 1024;

// Sets up the game from the image. Throws InstallError for every failure and
// passes InstallCancelled on; neither leaves a ".part" file of this run behind.
void install(const std::filesystem::path& image, ImageStorage storage, const std::filesystem::path& data_folder,
             const ProgressFunction& progress);
// The steps themselves, without the conversion of failures; only install calls it.
void install_checked(const std::filesystem::path& image, ImageStorage storage,
                     const std::filesystem::path& data_folder, const ProgressFunction& progress);

// The executable as EBOOT.ELF holds it (the plain ELF unchanged). Throws
// corvane::Error for an executable the profile neither knows nor admits.
std::vector<uint8_t> prepare_executable(std::span<const uint8_t> executable, const StepProgress& progress);
std::vector<uint8_t> prepare_executable(std::span<const uint8_t> executable, const StepProgress& progress,
                                        const GameProfile& profile);

// Bytes the process may use on the volume of the path (or of its nearest
// existing ancestor); no value when the system cannot tell.
std::optional<uint64_t> available_space(const std::filesystem::path& path);
// The image's size plus the 64 MiB reserve.
uint64_t space_needed_to_copy(const ImageInfo& info);
// Rounded to the nearest MiB, halves up: "964 MB".
std::string megabytes_text(uint64_t bytes);

// Tests only: the free-space query install uses in place of available_space;
// an empty function restores available_space.
using SpaceQuery = std::function<std::optional<uint64_t>(const std::filesystem::path&)>;
void set_space_query_for_tests(SpaceQuery query);
// Tests only: called after each step that changes the folder once the files are written
// ("files written", "disc image moved", "settings saved", "executable moved").
void set_step_hook_for_tests(std::function<void(const char* step)> hook);

}  // namespace halvard::install
