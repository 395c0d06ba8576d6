// The on-screen keyboard: the game's name entry answered through the
// interface's text input screen, or at once with a fixed name when the player
// chose that or there is no window.

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "kit/savedata/save_names.h"
#include "kit/settings/env.h"
#include "kit/settings/settings.h"
#include "kit/utility/osk_text.h"
#include "kit/utility/text_input_hooks.h"
#include "kit/utility/utility_dialogs.h"
#include "runtime/runtime.h"

namespace halvard {

namespace {

constexpr uint32_t wrong_status = 0x80110001;

namespace params {
constexpr uint32_t size = 0;
constexpr uint32_t result = 28;
constexpr uint32_t field_count = 48;
constexpr uint32_t first_field = 52;
constexpr uint32_t status = 56;
}  // namespace params

namespace field {
constexpr uint32_t description = 28;
constexpr uint32_t initial_text = 32;
constexpr uint32_t output_length = 36;
constexpr uint32_t output = 40;
constexpr uint32_t result = 44;
constexpr uint32_t output_limit = 48;
}  // namespace field

// The one keyboard request in progress. params is the guest address of its record, 0 when there is
// none. An engaged text means an answer is waiting to be delivered, even after a cancel; while it
// is empty at status 2 the game keeps polling.
struct OskState {
    uint32_t params = 0;
    uint32_t status = 0;
    bool cancelled = false;
    std::optional<std::string> text;
};

OskState& state() {
    static OskState instance;
    return instance;
}

// The environment is read at the first call and the result kept, so a later change to the variable
// has no effect.
bool tracing() {
    static const bool on = env_set("TRACE_OSK");
    return on;
}

void trace(const std::string& line) {
    if (tracing())
        std::cout << "[osk-trace] " << line << std::endl;
}

std::string upper_hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string lower_hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// The record's input field, 0 when it has none.
uint32_t input_field(const corvane::GuestMemory& memory, uint32_t record) {
    if (record == 0 || memory.load32(record + params::field_count) == 0)
        return 0;
    return memory.load32(record + params::first_field);
}

// Output length less the terminator, cut to the output limit when there is one.
uint64_t character_limit(const corvane::GuestMemory& memory, uint32_t input) {
    const uint32_t length = memory.load32(input + field::output_length);
    const uint32_t limit = memory.load32(input + field::output_limit);
    // The test for 0 keeps the unsigned subtraction from wrapping to 0xFFFFFFFF. A length of 17
    // gives 16 characters with no output limit, and 8 with an output limit of 8.
    uint64_t characters = length == 0 ? 0 : length - 1;
    if (limit != 0 && characters >= limit)
        characters = limit;
    return characters;
}

// Prints 16 bytes to a line and breaks a line off at the first word outside guest memory, so a bad
// address from the game cannot make the trace itself fail.
void trace_words(const corvane::GuestMemory& memory, const std::string& name, uint32_t address, uint32_t bytes) {
    for (uint32_t line = 0; line < bytes; line += 16) {
        std::string text = "  " + name + " +" + lower_hex(line) + ":";
        for (uint32_t word = line; word < line + 16 && word < bytes; word += 4) {
            if (!memory.contains(address + word, 4))
                break;
            text += " " + upper_hex(memory.load32(address + word));
        }
        trace(text);
    }
}

void trace_params(const corvane::GuestMemory& memory, uint32_t record) {
    if (record == 0 || !memory.contains(record, 4))
        return;
    // The size comes from the guest and may be anything, so the dump is capped at 256 bytes.
    trace_words(memory, "params", record, std::min<uint32_t>(memory.load32(record + params::size), 256));
    // Eight bytes cover both field_count and first_field, the two words input_field reads.
    if (!memory.contains(record + params::field_count, 8))
        return;
    const uint32_t input = input_field(memory, record);
    if (input == 0)
        return;
    trace_words(memory, "field", input, 64);
    for (uint32_t offset = 0; offset < 64; offset += 4) {
        if (!memory.contains(input + offset, 4))
            break;
        const uint32_t word = memory.load32(input + offset);
        // Words whose top byte ends in hex digit 8, such as 0x08900000 or 0x48900000, are taken
        // for pointers to text. Up to 40 units are shown from each, stopping after a 0 unit.
        if (((word >> 24) & 0xF) != 8)
            continue;
        std::string text = "  field+" + std::to_string(offset) + " -> @" + upper_hex(word) + ":";
        for (uint32_t i = 0; i < 40 && memory.contains(word + 2 * i, 2); ++i) {
            const uint16_t unit = memory.load16(word + 2 * i);
            text += " " + lower_hex(unit);
            if (unit == 0)
                break;
        }
        trace(text);
    }
}

// Keeps the status in the guest's record equal to the one held here. params has to be set before
// the call, or the record does not get the new value.
void set_status(corvane::GuestMemory& memory, uint32_t status) {
    OskState& s = state();
    s.status = status;
    if (s.params != 0)
        memory.store32(s.params + params::status, status);
}

// Writes the waiting answer into the guest's record and moves the status to 3. Called by update or
// get_status, whichever comes first once the status is 2 and a text is there.
void deliver_result(corvane::GuestMemory& memory) {
    OskState& s = state();
    const std::string text = s.text.value_or("");
    const bool cancelled = s.cancelled;
    // Emptied after the copies are taken, which marks the answer as used.
    s.text.reset();
    if (s.params != 0) {
        if (const uint32_t input = input_field(memory, s.params)) {
            if (cancelled) {
                // The field's result is 1 for cancelled and 2 for entered, while the record's own
                // result below is 1 for cancelled and 0 for entered. On a cancel the output buffer
                // is left as it was.
                memory.store32(input + field::result, 1);
            } else {
                if (const uint32_t output = memory.load32(input + field::output))
                    osk::write_utf16(memory, output, text, character_limit(memory, input));
                memory.store32(input + field::result, 2);
            }
        }
        memory.store32(s.params + params::result, cancelled ? 1 : 0);
    }
    // Set last, so that a game seeing 3 in its record finds the text and results already written.
    set_status(memory, 3);
    std::cout << "[osk] " << (cancelled ? std::string("cancelled") : "entered \"" + savedata::log_text(text) + "\"")
              << std::endl;
}

// The game's own initial text wins; the name from the settings is used when that is empty.
void answer_at_once(const std::string& initial_text) {
    OskState& s = state();
    s.text = initial_text.empty() ? settings::current().name : initial_text;
    s.cancelled = false;
}

// Either leaves an answer in the state at once or opens the keyboard, whose callback leaves it
// later. Delivery is the same for both.
void answer_request(corvane::GuestMemory& memory, uint32_t record) {
    const uint32_t input = input_field(memory, record);
    if (input == 0) {
        answer_at_once("");
        return;
    }
    const std::string initial_text = osk::read_utf16(memory, memory.load32(input + field::initial_text));
    const uint64_t limit = character_limit(memory, input);
    // With a limit of 0 no character would fit, so the keyboard is not opened.
    if (settings::current().name_entry != settings::NameEntry::keyboard || limit == 0) {
        answer_at_once(initial_text);
        return;
    }
    ui::TextInputRequest request;
    request.title = osk::read_utf16(memory, memory.load32(input + field::description));
    if (request.title.empty())
        request.title = "Enter a name";
    request.initial_text = initial_text;
    request.max_length = static_cast<size_t>(limit);
    request.accept = ui::name_character;
    // An empty optional from the screen means cancelled. A text is stored even then, because its
    // presence is what lets update and get_status finish the request.
    const bool open = open_game_text_input(std::move(request), [](std::optional<std::string> entered) {
        OskState& s = state();
        s.cancelled = !entered.has_value();
        s.text = entered.value_or("");
    });
    if (open) {
        std::cout << "[osk] on-screen keyboard open, up to " << limit << " characters" << std::endl;
        return;
    }
    // The request was moved into the failed call, so the fallback uses the separate copy of the
    // initial text.
    answer_at_once(initial_text);
}

void init_start(corvane::Runtime& runtime, corvane::AllegrexContext& cpu) {
    const uint32_t record = cpu.gpr[corvane::reg::a0];
    OskState& s = state();
    if (tracing()) {
        trace("InitStart " + upper_hex(record) + ", status " + std::to_string(s.status));
        trace_params(runtime.memory, record);
    }
    // A new request is taken only at status 0, which get_status restores after a shutdown.
    if (s.status != 0) {
        kernel().finish(cpu, wrong_status);
        return;
    }
    // The order matters: the record must be known before set_status can write 1 into it, and the
    // old answer must be cleared before answer_request, which may already store the new one.
    s.params = record;
    s.text.reset();
    s.cancelled = false;
    set_status(runtime.memory, 1);
    answer_request(runtime.memory, record);
    kernel().finish(cpu, 0);
}

void update(corvane::Runtime& runtime, corvane::AllegrexContext& cpu) {
    OskState& s = state();
    trace("Update(" + std::to_string(cpu.gpr[corvane::reg::a0]) + "), status " + std::to_string(s.status));
    // An answer that is ready at status 1 waits here until get_status has moved the status to 2.
    if (s.status == 2 && s.text)
        deliver_result(runtime.memory);
    kernel().finish(cpu, 0);
}

// Reports the status from before this call's step. With an answer ready at once and no Update in
// between, the game reads 1, 2, then 3 until it calls ShutdownStart, then 4 and 0.
void get_status(corvane::Runtime& runtime, corvane::AllegrexContext& cpu) {
    OskState& s = state();
    const uint32_t status = s.status;
    if (status == 4) {
        set_status(runtime.memory, 0);
        // Cleared after set_status, which still needs the address to write the final 0 into the
        // record.
        s.params = 0;
    } else if (status == 2 && s.text) {
        deliver_result(runtime.memory);
    } else if (status == 1) {
        set_status(runtime.memory, 2);
    }
    trace("GetStatus -> " + std::to_string(status));
    kernel().finish(cpu, status);
}

void shutdown_start(corvane::Runtime& runtime, corvane::AllegrexContext& cpu) {
    OskState& s = state();
    if (tracing()) {
        trace("ShutdownStart, status " + std::to_string(s.status));
        trace_params(runtime.memory, s.params);
    }
    // Accepted only once the result is delivered; at any other status the game gets wrong_status
    // and nothing changes.
    if (s.status != 3) {
        kernel().finish(cpu, wrong_status);
        return;
    }
    set_status(runtime.memory, 4);
    kernel().finish(cpu, 0);
}

}  // namespace

namespace osk {
void reset_for_tests() { state() = OskState{}; }
}  // namespace osk

void register_osk(HleRegistrar& registrar) {
    registrar.add("sceUtility", "sceUtilityOskInitStart", init_start);
    registrar.add("sceUtility", "sceUtilityOskUpdate", update);
    registrar.add("sceUtility", "sceUtilityOskGetStatus", get_status);
    registrar.add("sceUtility", "sceUtilityOskShutdownStart", shutdown_start);
}

}  // namespace halvard
