// The translator's overlay mode: what it reads of a raw dump, and a code hash
// that the loader computes alike from the same bytes in guest memory.

#include <gtest/gtest.h>

#include <string>

#include "corpus/overlay_support.h"
#include "runtime/error.h"
#include "runtime/guest_memory.h"
#include "tools/translator/library_modes.h"

namespace {

using skelda::translator::describe_overlay;
using skelda::translator::overlay_input;

// Builds synthetic overlay dumps in memory and checks how they are described, turned into
// addressed words or refused. A dump here is a 64-byte header, with little-endian words at offsets
// 8, 12 and 16 and a zero-padded name at 32, followed by code bytes. The first test also copies
// each dump into guest memory at the load address, so that both hashes are computed over the same
// bytes.
std::string header(uint32_t self, const std::string& name, uint32_t size_a, uint32_t size_b) {
    std::string bytes(64, '\0');
    bytes.replace(0, 4, "MWo3");
    for (unsigned i = 0; i < 4; ++i) {
        bytes[8 + i] = static_cast<char>(self >> (8 * i));
        bytes[12 + i] = static_cast<char>(size_a >> (8 * i));
        bytes[16 + i] = static_cast<char>(size_b >> (8 * i));
    }
    // A 32-character name fills offsets 32 to 63 and leaves no terminating zero; a longer one
    // would make the header grow past 64 bytes.
    bytes.replace(32, name.size(), name);
    return bytes;
}

TEST(OverlayTranslation, NameSizesAndHashAgreeWithTheLoader) {
    struct Case {
        const char* label;
        std::string bytes;
        const char* name;
        // Counts the bytes after the first 64, so a 70-byte dump gives 6 and a dump shorter than
        // the header gives 0.
        uint32_t hashed_length;
    };
    const Case cases[] = {
        {"header", header(0x08C00000, "field_menu", 6, 0) + "\x01\x02\x03\x04\x05\x06", "field_menu", 6},
        {"header for another address", header(0x08D00000, "elsewhere", 0, 0) + "abcd", "fallback", 4},
        {"shorter than a header", std::string("\x08\x00\xE0\x03\x00", 5), "fallback", 0},
        {"name of 32 characters", header(0x08C00000, std::string(32, 'n'), 0, 0), "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto overlay = describe_overlay(c.bytes, 0x08C00000, "fallback");
        EXPECT_EQ(overlay.name, c.name);
        EXPECT_EQ(overlay.hashed_length, c.hashed_length);
        // The size covers the header too and is rounded up to whole words: 70 bytes give 72, 5
        // give 8.
        EXPECT_EQ(overlay.code_size, (c.bytes.size() + 3) & ~size_t{3});

        corvane::GuestMemory memory(0x2000000);
        for (size_t i = 0; i < c.bytes.size(); ++i)
            memory.store8(0x08C00000 + static_cast<uint32_t>(i), static_cast<uint8_t>(c.bytes[i]));
        // The length passed here includes the 64 header bytes, so 6 hashed bytes make it 70.
        EXPECT_EQ(overlay.code_hash, halvard::overlay_hash(memory, 0x08C00000, overlay.hashed_length + 64));
    }
}

TEST(OverlayTranslation, DumpBecomesWordsAtItsLoadAddress) {
    const auto input = overlay_input(std::string("\x01\x02\x03\x04\x05", 5), 0x08C00010, "dump");
    EXPECT_EQ(input.load_base, 0x08C00010u);
    // Five bytes end at 0x08C00015, which rounds up to the next word; the missing bytes of the
    // last word read as zero.
    EXPECT_EQ(input.end, 0x08C00018u);
    EXPECT_EQ(input.word_at(0x08C00010), 0x04030201u);
    EXPECT_EQ(input.word_at(0x08C00014), 0x00000005u);
    EXPECT_EQ(input.word_at(0x08C00018), 0u);  // the word past the end, for a delay slot
    EXPECT_TRUE(input.imports.empty());
}

TEST(OverlayTranslation, RefusesDumpsItCannotPlace) {
    struct Case {
        std::string bytes;
        uint32_t address;
        std::string message;
    };
    const Case cases[] = {
        {"", 0x08C00000, "The overlay dump dump is empty."},
        {"abcd", 0x08C00002, "The overlay load address 0x08C00002 is not a multiple of 4."},
        {"abcdefgh", 0xFFFFFFF8u,
         "The overlay dump dump loaded at 0xFFFFFFF8 reaches past the end of the 32-bit address space."},
    };
    for (const Case& c : cases) {
        try {
            overlay_input(c.bytes, c.address, "dump");
            // Reached only when no error was thrown; without it an accepted dump would pass
            // unnoticed.
            ADD_FAILURE() << "accepted " << c.message;
        } catch (const corvane::Error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

}  // namespace
