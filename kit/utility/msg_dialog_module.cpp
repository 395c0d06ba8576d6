// The message dialog: the game's notices, errors and yes/no questions are
// logged and answered at once as if the player had confirmed them.

#include <iostream>
#include <string>

#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "kit/savedata/save_names.h"
#include "kit/utility/dialog_status.h"
#include "kit/utility/utility_dialogs.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace halvard {

namespace {

// Returned by shutdown_start when the status is 0.
constexpr uint32_t wrong_status = 0x80110001;

namespace record {
constexpr uint32_t size = 0;
constexpr uint32_t result = 28;
constexpr uint32_t mode = 52;
constexpr uint32_t error_code = 56;
constexpr uint32_t message = 60;
constexpr uint32_t message_bytes = 512;
constexpr uint32_t options = 572;
constexpr uint32_t button = 576;
constexpr uint32_t full_size = 580;  // records this long carry the options and the button
}  // namespace record

constexpr uint32_t option_yes_no = 0x10;
constexpr uint32_t option_default_no = 0x100;

// 0 means no dialog, init_start sets 1 and shutdown_start sets 4. The steps in between are made by
// advance_dialog_status, which changes the value through this reference.
uint32_t& msg_dialog_status() {
    static uint32_t status = 0;
    return status;
}

void log_line(const std::string& text) { std::cerr << "[msgdialog] " << text << std::endl; }

// The whole answer is given inside this call: the results are in the guest's record before the
// status becomes 1, so a game that polls the status finds them ready.
void init_start(corvane::Runtime& runtime, corvane::AllegrexContext& cpu) {
    corvane::GuestMemory& memory = runtime.memory;
    const uint32_t address = cpu.gpr[corvane::reg::a0];
    // A record shorter than 580 bytes ends before the options or the button. Its options count as
    // 0 and no button is stored, since a write at offset 576 could land in whatever the guest
    // keeps after the record.
    const bool is_short = memory.load32(address + record::size) < record::full_size;
    const uint32_t options = is_short ? 0 : memory.load32(address + record::options);
    // A mode of 0 carries an error code, any other value carries text.
    if (memory.load32(address + record::mode) != 0) {
        // The guest's text is escaped so that it cannot make lines of its own.
        std::string line = "\"" + savedata::log_text(read_cstring(memory, address + record::message, record::message_bytes)) + "\"";
        if (options & option_yes_no)
            line += " [yes/no]";
        // This option only adds to the log: options 0x110 give "[yes/no] [default no] -> yes".
        if (options & option_default_no)
            line += " [default no]";
        line += " -> ";
        line += (options & option_yes_no) ? "yes" : "ok";
        log_line(line);
    } else {
        log_line("error " + corvane::hex32(memory.load32(address + record::error_code)));
    }
    if (!is_short)
        memory.store32(address + record::button, 1);
    memory.store32(address + record::result, 0);
    msg_dialog_status() = 1;
    kernel().finish(cpu, 0);
}

void update(corvane::Runtime&, corvane::AllegrexContext& cpu) {
    advance_dialog_status(msg_dialog_status());
    kernel().finish(cpu, 0);
}

void get_status(corvane::Runtime&, corvane::AllegrexContext& cpu) {
    // Copied before the advance, so the guest is told the state the dialog was in, not the one it
    // moves to now.
    const uint32_t status = msg_dialog_status();
    advance_dialog_status(msg_dialog_status());
    kernel().finish(cpu, status);
}

// Refused only when there is no dialog. Closing before status 3 is logged but still moves on to 4.
void shutdown_start(corvane::Runtime&, corvane::AllegrexContext& cpu) {
    uint32_t& status = msg_dialog_status();
    if (status == 0) {
        kernel().finish(cpu, wrong_status);
        return;
    }
    if (status != 3)
        log_line("ShutdownStart before the dialog finished");
    status = 4;
    kernel().finish(cpu, 0);
}

}  // namespace

namespace msg_dialog {
void reset_for_tests() { msg_dialog_status() = 0; }
}  // namespace msg_dialog

void register_msg_dialog(HleRegistrar& registrar) {
    registrar.add("sceUtility", "sceUtilityMsgDialogInitStart", init_start);
    registrar.add("sceUtility", "sceUtilityMsgDialogUpdate", update);
    registrar.add("sceUtility", "sceUtilityMsgDialogGetStatus", get_status);
    registrar.add("sceUtility", "sceUtilityMsgDialogShutdownStart", shutdown_start);
}

}  // namespace halvard
