// The game-data install: the game's request to install its data is reported
// as done, though nothing is copied, with a warning once per run.

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "kit/settings/env.h"
#include "kit/utility/dialog_status.h"
#include "kit/utility/utility_dialogs.h"
#include "runtime/runtime.h"

namespace halvard {

namespace {

constexpr uint32_t wrong_status = 0x80110001;
constexpr uint32_t result_offset = 28;

// The one status all the handlers share, kept between calls: 0 none, 1 started, 2 running, 3
// finished, 4 shutting down. It is returned by reference so that a handler can set it or step it
// in place.
uint32_t& gamedata_status() {
    static uint32_t status = 0;
    return status;
}

void trace_record(const corvane::GuestMemory& memory, uint32_t address) {
    const uint32_t size = memory.load32(address);
    char text[64];
    std::snprintf(text, sizeof text, "0x%08X size=%u", address, size);
    std::cout << "[gamedata] InitStart params=" << text << "\n";
    // The size is capped before it is rounded up to whole rows of 16, so the dump stays within 256
    // bytes and the addition cannot wrap: 40 gives 48, 600 gives 256.
    const uint32_t bytes = (std::min<uint32_t>(size, 256) + 15) / 16 * 16;
    for (uint32_t line = 0; line < bytes; line += 16) {
        std::snprintf(text, sizeof text, "[gamedata]   +0x%08X ", line);
        std::string out = text;
        // Checked byte by byte, so a row that reaches the end of guest memory is cut short there.
        for (uint32_t i = 0; i < 16 && memory.contains(address + line + i, 1); ++i) {
            std::snprintf(text, sizeof text, "%02X ", memory.load8(address + line + i));
            out += text;
        }
        std::cout << out << "\n";
    }
    std::cout.flush();
}

void init_start(corvane::Runtime& runtime, corvane::AllegrexContext& cpu) {
    const uint32_t address = cpu.gpr[corvane::reg::a0];
    log_once("gamedata-install",
             "[gamedata] the game asked the shell to install its data; the dialog reports success but nothing has "
             "been copied, so anything the game expects to find installed is not there");
    if (env_set("TRACE_SAVEDATA") && address != 0)
        trace_record(runtime.memory, address);
    if (address != 0)
        runtime.memory.store32(address + result_offset, 0);
    gamedata_status() = 1;
    kernel().finish(cpu, 0);
}

// Steps the same status as get_status: from 1, an update makes it 2, and the next poll returns 2
// and leaves 3.
void update(corvane::Runtime&, corvane::AllegrexContext& cpu) {
    advance_dialog_status(gamedata_status());
    kernel().finish(cpu, 0);
}

void get_status(corvane::Runtime&, corvane::AllegrexContext& cpu) {
    // Read before the step, so the game sees each state it polls: after a start, polls alone
    // return 1, 2, 3 and then stay at 3; after a shutdown they return 4, then 0.
    const uint32_t status = gamedata_status();
    advance_dialog_status(gamedata_status());
    kernel().finish(cpu, status);
}

// Accepts every state but 0, so a dialog can be shut down before it has finished.
void shutdown_start(corvane::Runtime&, corvane::AllegrexContext& cpu) {
    if (gamedata_status() == 0) {
        kernel().finish(cpu, wrong_status);
        return;
    }
    gamedata_status() = 4;
    kernel().finish(cpu, 0);
}

// With no dialog open the status stays 0, and the call still returns 0.
void abort_install(corvane::Runtime&, corvane::AllegrexContext& cpu) {
    if (gamedata_status() != 0)
        gamedata_status() = 4;
    kernel().finish(cpu, 0);
}

}  // namespace

namespace gamedata_install {
// The status is static and would otherwise carry over from one test to the next.
void reset_for_tests() { gamedata_status() = 0; }
}  // namespace gamedata_install

void register_gamedata_install(HleRegistrar& registrar) {
    registrar.add("sceUtility", "sceUtilityGamedataInstallInitStart", init_start);
    registrar.add("sceUtility", "sceUtilityGamedataInstallUpdate", update);
    registrar.add("sceUtility", "sceUtilityGamedataInstallGetStatus", get_status);
    registrar.add("sceUtility", "sceUtilityGamedataInstallShutdownStart", shutdown_start);
    registrar.add("sceUtility", "sceUtilityGamedataInstallAbort", abort_install);
}

}  // namespace halvard
