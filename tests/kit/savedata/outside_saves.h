#pragma once
// Save folders as they come from outside, made by the tests: plain ones from a
// hand-built PARAM.SFO, encrypted ones written by the store with test keys, and
// the means to change a PARAM.SFO and sign it again.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kit/savedata/param_sfo.h"
#include "kit/savedata/save_protection.h"
#include "kit/savedata/save_store.h"

namespace outside_saves {

namespace fs = std::filesystem;
namespace sd = halvard::savedata;
using Bytes = std::vector<uint8_t>;

inline Bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// SAVEDATA_FILE_LIST entries: up to 13 name bytes, the hash at byte 13.
inline Bytes file_list(const std::vector<std::string>& names) {
    Bytes list(32 * names.size(), 0);
    for (size_t i = 0; i < names.size(); ++i)
        for (size_t j = 0; j < names[i].size() && j < 13; ++j)
            list[32 * i + j] = static_cast<uint8_t>(names[i][j]);
    return list;
}

// A PARAM.SFO naming the save, its SAVEDATA_PARAMS starting with flags.
inline sd::ParamSfo sfo_for(const std::string& directory, uint8_t flags = 0,
                            const std::vector<std::string>& files = {"DATA.BIN"}) {
    sd::ParamSfo sfo;
    sfo.set_string("TITLE", "Glidewake Skelda", 128);
    sfo.set_string("SAVEDATA_DIRECTORY", directory, 64);
    Bytes params(128, 0);
    params[0] = flags;
    sfo.set_binary("SAVEDATA_PARAMS", params, 128);
    sfo.set_binary("SAVEDATA_FILE_LIST", file_list(files), 3168);
    return sfo;
}

// A plain save folder: PARAM.SFO and a data file.
inline void make_plain_save(const fs::path& folder, const std::string& directory, const Bytes& data = {1, 2, 3}) {
    write_bytes(folder / "PARAM.SFO", sfo_for(directory).serialize());
    write_bytes(folder / "DATA.BIN", data);
}

// The save folder the store writes in memory stick ms0, mode 1 without a key,
// mode 5 with it (the player's keys must be set).
inline fs::path write_store_save(const fs::path& ms0, const std::string& save_name, const Bytes& data,
                                 const std::optional<sd::Block>& key) {
    sd::SaveFiles files{"ZKXQ40271", save_name, "DATA.BIN", key, !key.has_value()};
    sd::SaveContents contents;
    contents.data = data;
    contents.title = "Glidewake Skelda";
    contents.savedata_title = "Profile";
    std::string error;
    if (!sd::write_save(ms0, files, contents, error))
        throw std::runtime_error(error);
    return ms0 / "PSP" / "SAVEDATA" / ("ZKXQ40271" + save_name);
}

// Reads the folder's PARAM.SFO, lets change change it, and writes it back signed
// in the given mode.
inline void resign(const fs::path& folder, sd::CryptMode mode, const std::function<void(sd::ParamSfo&)>& change) {
    sd::ParamSfo sfo = *sd::ParamSfo::parse(read_bytes(folder / "PARAM.SFO"));
    change(sfo);
    Bytes bytes = sfo.serialize();
    sd::sign_param_sfo(bytes, *sfo.data_offset("SAVEDATA_PARAMS"), mode);
    write_bytes(folder / "PARAM.SFO", bytes);
}

}  // namespace outside_saves
