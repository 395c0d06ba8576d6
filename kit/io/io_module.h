#pragma once
// The guest's file IO: IoFileMgrForUser and sceUmdUser over the disc image and the
// memory-stick folder, and the raw reads and file filters that HLE extensions use.

#include <cstdint>
#include <filesystem>
#include <memory>

namespace halvard {

class HleRegistrar;
namespace hle_extension {
class FileFilter;
}

void register_io(HleRegistrar& registrar, const std::filesystem::path& disc_image,
                 const std::filesystem::path& memory_stick);

// The raw, unfiltered bytes of an open guest file at offset; 0 for a descriptor
// that is not an open file.
uint64_t read_open_file(uint32_t fd, uint64_t offset, uint8_t* data, uint64_t size);
// Installs (or with an empty pointer removes) the filter of an open file; false
// for a descriptor that is not an open, filterable file.
bool set_open_file_filter(uint32_t fd, std::shared_ptr<hle_extension::FileFilter> filter);

}  // namespace halvard
