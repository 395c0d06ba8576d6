/*
 * Reads a whole regular file into memory through corvane::RegularFileReader; on failure it empties
 * the vector and cuts the reader's error text down to a reason without the path.
 */
#include "game/replay/file_bytes.h"

#include <cerrno>
#include <cstring>

#include "runtime/read_regular_file.h"

namespace skelda::gerec {

bool read_file_bytes(const std::string& path, std::vector<uint8_t>& bytes, uint64_t limit, std::string* why) {
    corvane::RegularFileReader reader;
    if (reader.open(path, limit) && reader.read_all(bytes)) return true;
    bytes.clear();
    if (why != nullptr) {
        const std::string& error = reader.error();
        // These comparisons depend on the reader's exact wording; other errors keep the text after
        // the last colon.
        if (error == path + " is a folder") *why = "a folder";
        else if (error == path + " is not a regular file") *why = "not a regular file";
        else if (error.starts_with(path + " is too large")) *why = "larger than the limit";
        else if (const size_t colon = error.rfind(": "); colon != std::string::npos) *why = error.substr(colon + 2);
        else *why = error;
    }
    return false;
}

}  // namespace skelda::gerec
