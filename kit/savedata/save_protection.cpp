#include "kit/savedata/save_protection.h"

#include <nettle/cmac.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/error.h"

namespace halvard::savedata {

namespace {

// What the mode needs of the player's keys; masks are null in mode 1.
struct ModeKeys {
    const Aes128* hash_key = nullptr;
    const Block* hash_mask = nullptr;
    const Aes128* data_key = nullptr;
    const Block* header_mask = nullptr;
    const Block* seed_mask = nullptr;
    const Aes128* stream_key = nullptr;
};

[[noreturn]] void throw_missing_key(const char* what) {
    throw corvane::Error(std::string("Save-data encryption needs ") + what +
                         ", which is not in the keys this program has");
}

std::string key_name(CryptMode mode, const char* role) {
    return "mode" + std::to_string(static_cast<int>(mode)) + "_" + role;
}

// One schedule per key for the life of the process; entries are never removed,
// so the pointers handed out stay valid.
const Aes128* cipher_for(const std::string& name) {
    static std::mutex mutex;
    static std::map<Block, std::unique_ptr<Aes128>> cache;
    std::lock_guard lock(mutex);
    const PlayerKeys& keys = player_keys();
    const auto key = keys.find(name);
    if (key == keys.end())
        throw_missing_key("a KIRK key");
    auto& slot = cache[key->second];
    if (!slot)
        slot = std::make_unique<Aes128>(key->second);
    return slot.get();
}

const Block* mask_for(CryptMode mode, const char* role) {
    const PlayerKeys& keys = player_keys();
    const auto mask = keys.find(key_name(mode, role));
    if (mask == keys.end())
        throw_missing_key("a save-data key");
    return &mask->second;
}

ModeKeys mode_keys(CryptMode mode) {
    ModeKeys keys;
    if (mode != CryptMode::mode1) {
        keys.hash_mask = mask_for(mode, "hash_mask");
        keys.header_mask = mask_for(mode, "header_mask");
        keys.seed_mask = mask_for(mode, "seed_mask");
    }
    keys.hash_key = cipher_for(key_name(mode, "hash_key"));
    keys.data_key = cipher_for(key_name(mode, "data_key"));
    keys.stream_key = cipher_for(key_name(mode, "stream_key"));
    return keys;
}

Block xor_blocks(Block a, const Block& b) {
    for (size_t i = 0; i < 16; ++i)
        a[i] ^= b[i];
    return a;
}

Block apply_mask(const Block& block, const Block* mask) { return mask != nullptr ? xor_blocks(block, *mask) : block; }

Block keyed_hash(std::span<const uint8_t> bytes, const ModeKeys& keys, const Block* game_key) {
    Block tag = cmac(*keys.hash_key, bytes);
    tag = apply_mask(tag, keys.hash_mask);
    if (game_key != nullptr)
        tag = keys.hash_key->encrypt(xor_blocks(tag, *game_key));
    return tag;
}

void crypt_in_place(std::span<uint8_t> data, const Block& header, const ModeKeys& keys, const Block* game_key) {
    Block x = header;
    if (game_key != nullptr)
        x = xor_blocks(x, *game_key);
    const Block base = apply_mask(keys.data_key->decrypt(apply_mask(x, keys.header_mask)), keys.seed_mask);
    // The key stream a batch of blocks at a time: one call of the cipher for many blocks is
    // about twice as fast as one a block.
    constexpr size_t batch_blocks = 256;
    std::array<uint8_t, 16 * (batch_blocks + 1)> counters{};  // the previous batch's last counter first
    std::array<uint8_t, 16 * batch_blocks> stream;
    const size_t blocks = (data.size() + 15) / 16;
    for (size_t first = 0; first < blocks; first += batch_blocks) {
        const size_t count = std::min(batch_blocks, blocks - first);
        for (size_t k = 0; k < count; ++k) {
            uint8_t* counter = counters.data() + 16 * (k + 1);
            std::copy(base.begin(), base.end(), counter);
            const auto i = static_cast<uint32_t>(first + k + 1);
            for (int b = 0; b < 4; ++b)
                counter[12 + b] = static_cast<uint8_t>(i >> (8 * b));
        }
        keys.stream_key->decrypt_blocks(counters.data() + 16, stream.data(), 16 * count);
        const size_t offset = 16 * first;
        const size_t n = std::min(16 * count, data.size() - offset);
        for (size_t b = 0; b < n; ++b)
            data[offset + b] ^= static_cast<uint8_t>(stream[b] ^ counters[b]);
        std::copy_n(counters.data() + 16 * count, 16, counters.data());
    }
}

const Block* effective_game_key(CryptMode mode, const Block* game_key) {
    return mode == CryptMode::mode1 ? nullptr : game_key;
}

}  // namespace

Aes128::Aes128(const Block& key) {
    aes128_set_encrypt_key(&encrypt_, key.data());
    aes128_invert_key(&decrypt_, &encrypt_);
}

Block Aes128::encrypt(const Block& in) const {
    Block out;
    aes128_encrypt(&encrypt_, 16, out.data(), in.data());
    return out;
}

Block Aes128::decrypt(const Block& in) const {
    Block out;
    aes128_decrypt(&decrypt_, 16, out.data(), in.data());
    return out;
}

void Aes128::decrypt_blocks(const uint8_t* in, uint8_t* out, size_t bytes) const {
    aes128_decrypt(&decrypt_, bytes, out, in);
}

bool is_zero(const Block& block) {
    return std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; });
}

std::optional<CryptMode> mode_from_flags(uint8_t flags) {
    switch (flags) {
    case 0x01: return CryptMode::mode1;
    case 0x21: return CryptMode::mode3;
    case 0x41: return CryptMode::mode5;
    default: return std::nullopt;
    }
}

uint8_t flags_for_mode(CryptMode mode) {
    if (mode == CryptMode::mode1)
        return 0x01;
    if (mode == CryptMode::mode3)
        return 0x21;
    return 0x41;
}

Block cmac(const Aes128& cipher, std::span<const uint8_t> bytes) {
    // nettle's CMAC over the schedule the cache already holds, so no key is set up again.
    const void* schedule = cipher.encrypt_schedule();
    auto* encrypt = reinterpret_cast<nettle_cipher_func*>(&aes128_encrypt);
    cmac128_key key;
    cmac128_ctx context;
    cmac128_set_key(&key, schedule, encrypt);
    cmac128_init(&context);
    cmac128_update(&context, schedule, encrypt, bytes.size(), bytes.data());
    Block tag;
    cmac128_digest(&context, &key, schedule, encrypt, 16, tag.data());
    return tag;
}

Block data_file_hash(std::span<const uint8_t> data, CryptMode mode, const Block* game_key) {
    const ModeKeys keys = mode_keys(mode);
    const Block* key = effective_game_key(mode, game_key);
    if (data.size() % 16 == 0)
        return keyed_hash(data, keys, key);
    std::vector<uint8_t> padded(data.begin(), data.end());
    padded.resize((data.size() + 15) / 16 * 16, 0);
    return keyed_hash(padded, keys, key);
}

std::vector<uint8_t> encrypt_data(std::span<const uint8_t> data, CryptMode mode, const Block* game_key,
                                  const Block& seed) {
    const ModeKeys keys = mode_keys(mode);
    Block seed_block{};
    std::copy_n(seed.begin(), 12, seed_block.begin());
    const Block header = apply_mask(keys.data_key->encrypt(apply_mask(seed_block, keys.seed_mask)), keys.header_mask);
    std::vector<uint8_t> out(16 + (data.size() + 15) / 16 * 16, 0);
    std::copy(header.begin(), header.end(), out.begin());
    std::copy(data.begin(), data.end(), out.begin() + 16);
    crypt_in_place(std::span<uint8_t>(out).subspan(16), header, keys, effective_game_key(mode, game_key));
    return out;
}

std::optional<std::vector<uint8_t>> decrypt_data(std::span<const uint8_t> stored, CryptMode mode,
                                                 const Block* game_key) {
    if (stored.size() < 16)
        return std::nullopt;
    const ModeKeys keys = mode_keys(mode);
    Block header;
    std::copy_n(stored.begin(), 16, header.begin());
    std::vector<uint8_t> out(stored.begin() + 16, stored.end());
    crypt_in_place(out, header, keys, effective_game_key(mode, game_key));
    return out;
}

void sign_param_sfo(std::vector<uint8_t>& file, size_t params_offset, CryptMode mode) {
    if (params_offset > file.size() || file.size() - params_offset < 128)
        throw corvane::Error("SAVEDATA_PARAMS does not fit in the PARAM.SFO being signed");
    uint8_t* p = file.data() + params_offset;
    std::fill(p + 1, p + 128, uint8_t{0});
    std::fill(p + 32, p + 48, uint8_t{1});
    p[0] = flags_for_mode(mode);
    if (mode != CryptMode::mode1) {
        const Block tag = keyed_hash(file, mode_keys(mode), nullptr);
        std::copy(tag.begin(), tag.end(), p + 112);
    }
    const Block tag = keyed_hash(file, mode_keys(CryptMode::mode1), nullptr);
    std::copy(tag.begin(), tag.end(), p + 16);
}

bool verify_param_sfo(std::span<const uint8_t> file, size_t params_offset) {
    if (params_offset > file.size() || file.size() - params_offset < 128)
        return false;
    const std::optional<CryptMode> mode = mode_from_flags(file[params_offset]);
    if (!mode)
        return false;
    std::vector<uint8_t> copy(file.begin(), file.end());
    uint8_t* p = copy.data() + params_offset;
    std::fill(p + 16, p + 32, uint8_t{0});
    const Block one = keyed_hash(copy, mode_keys(CryptMode::mode1), nullptr);
    if (!std::equal(one.begin(), one.end(), file.begin() + static_cast<ptrdiff_t>(params_offset + 16)))
        return false;
    if (*mode == CryptMode::mode1)
        return true;
    std::fill(p + 112, p + 128, uint8_t{0});
    const Block tag = keyed_hash(copy, mode_keys(*mode), nullptr);
    return std::equal(tag.begin(), tag.end(), file.begin() + static_cast<ptrdiff_t>(params_offset + 112));
}

}  // namespace halvard::savedata

namespace halvard {

bool savedata_keys_available() {
    const savedata::PlayerKeys& keys = savedata::player_keys();
    for (const std::string& name : savedata::key_names()) {
        if (keys.count(name) == 0)
            return false;
    }
    return true;
}

}  // namespace halvard
