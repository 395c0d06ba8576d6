#pragma once
// The PSP's save-data protection: data files encrypted with a keystream drawn
// from a 16-byte header, keyed hashes of each data file and of PARAM.SFO, and
// the check that the player's keys cover every mode. No function here touches files.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <nettle/aes.h>

#include "kit/savedata/player_keys.h"

namespace halvard::savedata {

enum class CryptMode : uint8_t { mode1 = 1, mode3 = 3, mode5 = 5 };

// One AES-128 key schedule; encrypts or decrypts one block at a time.
class Aes128 {
public:
    explicit Aes128(const Block& key);
    Block encrypt(const Block& in) const;
    Block decrypt(const Block& in) const;
    // Whole blocks, several at a time (bytes a multiple of 16).
    void decrypt_blocks(const uint8_t* in, uint8_t* out, size_t bytes) const;
    const aes128_ctx* encrypt_schedule() const { return &encrypt_; }

private:
    aes128_ctx encrypt_;
    aes128_ctx decrypt_;
};

bool is_zero(const Block& block);
std::optional<CryptMode> mode_from_flags(uint8_t flags);
uint8_t flags_for_mode(CryptMode mode);

// AES-CMAC after RFC 4493.
Block cmac(const Aes128& cipher, std::span<const uint8_t> bytes);
// The data file's stored bytes, zero-padded to whole blocks, under the mode's hash key.
Block data_file_hash(std::span<const uint8_t> data, CryptMode mode, const Block* game_key);
// The 16-byte header followed by the data, padded to whole blocks and encrypted.
std::vector<uint8_t> encrypt_data(std::span<const uint8_t> data, CryptMode mode, const Block* game_key,
                                  const Block& seed);
// The data after the header, decrypted with its padding; nothing under 16 bytes.
std::optional<std::vector<uint8_t>> decrypt_data(std::span<const uint8_t> stored, CryptMode mode,
                                                 const Block* game_key);
// Writes SAVEDATA_PARAMS (128 bytes at params_offset) with the mode's flags and hashes.
void sign_param_sfo(std::vector<uint8_t>& file, size_t params_offset, CryptMode mode);
bool verify_param_sfo(std::span<const uint8_t> file, size_t params_offset);

}  // namespace halvard::savedata

namespace halvard {
// True only when the player's keys hold every key and mask of modes 1, 3 and 5.
bool savedata_keys_available();
}  // namespace halvard
