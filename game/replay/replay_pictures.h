#pragma once
// The replay's pictures: temporary captures, BMP reading and the pixel comparison with
// its tolerance.

#include <cstdint>
#include <string>
#include <vector>

#include "game/replay/private_folder.h"

namespace skelda::replay {

// Three bytes a pixel (red, green, blue), rows from the top, no padding.
struct RgbImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
};

struct ImageDiff {
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t differing = 0;
    uint64_t total = 0;
    double fraction = 0.0;
};

// The private temporary folder of one comparison's captures: made at the first capture
// and removed with every capture in it when the comparison ends, however it ends.
class CaptureFolder {
public:
    // A capture path for `tag` ("0", "1", "prefix_a", "prefix_b"); "" when no folder can be made.
    std::string path(const std::string& tag);

private:
    gerec::PrivateFolder folder_{"ge_replay-"};
};

bool read_bmp_file(const std::string& path, RgbImage& image, std::string& error);
bool decode_bmp(const uint8_t* bytes, uint64_t size, RgbImage& image, std::string& error);

// Pictures of one size are compared as they are; of two sizes, both at 480x272 by
// nearest sampling. A pixel differs when a channel differs by more than the tolerance.
ImageDiff compare_images(const RgbImage& a, const RgbImage& b, int tolerance);
// "diff 0.000000 (tol 0, 0/130560 px at 480x272) PASS"
std::string diff_text(const ImageDiff& diff, int tolerance, double max_fraction);

}  // namespace skelda::replay
