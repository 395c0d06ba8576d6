#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "kit/savedata/player_keys.h"
#include "runtime/error.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"
#include "test_keys.h"

namespace {

namespace sd = halvard::savedata;

std::string hex_of(const sd::Block& block) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t b : block) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::string keys_text(const sd::PlayerKeys& keys) {
    std::string text = "# the player's keys\n\n";
    for (const auto& [name, block] : keys)
        text += name + " = " + hex_of(block) + "\r\n";
    return text;
}

TEST(PlayerKeys, AWholeFileReadsEveryKey) {
    const sd::PlayerKeys keys = savedata_test::random_keys();
    EXPECT_EQ(sd::parse_keys(keys_text(keys), "keys.txt"), keys);
    EXPECT_TRUE(sd::parse_keys("", "keys.txt").empty());
    EXPECT_TRUE(sd::parse_keys("\n# nothing\n", "keys.txt").empty());
}

TEST(PlayerKeys, ABadLineIsNamedByFileAndNumberWithoutItsText) {
    const std::string secret = hex_of(savedata_test::random_block());
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"# one\nmode1_hash_key " + secret + "\n", "keys.txt line 2: expected a key name, \"=\" and 32 hexadecimal digits"},
        {"mode9_key = " + secret, "keys.txt line 1: unknown key name"},
        {"mode1_hash_key = " + secret + "\n\nmode1_hash_key = " + secret, "keys.txt line 3: the key is given twice"},
        {"mode1_data_key = " + secret.substr(0, 30), "keys.txt line 1: a key must be exactly 32 hexadecimal digits"},
        {"mode1_data_key = " + secret.substr(0, 31) + "g", "keys.txt line 1: a key must be exactly 32 hexadecimal digits"},
        {"mode1_data_key = " + secret + "00", "keys.txt line 1: a key must be exactly 32 hexadecimal digits"},
    };
    for (const auto& c : cases) {
        try {
            sd::parse_keys(c.text, "keys.txt");
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const corvane::Error& error) {
            EXPECT_EQ(error.what(), c.message);
            EXPECT_EQ(std::string(error.what()).find(secret.substr(0, 8)), std::string::npos);
        }
    }
}

TEST(PlayerKeys, OnlyASmallRegularFileIsRead) {
    const test_support::TempFolder folder;
    const sd::PlayerKeys keys = savedata_test::random_keys();
    const auto path = folder.path() / "keys.txt";
    std::ofstream(path) << keys_text(keys);
    EXPECT_EQ(sd::read_keys_file(path), keys);

    const auto big = folder.path() / "big.txt";
    std::ofstream(big) << std::string(64 * 1024 + 1, '#');
    EXPECT_THROW(sd::read_keys_file(big), corvane::Error);
    const auto fifo = folder.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THROW(sd::read_keys_file(fifo), corvane::Error);
    EXPECT_THROW(sd::read_keys_file(folder.path()), corvane::Error);
    EXPECT_THROW(sd::read_keys_file("/dev/zero"), corvane::Error);
    EXPECT_THROW(sd::read_keys_file(folder.path() / "missing.txt"), corvane::Error);
}

// The program's own keys file: a bad line is said and skipped, the good lines around it kept,
// and the names a file with some keys lacks are said in one line.
TEST(PlayerKeys, ABadLineIsSkippedAndMissingNamesAreSaid) {
    const test_support::TempFolder folder;
    const auto path = folder.path() / "keys.txt";
    const sd::PlayerKeys all = savedata_test::random_keys();
    std::string text;
    for (const std::string& name : sd::key_names()) {
        if (name == "mode3_seed_mask" || name == "mode5_stream_key") continue;
        text += name + " = " + hex_of(all.at(name)) + "\n";
        if (name == "mode1_data_key") text += "mode1_hash_key " + hex_of(all.at(name)) + "\n";  // line 3
    }
    std::ofstream(path) << text;
    test_support::ScopedEnv keys("SKELDA_KEYS", path.c_str());
    sd::set_player_keys_for_tests(std::nullopt);
    testing::internal::CaptureStderr();
    const sd::PlayerKeys read = sd::player_keys();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read.size(), 13u);
    EXPECT_EQ(read.at("mode5_seed_mask"), all.at("mode5_seed_mask"));  // after the bad line
    EXPECT_EQ(err, "[savedata] " + path.string() +
                       " line 3: expected a key name, \"=\" and 32 hexadecimal digits; the line is skipped\n"
                       "[savedata] the keys file " + path.string() +
                       " lacks mode3_seed_mask, mode5_stream_key; saves that need them cannot be read or written "
                       "encrypted\n");
    sd::set_player_keys_for_tests(std::nullopt);
}

}  // namespace
