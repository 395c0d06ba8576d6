// What the translator reads of an executable, and how it refuses one it
// cannot translate.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "runtime/error.h"
#include "tools/translator/instruction_translation.h"
#include "tools/translator/translation_input.h"

namespace {

using skelda::translator::read_translation_input;

std::string error_of(const std::filesystem::path& path, uint32_t load_base) {
    try {
        read_translation_input(path, load_base);
    } catch (const corvane::Error& error) {
        return error.what();
    }
    return "";
}

TEST(TranslatorInput, CoversTheLoadBaseToTheEndOfTheStubArea) {
    // The demo program's relocatable form, relocated at the load base.
    const auto input = read_translation_input(XLAT_PROGRAM_demo_prx, 0x08804000);
    ASSERT_FALSE(input.imports.empty());
    uint32_t last_stub = 0;
    for (const auto& import : input.imports) last_stub = std::max(last_stub, import.stub);
    EXPECT_EQ(input.end, last_stub + 8);
    EXPECT_EQ(input.unit_count(), (input.end - 0x08804000 + 0x3FFF) / 0x4000);
    EXPECT_EQ(input.function_count(), input.word_count());  // every stub lies among the words
    EXPECT_EQ(input.words.size(), input.word_count() + 1u);  // and the word after, for a last delay slot
    EXPECT_EQ(input.word_at(last_stub), 0x03E00008u);         // the stub's placeholder jr ra
}

TEST(TranslatorInput, RefusesWhatItCannotTranslate) {
    const auto dir = std::filesystem::path(testing::TempDir()) / ("xlat_input_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Removed {
        std::filesystem::path dir;
        ~Removed() {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } removed{dir};
    const auto text = dir / "not_an_elf.bin";
    std::ofstream(text) << std::string(64, 'x');  // long enough for an ELF header
    EXPECT_EQ(error_of(text, 0x08804000), "Not an ELF file: " + text.string());
    EXPECT_EQ(error_of(XLAT_PROGRAM_demo, 0x08804004),
              "The load base 0x08804004 is not a multiple of the unit size 0x4000.");
    // A fixed-address executable linked below the load base.
    EXPECT_EQ(error_of(XLAT_PROGRAM_demo, 0x08808000),
              "The executable " + std::string(XLAT_PROGRAM_demo) +
                  " loads at 0x08804000, below the load base 0x08808000.");
}

TEST(TranslatorInput, TextFromTheExecutableCannotLeaveItsStringLiteral) {
    EXPECT_EQ(skelda::translator::string_literal("IoFileMgrForUser"), "\"IoFileMgrForUser\"");
    EXPECT_EQ(skelda::translator::string_literal("a\"b\\c\nd?"), "\"a\\042b\\134c\\012d\\077\"");
}

}  // namespace
