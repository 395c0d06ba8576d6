/*
 * Turns the raw format and primitive numbers of a draw into fixed listing names by table lookup.
 */
#include "kit/gpu/draw_call.h"

namespace halvard::gpu {

std::string_view texture_format_name(uint8_t format) {
    static constexpr std::string_view names[] = {"5650",   "5551",   "4444", "8888", "CLUT4", "CLUT8",
                                                 "CLUT16", "CLUT32", "DXT1", "DXT3", "DXT5"};
    // The table order must follow the TextureFormat values: 10 gives "DXT5", while 11 is past the
    // end and gives "?".
    return format < std::size(names) ? names[format] : std::string_view("?");
}

std::string_view primitive_name(uint8_t primitive) {
    static constexpr std::string_view names[] = {"points",   "lines",  "linestrip", "triangles",
                                                 "tristrip", "trifan", "sprites"};
    return primitive < std::size(names) ? names[primitive] : std::string_view("?");
}

}  // namespace halvard::gpu
