/*
 * Registers a callback, so the script's answer is taken on demand, not at wiring.
 */
#include "app/save_hooks.h"

#include "kit/host/input_script.h"
#include "kit/utility/save_list_hooks.h"

namespace skelda_app {

void wire_savedata_hooks() {
    halvard::set_save_answer_source([] { return halvard::host::script::take_save_answer(); });
}

}  // namespace skelda_app
