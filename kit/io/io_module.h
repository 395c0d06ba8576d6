#pragma once
// The guest's file IO module: IoFileMgrForUser and sceUmdUser over the disc
// image and the memory-stick folder. The raw reads and file filters that HLE
// extensions use are in open_files.h.

#include <cstdint>
#include <filesystem>

#include "kit/io/open_files.h"

namespace corvane {
class GuestMemory;
}

namespace halvard {

class HleRegistrar;

// Opens the disc image (when the path is not empty; its errors end the
// installation), keeps the memory-stick folder, and registers the 30
// IoFileMgrForUser and 10 sceUmdUser functions.
void register_io(HleRegistrar& registrar, const std::filesystem::path& disc_image,
                 const std::filesystem::path& memory_stick);

// The 88-byte stat record of sceIoGetstat and sceIoDread at address, with the
// host's local time now as its three times.
void fill_io_stat(corvane::GuestMemory& memory, uint32_t address, bool is_directory, uint64_t size, uint32_t lba);

// Tests only: forgets the registered UMD callback and the one-time notices.
void reset_io_module_for_tests();

}  // namespace halvard
