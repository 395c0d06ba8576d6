#include <gtest/gtest.h>

#include <nettle/cmac.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kit/savedata/param_sfo.h"
#include "kit/savedata/save_protection.h"
#include "runtime/error.h"
#include "test_keys.h"

namespace {

namespace sd = halvard::savedata;
using Bytes = std::vector<uint8_t>;
using savedata_test::ScopedKeys;

Bytes from_hex(const std::string& hex) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

sd::Block block_of(const Bytes& bytes) {
    sd::Block block{};
    std::copy_n(bytes.begin(), 16, block.begin());
    return block;
}

Bytes random_bytes(size_t n) {
    std::mt19937 engine(static_cast<unsigned>(n * 7919 + 1));
    Bytes bytes(n);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(engine());
    return bytes;
}

// A PARAM.SFO of the store's shape, with its SAVEDATA_PARAMS offset.
std::pair<Bytes, size_t> sample_param_sfo() {
    sd::ParamSfo sfo;
    sfo.set_string("CATEGORY", "MS", 4);
    sfo.set_string("TITLE", "A title", 128);
    sfo.set_binary("SAVEDATA_PARAMS", Bytes(128, 0), 128);
    return {sfo.serialize(), *sfo.data_offset("SAVEDATA_PARAMS")};
}

TEST(SaveProtection, CmacMeetsTheRfc4493VectorsAndNettle) {
    // The RFC's published example key and messages: test vectors, not a key of this system.
    const sd::Aes128 cipher(block_of(from_hex("2b7e151628aed2a6abf7158809cf4f3c")));
    const Bytes message = from_hex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"
        "f69f2445df4f9b17ad2b417be66c3710");
    const struct {
        size_t length;
        const char* tag;
    } vectors[] = {{0, "bb1d6929e95937287fa37d129b756746"},
                   {16, "070a16b46b4d4144f79bdd9dd04a287c"},
                   {40, "dfa66747de9ae63030ca32611497c827"},
                   {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
    for (const auto& v : vectors) {
        const sd::Block tag = sd::cmac(cipher, std::span<const uint8_t>(message.data(), v.length));
        EXPECT_EQ(Bytes(tag.begin(), tag.end()), from_hex(v.tag)) << v.length << " bytes";
    }
    const sd::Block key = savedata_test::random_block();
    const sd::Aes128 random_cipher(key);
    for (const size_t length : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 1000u}) {
        const Bytes data = random_bytes(length);
        cmac_aes128_ctx context;
        cmac_aes128_set_key(&context, key.data());
        cmac_aes128_update(&context, data.size(), data.data());
        sd::Block expected;
        cmac_aes128_digest(&context, 16, expected.data());
        EXPECT_EQ(sd::cmac(random_cipher, data), expected) << length << " bytes";
    }
}

TEST(SaveProtection, FlagsAndModes) {
    EXPECT_EQ(sd::mode_from_flags(0x01), sd::CryptMode::mode1);
    EXPECT_EQ(sd::mode_from_flags(0x21), sd::CryptMode::mode3);
    EXPECT_EQ(sd::mode_from_flags(0x41), sd::CryptMode::mode5);
    EXPECT_FALSE(sd::mode_from_flags(0x00).has_value());
    EXPECT_FALSE(sd::mode_from_flags(0x61).has_value());
    EXPECT_EQ(sd::flags_for_mode(sd::CryptMode::mode1), 0x01);
    EXPECT_EQ(sd::flags_for_mode(sd::CryptMode::mode3), 0x21);
    EXPECT_EQ(sd::flags_for_mode(static_cast<sd::CryptMode>(7)), 0x41);
}

TEST(SaveProtection, EncryptionSizesAndRoundTrips) {
    const ScopedKeys keys;
    const sd::Block seed = savedata_test::random_block();
    const sd::Block game = savedata_test::random_block();
    const sd::Block other = savedata_test::random_block();
    for (const sd::CryptMode mode : {sd::CryptMode::mode1, sd::CryptMode::mode3, sd::CryptMode::mode5}) {
        SCOPED_TRACE(static_cast<int>(mode));
        EXPECT_EQ(sd::encrypt_data({}, mode, nullptr, seed).size(), 16u);
        EXPECT_EQ(sd::encrypt_data(Bytes(1, 9), mode, nullptr, seed).size(), 32u);
        EXPECT_EQ(sd::encrypt_data(Bytes(32, 9), mode, nullptr, seed).size(), 48u);
        EXPECT_FALSE(sd::decrypt_data(Bytes(15, 0), mode, nullptr).has_value());
        EXPECT_EQ(sd::decrypt_data(Bytes(16, 0), mode, nullptr)->size(), 0u);
        const Bytes plain = random_bytes(37);
        Bytes padded = plain;
        padded.resize(48, 0);
        for (const sd::Block* key : {static_cast<const sd::Block*>(nullptr), &game}) {
            const Bytes stored = sd::encrypt_data(plain, mode, key, seed);
            EXPECT_NE(Bytes(stored.begin() + 16, stored.begin() + 16 + 37), plain);
            EXPECT_EQ(*sd::decrypt_data(stored, mode, key), padded);
        }
        const Bytes with_game = sd::encrypt_data(plain, mode, &game, seed);
        if (mode == sd::CryptMode::mode1) {
            // Mode 1 has no game key: passing one changes nothing.
            EXPECT_EQ(with_game, sd::encrypt_data(plain, mode, nullptr, seed));
            EXPECT_EQ(sd::data_file_hash(plain, mode, &game), sd::data_file_hash(plain, mode, nullptr));
        } else {
            EXPECT_NE(*sd::decrypt_data(with_game, mode, nullptr), padded);
            EXPECT_NE(*sd::decrypt_data(with_game, mode, &other), padded);
            EXPECT_NE(sd::data_file_hash(plain, mode, &game), sd::data_file_hash(plain, mode, nullptr));
        }
        Bytes seventeen = random_bytes(17);
        const sd::Block short_hash = sd::data_file_hash(seventeen, mode, nullptr);
        seventeen.resize(32, 0);
        EXPECT_EQ(short_hash, sd::data_file_hash(seventeen, mode, nullptr));
    }
}

// Mode 1 by its definition, a block at a time: block i of the data (from 1) is masked with the
// stream key's decryption of the counter (the seed's 12 bytes, then i in four bytes, lowest
// first), itself masked with the previous block's counter. A long file with a short last block
// checks that the key stream is the same wherever the cipher works in batches.
TEST(SaveProtection, ModeOneMasksEachBlockWithItsChainedCounter) {
    const sd::PlayerKeys player = savedata_test::random_keys();
    const ScopedKeys keys(player);
    const sd::Aes128 stream_key(player.at("mode1_stream_key"));
    const sd::Aes128 data_key(player.at("mode1_data_key"));
    const sd::Block seed = savedata_test::random_block();
    const Bytes plain = random_bytes(4099 * 16 + 5);
    const Bytes stored = sd::encrypt_data(plain, sd::CryptMode::mode1, nullptr, seed);
    ASSERT_EQ(stored.size(), 16 + 4100 * 16u);
    sd::Block base{};
    std::copy_n(seed.begin(), 12, base.begin());
    const sd::Block header = data_key.encrypt(base);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), stored.begin()));
    sd::Block previous{};
    size_t wrong = 0;
    for (size_t i = 1; 16 * (i - 1) < plain.size(); ++i) {
        sd::Block counter = base;
        for (int b = 0; b < 4; ++b)
            counter[12 + b] = static_cast<uint8_t>(i >> (8 * b));
        const sd::Block stream = stream_key.decrypt(counter);
        for (size_t b = 0; b < 16; ++b) {
            const size_t at = 16 * (i - 1) + b;
            const uint8_t clear = at < plain.size() ? plain[at] : 0;
            wrong += stored[16 + at] != static_cast<uint8_t>(clear ^ stream[b] ^ previous[b]);
        }
        previous = counter;
    }
    EXPECT_EQ(wrong, 0u);
    Bytes padded = plain;
    padded.resize(4100 * 16, 0);
    EXPECT_EQ(*sd::decrypt_data(stored, sd::CryptMode::mode1, nullptr), padded);
}

TEST(SaveProtection, SigningCoversTheWholeFile) {
    const ScopedKeys keys;
    auto [file, offset] = sample_param_sfo();
    sd::sign_param_sfo(file, offset, sd::CryptMode::mode1);
    EXPECT_EQ(file[offset], 0x01);
    EXPECT_EQ(Bytes(file.begin() + offset + 112, file.begin() + offset + 128), Bytes(16, 0));
    EXPECT_EQ(Bytes(file.begin() + offset + 32, file.begin() + offset + 48), Bytes(16, 1));
    EXPECT_TRUE(sd::verify_param_sfo(file, offset));
    for (size_t i = 0; i < file.size(); ++i) {
        if (i >= offset + 16 && i < offset + 32)
            continue;
        Bytes changed = file;
        changed[i] ^= 0x40;
        ASSERT_FALSE(sd::verify_param_sfo(changed, offset)) << "byte " << i;
    }
    EXPECT_FALSE(sd::verify_param_sfo(file, file.size() - 127));
    EXPECT_FALSE(sd::verify_param_sfo(file, file.size() + 5));

    for (const sd::CryptMode mode : {sd::CryptMode::mode3, sd::CryptMode::mode5}) {
        auto [signed_file, at] = sample_param_sfo();
        sd::sign_param_sfo(signed_file, at, mode);
        EXPECT_EQ(signed_file[at], sd::flags_for_mode(mode));
        EXPECT_NE(Bytes(signed_file.begin() + at + 112, signed_file.begin() + at + 128), Bytes(16, 0));
        EXPECT_TRUE(sd::verify_param_sfo(signed_file, at));
        signed_file[at + 112] ^= 1;
        EXPECT_FALSE(sd::verify_param_sfo(signed_file, at));
    }
}

TEST(SaveProtection, MissingKeysAreNamedByWhatIsMissing) {
    sd::PlayerKeys partial = savedata_test::random_keys();
    partial.erase("mode5_seed_mask");
    partial.erase("mode1_stream_key");
    const ScopedKeys keys(partial);
    EXPECT_FALSE(halvard::savedata_keys_available());
    const sd::Block seed{};
    try {
        sd::encrypt_data(Bytes(4, 1), sd::CryptMode::mode5, nullptr, seed);
        FAIL() << "no error";
    } catch (const corvane::Error& error) {
        EXPECT_STREQ(error.what(),
                     "Save-data encryption needs a save-data key, which is not in the keys this program has");
    }
    try {
        sd::encrypt_data(Bytes(4, 1), sd::CryptMode::mode1, nullptr, seed);
        FAIL() << "no error";
    } catch (const corvane::Error& error) {
        EXPECT_STREQ(error.what(), "Save-data encryption needs a KIRK key, which is not in the keys this program has");
    }
    // Mode 3 has all it needs.
    EXPECT_EQ(sd::encrypt_data(Bytes(4, 1), sd::CryptMode::mode3, nullptr, seed).size(), 32u);
}

TEST(SaveProtection, KeysAreAvailableOnlyWhenAllFifteenAreThere) {
    {
        const ScopedKeys keys;
        EXPECT_TRUE(halvard::savedata_keys_available());
    }
    {
        const ScopedKeys none(sd::PlayerKeys{});
        EXPECT_FALSE(halvard::savedata_keys_available());
    }
    for (const std::string& name : sd::key_names()) {
        sd::PlayerKeys partial = savedata_test::random_keys();
        partial.erase(name);
        const ScopedKeys keys(partial);
        EXPECT_FALSE(halvard::savedata_keys_available()) << name;
    }
}

}  // namespace
