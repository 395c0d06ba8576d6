/*
 * Checks the hex32 formatter and the SHA-256 functions. In-memory digests are held to well-known
 * vectors first and then serve as the reference for sha256_file, which is run on a large file and
 * an empty one. A file that cannot be opened must raise an Error whose text names the path.
 */
#include "runtime/error.h"
#include "runtime/sha256.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string digest_of(const std::string& text) {
    return corvane::sha256_bytes(std::span<const unsigned char>(
        reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

TEST(Hex32, FormsTenCharactersUpperCase) {
    EXPECT_EQ(corvane::hex32(0), "0x00000000");
    EXPECT_EQ(corvane::hex32(0xFFFFFFFFu), "0xFFFFFFFF");
    EXPECT_EQ(corvane::hex32(0xBEEF), "0x0000BEEF");
    EXPECT_EQ(corvane::hex32(0x08804000), "0x08804000");
}

TEST(Sha256, PublishedVectors) {
    struct Case { std::string input; const char* digest; };
    // The lengths sit around the 64-byte block. 55 bytes plus the 0x80 marker and the 8-byte
    // length fill one block exactly, while 64 bytes leave the padding a block of its own.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the padding needs a second block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) EXPECT_EQ(digest_of(c.input), c.digest) << c.input.size() << " bytes";
}

TEST(Sha256, FileDigestCoversWholeFile) {
    // The process id keeps two runs of the suite at once (two builds) out of each other's file.
    const auto path = std::filesystem::temp_directory_path() / ("corvane_sha256_test_" + std::to_string(::getpid()) + ".bin");
    // Larger than one read chunk, so the file is hashed across reads.
    const std::string data(3 * (1 << 20) + 17, 'a');
    { std::ofstream(path, std::ios::binary) << data; }
    EXPECT_EQ(corvane::sha256_file(path), digest_of(data));
    { std::ofstream(path, std::ios::binary | std::ios::trunc); }
    // The second open truncated the file, so an existing file of zero bytes must hash like empty
    // input and not count as an error.
    EXPECT_EQ(corvane::sha256_file(path), digest_of(""));
    std::filesystem::remove(path);
}

TEST(Sha256, MissingFileNamesThePath) {
    try {
        corvane::sha256_file("/nonexistent/skelda.bin");
        // Reached only if nothing was thrown; without it a silent return would pass the test.
        FAIL() << "no error";
    } catch (const corvane::Error& e) {
        EXPECT_STREQ(e.what(), "Cannot open file for SHA-256: /nonexistent/skelda.bin");
    }
}

}  // namespace
