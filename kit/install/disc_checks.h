#pragma once
// The setup's check of a chosen disc image: an uncompressed ISO 9660 image of
// the one PSP disc the game profile supports, with a plain ELF executable.
// It only reads; every refusal is an InstallError with a sentence for the player.

#include "kit/install/install_errors.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace halvard {
class IsoImage;
struct GameProfile;
}  // namespace halvard

namespace halvard::install {

struct ImageInfo {
    uint64_t size = 0;  // the image file's size in bytes
};

struct CheckedImage {
    ImageInfo info;
    std::vector<uint8_t> executable;  // the disc's BOOT.BIN, whole
};

// examine_image without the executable's bytes.
ImageInfo check_image(const std::filesystem::path& image);

// The check against the process's game profile, or against the given one.
// Throws InstallError with the message of the first failed check; an
// executable the profile does not know but admits gets one warning on stderr.
CheckedImage examine_image(const std::filesystem::path& image);
CheckedImage examine_image(const std::filesystem::path& image, const GameProfile& profile);

// The whole content of a file of the image, from its entry's sector and size.
// Throws InstallError when the image ends before the file does.
std::vector<uint8_t> read_image_file(IsoImage& iso, uint32_t lba, uint32_t size);

}  // namespace halvard::install
