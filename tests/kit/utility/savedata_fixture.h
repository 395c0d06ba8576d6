/*
 * Gives savedata tests a runtime, a temporary memory stick and helpers that act as the game would.
 * A test builds a request in guest memory, starts it through the bound handler and reads the
 * result from the same record. Answers the module asks for come from a queue that the test fills
 * beforehand. The kernel, the answer source and the list screen are shared beyond one test, so
 * SetUp and TearDown both put them back.
 */
#pragma once
// A fresh runtime with the savedata utility bound over an empty memory stick,
// direct calls of its four functions, and a request record in guest memory.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "kit/savedata/player_keys.h"
#include "kit/utility/save_list_hooks.h"
#include "kit/utility/savedata_dialog.h"
#include "kit/utility/savedata_module.h"
#include "runtime/nid_registry.h"
#include "runtime/runtime.h"
#include "tests/support/temp_folder.h"

namespace savedata_module_test {

namespace fs = std::filesystem;

// The four areas lie 64 KiB apart, so the 1536-byte request and small test data cannot run into
// each other.
constexpr uint32_t request = 0x08A00000;  // the request record
constexpr uint32_t data = 0x08A10000;     // the data buffer
constexpr uint32_t names = 0x08A20000;    // a save name list
constexpr uint32_t records = 0x08A30000;  // size and listing records

class SavedataTest : public ::testing::Test {
protected:
    void SetUp() override {
        halvard::reset_kernel_for_tests();
        runtime = std::make_unique<corvane::Runtime>(0x2000000);
        corvane::add_builtin_nid_table(runtime->nids());
        registrar = std::make_unique<halvard::HleRegistrar>(*runtime);
        ms0 = folder.path() / "ms0";
        fs::create_directories(ms0);
        halvard::register_savedata(*registrar, ms0);
        halvard::reset_savedata_for_tests();
        halvard::savedata::set_player_keys_for_tests(halvard::savedata::PlayerKeys{});
        // Answers are given out in the order they were queued, and an empty queue gives no answer.
        // The function holds a pointer to this fixture, which is why TearDown has to remove it.
        halvard::set_save_answer_source([this]() -> std::optional<std::string> {
            if (answers.empty())
                return std::nullopt;
            std::string answer = answers.front();
            answers.pop_front();
            return answer;
        });
        halvard::set_save_list_screen({});
    }
    void TearDown() override {
        halvard::set_save_answer_source({});
        halvard::set_save_list_screen({});
        halvard::savedata::set_player_keys_for_tests(std::nullopt);
        halvard::reset_kernel_for_tests();
    }

    // Finds the function's number by name and runs its handler directly, without guest code. An
    // unknown name leaves the number at 0 and is reported as not bound. The check cannot be an
    // ASSERT, which needs a function returning void.
    uint32_t call(const std::string& name, uint32_t a0 = 0) {
        uint32_t nid = 0;
        for (const corvane::NidEntry& entry : runtime->nids().all()) {
            if (entry.module == "sceUtility" && entry.name == name)
                nid = entry.nid;
        }
        const corvane::HleHandler* handler = runtime->find_hle("sceUtility", nid);
        EXPECT_NE(handler, nullptr) << name << " is not bound";
        if (handler == nullptr)
            return 0xDEADBEEF;
        runtime->cpu().gpr[corvane::reg::a0] = a0;
        // The return register starts with a marker, so a handler that sets no result does not pass
        // for a success.
        runtime->cpu().gpr[corvane::reg::v0] = 0xDEADBEEF;
        // The call runs on a copy, so it does not depend on the registry's entry staying in place
        // meanwhile.
        const corvane::HleHandler copy = *handler;
        copy(*runtime, runtime->cpu());
        return runtime->cpu().gpr[corvane::reg::v0];
    }
    uint32_t init_start() { return call("sceUtilitySavedataInitStart", request); }
    uint32_t status() { return call("sceUtilitySavedataGetStatus"); }
    uint32_t shutdown() { return call("sceUtilitySavedataShutdownStart"); }
    // InitStart, then the result word.
    uint32_t run() {
        // The result is read straight after InitStart, with no status read in between.
        EXPECT_EQ(init_start(), 0u);
        return word(28);
    }

    corvane::GuestMemory& memory() { return runtime->memory; }
    void set_word(uint32_t offset, uint32_t value) { memory().store32(request + offset, value); }
    uint32_t word(uint32_t offset) { return memory().load32(request + offset); }
    // Fills the whole width, so a shorter text also clears what was there. A text as long as the
    // width gets no terminator, and a longer one is cut.
    void set_text(uint32_t address, const std::string& text, uint32_t width) {
        for (uint32_t i = 0; i < width; ++i)
            memory().store8(address + i, i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
    }
    // Stops at the first NUL or at the width, so a field filled to its end is read correctly.
    std::string text_at(uint32_t address, uint32_t width) {
        std::string text;
        for (uint32_t i = 0; i < width; ++i) {
            const uint8_t c = memory().load8(address + i);
            if (c == 0)
                break;
            text += static_cast<char>(c);
        }
        return text;
    }
    void put_bytes(uint32_t address, const std::vector<uint8_t>& bytes) { memory().copy_in(address, bytes); }
    std::vector<uint8_t> bytes_at(uint32_t address, size_t n) {
        std::vector<uint8_t> bytes(n);
        memory().copy_out(address, bytes);
        return bytes;
    }

    // A request of the given mode and save name for this game's DATA.BIN, with the data buffer.
    void make_request(uint32_t mode, const std::string& save_name, uint32_t size = 1536,
                      const std::string& game = "ZKXQ40271") {
        // Clears the whole record, including the list address at 96, so set_name_list has to come
        // after this.
        for (uint32_t i = 0; i < 1536; i += 4)
            memory().store32(request + i, 0);
        set_word(0, size);
        set_word(48, mode);
        set_text(request + 60, game, 13);
        // The 20 bytes of the save name end at 96, exactly where the list address begins.
        set_text(request + 76, save_name, 20);
        set_text(request + 100, "DATA.BIN", 13);
        set_word(116, data);
        set_word(120, 256);
    }
    // A SAVE request of n bytes counting from start.
    void make_save(const std::string& save_name, uint32_t n, uint8_t start = 1) {
        make_request(3, save_name);
        std::vector<uint8_t> bytes(n);
        // The values wrap at 256: start 1 and n 10 give 1 to 10, and after 255 comes 0.
        for (uint32_t i = 0; i < n; ++i)
            bytes[i] = static_cast<uint8_t>(start + i);
        put_bytes(data, bytes);
        set_word(124, n);
        set_text(request + 128, "Glidewake Skelda", 128);
        set_text(request + 256, "Profile", 128);
    }
    void save(const std::string& save_name, uint32_t n = 10, uint8_t start = 1) {
        make_save(save_name, n, start);
        // A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_EQ(run(), 0u);
    }
    void set_name_list(const std::vector<std::string>& list) {
        // Names take 20 bytes each and an empty one ends the list: two names sit at 0 and 20, the
        // ending zero at 40.
        for (size_t i = 0; i < list.size(); ++i)
            set_text(names + 20 * static_cast<uint32_t>(i), list[i], 20);
        memory().store8(names + 20 * static_cast<uint32_t>(list.size()), 0);
        set_word(96, names);
    }
    // Holds for make_request's default game name; a request for another game does not belong to
    // this folder.
    fs::path save_dir(const std::string& save_name) const {
        return ms0 / "PSP" / "SAVEDATA" / ("ZKXQ40271" + save_name);
    }

    // Members are destroyed in reverse order, so the registrar goes before the runtime it was
    // built on, and the folder goes last.
    test_support::TempFolder folder;
    fs::path ms0;
    std::unique_ptr<corvane::Runtime> runtime;
    std::unique_ptr<halvard::HleRegistrar> registrar;
    std::deque<std::string> answers;
};

}  // namespace savedata_module_test
