#pragma once
// The savedata utility's state and the request record's layout, shared by the
// direct requests, the save list requests and the size and listing queries.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/savedata/save_store.h"
#include "runtime/guest_memory.h"

namespace halvard::savedata_module {

// Offsets in the guest's request record.
namespace field {
constexpr uint32_t size = 0;
constexpr uint32_t button_swap = 8;
constexpr uint32_t result = 28;
constexpr uint32_t mode = 48;
constexpr uint32_t overwrite = 56;
constexpr uint32_t game_name = 60;
constexpr uint32_t save_name = 76;
constexpr uint32_t save_name_list = 96;
constexpr uint32_t file_name = 100;
constexpr uint32_t data_buffer = 116;
constexpr uint32_t buffer_size = 120;
constexpr uint32_t data_size = 124;
constexpr uint32_t title = 128;
constexpr uint32_t savedata_title = 256;
constexpr uint32_t detail = 384;
constexpr uint32_t parental_level = 1408;
constexpr uint32_t icon0 = 1412;
constexpr uint32_t icon1 = 1428;
constexpr uint32_t pic1 = 1444;
constexpr uint32_t snd0 = 1460;
constexpr uint32_t new_data = 1476;
constexpr uint32_t focus = 1480;
constexpr uint32_t free_space = 1488;
constexpr uint32_t save_size = 1492;
constexpr uint32_t used_space = 1496;
constexpr uint32_t key = 1500;
constexpr uint32_t secure_version = 1516;
constexpr uint32_t listing = 1524;
}  // namespace field

namespace code {
constexpr uint32_t cancelled = 1;
constexpr uint32_t wrong_status = 0x80110001;
constexpr uint32_t load_broken = 0x80110306;
constexpr uint32_t load_no_data = 0x80110307;
constexpr uint32_t load_bad_request = 0x80110308;
constexpr uint32_t delete_nothing = 0x80110347;
constexpr uint32_t save_failed = 0x80110385;
constexpr uint32_t save_bad_request = 0x80110388;
constexpr uint32_t sizes_no_save = 0x801103C7;
}  // namespace code

struct SavedataDialog {
    std::filesystem::path memory_stick;
    uint32_t status = 0;
    bool list_open = false;
    uint32_t request = 0;
    uint32_t last_result = 0;
    uint32_t final_result = 0;
    bool list_closed = false;
};

SavedataDialog& dialog();
bool trace_savedata();
// "[savedata] <text>" and a line end on standard error.
void log(std::string_view text);
const char* mode_name(uint32_t mode);

std::string read_save_name(const corvane::GuestMemory& memory, uint32_t address);
std::vector<std::string> read_save_name_list(const corvane::GuestMemory& memory, uint32_t address);
std::vector<uint8_t> read_file_data(const corvane::GuestMemory& memory, uint32_t address);
savedata::SaveFiles save_files_for(const corvane::GuestMemory& memory, uint32_t request, const std::string& save_name);

uint32_t load_request(corvane::GuestMemory& memory, uint32_t request, const std::string& save_name);
uint32_t save_request(corvane::GuestMemory& memory, uint32_t request, const std::string& save_name);
uint32_t delete_request(corvane::GuestMemory& memory, uint32_t request, const std::string& save_name);

// The save list procedure: a result code, or nothing when the host list opened.
std::optional<uint32_t> list_procedure(corvane::GuestMemory& memory, uint32_t request, uint32_t mode);
uint32_t sizes_request(corvane::GuestMemory& memory, uint32_t request);
uint32_t list_request(corvane::GuestMemory& memory, uint32_t request);
void write_size_text(corvane::GuestMemory& memory, uint32_t address, uint64_t kib);

// A guest range that must lie in guest memory before a host buffer is sized by it:
// outside, the run ends with the guest-memory error.
void require_guest_range(const corvane::GuestMemory& memory, uint32_t address, uint64_t length);

}  // namespace halvard::savedata_module
