#pragma once
// A one-line text shortened to a width: what does not fit gives way to an ellipsis in its
// middle, so that both its start and its end stay in sight. Names that differ only at their
// end (dated folders, an image's disc id) still read apart. Cuts fall between UTF-8 code
// points. Measured with the current Dear ImGui font.

#include <string>
#include <string_view>

namespace halvard::ui {

// The text as it stands when it fits in `width` pixels at `font_size` (0: the current size);
// else its start, "…" and its end, as much as fits, the end given the larger share.
std::string fit_text(std::string_view text, float width, float font_size = 0.0f);

}  // namespace halvard::ui
