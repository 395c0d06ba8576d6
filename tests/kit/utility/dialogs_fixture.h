#pragma once
// The utility dialogs bound over a fresh guest runtime: direct calls by name,
// a keyboard request record with one input field, and a fake text input screen
// that keeps the request and the answer function it was given.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/hle/hle_registrar.h"
#include "kit/settings/settings.h"
#include "kit/utility/text_input_hooks.h"
#include "kit/utility/utility_dialogs.h"
#include "runtime/nid_registry.h"
#include "tests/support/guest_runtime_test.h"
#include "tests/support/temp_folder.h"

namespace dialogs_test {

constexpr uint32_t record = 0x08A00000;  // keyboard parameters
constexpr uint32_t field = 0x08A01000;   // its input field
constexpr uint32_t description = 0x08A02000;
constexpr uint32_t initial = 0x08A02400;
constexpr uint32_t output = 0x08A03000;
constexpr uint32_t message = 0x08A04000;  // message dialog record
constexpr uint32_t gamedata = 0x08A05000;

class DialogTest : public test_support::GuestRuntimeTest {
protected:
    void SetUp() override {
        start_guest_runtime(folder.path() / "data");
        corvane::add_builtin_nid_table(runtime->nids());
        registrar = std::make_unique<halvard::HleRegistrar>(*runtime);
        halvard::register_osk(*registrar);
        halvard::register_msg_dialog(*registrar);
        halvard::register_gamedata_install(*registrar);
        halvard::reset_utility_dialogs_for_tests();
        halvard::settings::current().name_entry = halvard::settings::NameEntry::keyboard;
        halvard::settings::current().name = "Pilot";
        halvard::set_game_text_input_screen({});
    }
    void TearDown() override {
        halvard::set_game_text_input_screen({});
        halvard::reset_utility_dialogs_for_tests();
        stop_guest_runtime();
    }

    uint32_t call(const std::string& name, std::initializer_list<uint32_t> args = {}) {
        uint32_t nid = 0;
        for (const corvane::NidEntry& entry : runtime->nids().all()) {
            if (entry.module == "sceUtility" && entry.name == name)
                nid = entry.nid;
        }
        return call_bound("sceUtility", name, nid, args);
    }

    // A screen that opens and keeps what it was given.
    void install_screen(bool opens = true) {
        halvard::set_game_text_input_screen(
            [this, opens](halvard::ui::TextInputRequest request, halvard::ui::TextInputAnswer answer) {
                requests.push_back(std::move(request));
                this->answer = std::move(answer);
                return opens;
            });
    }

    void put_utf16(uint32_t address, const std::u16string& text, bool terminate = true) {
        for (size_t i = 0; i < text.size(); ++i)
            memory().store16(address + static_cast<uint32_t>(2 * i), text[i]);
        if (terminate)
            memory().store16(address + static_cast<uint32_t>(2 * text.size()), 0);
    }
    std::vector<uint16_t> units_at(uint32_t address, size_t n) {
        std::vector<uint16_t> units;
        for (size_t i = 0; i < n; ++i)
            units.push_back(memory().load16(address + static_cast<uint32_t>(2 * i)));
        return units;
    }
    // The record with one field: no description, no initial text, the given output
    // length and limit; the output buffer filled with 0xAAAA.
    void make_keyboard(uint32_t output_length, uint32_t output_limit) {
        for (uint32_t i = 0; i < 0x100; i += 4) {
            memory().store32(record + i, 0);
            memory().store32(field + i, 0);
        }
        memory().store32(record + 0, 64);
        memory().store32(record + 48, 1);
        memory().store32(record + 52, field);
        memory().store32(field + 36, output_length);
        memory().store32(field + 40, output);
        memory().store32(field + 48, output_limit);
        for (uint32_t i = 0; i < 64; ++i)
            memory().store16(output + 2 * i, 0xAAAA);
    }
    uint32_t osk_status() { return call("sceUtilityOskGetStatus"); }

    test_support::TempFolder folder;
    std::unique_ptr<halvard::HleRegistrar> registrar;
    std::vector<halvard::ui::TextInputRequest> requests;
    halvard::ui::TextInputAnswer answer;
};

}  // namespace dialogs_test
