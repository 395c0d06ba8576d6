// Until the file IO module is written it binds nothing and no guest file is ever
// open: the game's imports of it get the installation's logging stubs.

#include "kit/io/io_module.h"

namespace halvard {

void register_io(HleRegistrar&, const std::filesystem::path&, const std::filesystem::path&) {}

uint64_t read_open_file(uint32_t, uint64_t, uint8_t*, uint64_t) { return 0; }

bool set_open_file_filter(uint32_t, std::shared_ptr<hle_extension::FileFilter>) { return false; }

}  // namespace halvard
