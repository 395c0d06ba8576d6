#pragma once
// Pieces the setup screens and the problem screen share.

#include <filesystem>

namespace halvard::ui {

// The primary button and "Quit" side by side: 2 for "Quit", 1 for the primary, else 0.
// On the first frame the primary takes the focus.
int button_pair(const char* primary, bool first_frame);
// The "Data folder" section with the folder's path, drawn as plain text.
void folder_section(const std::filesystem::path& folder);
// The gamepad's back face button went down this frame (east when south confirms).
bool back_face_pressed();

}  // namespace halvard::ui
