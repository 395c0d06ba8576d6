/*
 * Prepares a guest runtime for tests that call the font functions as a game would, and takes it
 * down afterwards. SetUp indexes function ids by module and name, chooses known fonts, resets the
 * font state, then registers the module and waits for its load to finish. Tests write records into
 * guest memory, glyph_image being the helper for drawing, and pass their addresses through
 * font_call. Settings and fonts belong to the process and not to the runtime, so they are reset
 * before registration and again on teardown; otherwise one test would affect the next.
 */
#pragma once
// A fresh runtime with the sceLibFont module bound over the process's fonts,
// DejaVu Sans chosen and WenQuanYi Micro Hei as the fallback.

#include <cstdio>
#include <map>
#include <string>

#include "font_test_files.h"
#include "kit/fonts/font_faces.h"
#include "kit/fonts/font_module.h"
#include "kit/hle/hle_registrar.h"
#include "kit/settings/settings.h"
#include "runtime/nid_registry.h"
#include "tests/support/guest_runtime_test.h"
#include "tests/support/temp_folder.h"

namespace font_test {

// Guest RAM starts at 0x08000000, so this lies 10 MiB into it. Tests place their records and
// buffers from here on.
constexpr uint32_t scratch = 0x08A00000;

inline std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}
constexpr uint32_t library = 0x00F0F000;
constexpr uint32_t font = 0x00F0F100;

class FontModuleTest : public test_support::GuestRuntimeTest {
protected:
    void SetUp() override {
        start_guest_runtime(test_support::process_folder("fonts-tests"), [this] {
            corvane::add_builtin_nid_table(runtime->nids());
            for (const corvane::NidEntry& entry : runtime->nids().all()) nids[{entry.module, entry.name}] = entry.nid;
        });
        saved = halvard::settings::current();
        halvard::settings::current().font = dejavu_sans;
        halvard::settings::current().weight = 1;
        // Must come before register_font, which starts loading with whatever sources are set at
        // that moment.
        halvard::fonts::reset_fonts_for_tests(halvard::fonts::FallbackSources{{microhei}, false});
        halvard::fonts::reset_font_module_for_tests();
        registrar = std::make_unique<halvard::HleRegistrar>(*runtime);
        // Opened before registration because the load prints its font line, which load_line keeps
        // for the tests.
        testing::internal::CaptureStdout();
        halvard::register_font(*registrar);
        halvard::fonts::ready();  // the load registration started ends here
        load_line = testing::internal::GetCapturedStdout();
    }
    void TearDown() override {
        halvard::settings::current() = saved;
        halvard::fonts::reset_fonts_for_tests();
        halvard::fonts::reset_font_module_for_tests();
        stop_guest_runtime();
    }

    uint32_t font_call(const std::string& name, std::initializer_list<uint32_t> args) {
        const auto it = nids.find({"sceLibFont", name});
        // EXPECT does not stop the test, so the next line passes id 0 for an unknown name and does
        // not read through the end iterator.
        EXPECT_NE(it, nids.end()) << name;
        return call_bound("sceLibFont", name, it == nids.end() ? 0 : it->second, args);
    }

    // A GlyphImage record at `at`.
    void glyph_image(uint32_t at, uint32_t format, int32_t x64, int32_t y64, uint16_t width, uint16_t height,
                     uint16_t bytes_per_line, uint32_t buffer) {
        // The record is 24 bytes. Positions are in 1/64 pixel, so 64 moves the glyph by one pixel,
        // while width and height are whole pixels.
        memory().store32(at, format);
        memory().store32(at + 4, static_cast<uint32_t>(x64));
        memory().store32(at + 8, static_cast<uint32_t>(y64));
        memory().store16(at + 12, width);
        memory().store16(at + 14, height);
        memory().store16(at + 16, bytes_per_line);
        memory().store16(at + 18, 0);
        memory().store32(at + 20, buffer);
    }

    std::map<std::pair<std::string, std::string>, uint32_t> nids;
    std::unique_ptr<halvard::HleRegistrar> registrar;
    halvard::settings::Settings saved;
    std::string load_line;
};

}  // namespace font_test
