#include "kit/ui/screens_closed.h"

namespace halvard::ui {

bool text_input_open() { return false; }
void text_input_frame() {}
bool save_list_open() { return false; }
void save_list_frame() {}

}  // namespace halvard::ui
