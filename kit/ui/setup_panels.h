#pragma once
// Pieces the setup screens and the problem screen share.

#include <filesystem>

namespace halvard::ui {

// The primary button and "Quit" side by side: 2 for "Quit", 1 for the primary, else 0.
// On the first frame the primary takes the focus.
int button_pair(const char* primary, bool first_frame);
// The "Data folder" section with the folder's path, drawn as plain text.
void folder_section(const std::filesystem::path& folder);
// The blank space between the parts of a screen's content, in interface sizes, squeezed
// when the content would not fit its view whole: a screen whose only items to focus are at
// its top would otherwise leave its last lines cut, out of reach of keys and gamepads.
// Kept across the frames of one screen; `begin` and `end` bracket each frame's content.
class ContentSpacing {
public:
    void begin();
    void space(float units);
    void end();

private:
    float squeeze_ = 1.0f;
    float view_ = 0.0f;
    float full_ = 0.0f;
    float drawn_ = 0.0f;
};
// The gamepad's back face button went down this frame (east when south confirms).
bool back_face_pressed();

}  // namespace halvard::ui
