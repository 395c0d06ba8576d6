#pragma once
// PARAM.SFO, the PSP's small key-value file of a save or a disc, in memory:
// parsed from its bytes, looked up and set by type, and written back.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvard::savedata {

class ParamSfo {
public:
    static constexpr uint16_t format_binary = 0x0004;
    static constexpr uint16_t format_string = 0x0204;
    static constexpr uint16_t format_integer = 0x0404;

    struct Entry {
        uint16_t format = 0;
        uint32_t max_length = 0;
        std::vector<uint8_t> data;  // never longer than max_length
    };

    // Nothing for bytes that are not a valid PARAM.SFO; never reads outside them.
    static std::optional<ParamSfo> parse(std::span<const uint8_t> file);
    std::vector<uint8_t> serialize() const;
    // Where the key's data begins in serialize()'s bytes.
    std::optional<size_t> data_offset(const std::string& key) const;

    // The text is cut to max_length - 1 bytes and ended with a 0 byte.
    void set_string(const std::string& key, const std::string& text, uint32_t max_length);
    void set_integer(const std::string& key, uint32_t value);
    void set_binary(const std::string& key, std::vector<uint8_t> bytes, uint32_t max_length);

    std::optional<std::string> string(const std::string& key) const;
    std::optional<uint32_t> integer(const std::string& key) const;
    // Valid until the entry is set again or the object goes.
    const std::vector<uint8_t>* binary(const std::string& key) const;

    const std::map<std::string, Entry>& entries() const { return entries_; }

private:
    // std::string compares as unsigned bytes, shorter first on a common prefix.
    std::map<std::string, Entry> entries_;
};

}  // namespace halvard::savedata
