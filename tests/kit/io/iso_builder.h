#pragma once
// Hand-made ISO 9660 images for the reader's tests: every byte where a test
// wants it, including the broken structures no disc tool writes.
//   ImageBuilder: sectors, the volume descriptor and directory records placed by hand.
//   IsoTree: files by path, laid out automatically (directories first, files in the
//   order added), for images that only need to hold some files.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace iso_test {

constexpr uint32_t sector = 2048;
constexpr uint8_t directory_flag = 2;

struct Record {
    uint32_t lba = 0;
    uint32_t size = 0;
    uint8_t flags = 0;
    std::string id;           // as stored: "EBOOT.BIN;1", or "\0" / "\1" for the dot entries
    uint8_t length = 0;       // record length; 0: 33 + id, rounded up to even
};

inline void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
}

inline std::vector<uint8_t> record_bytes(const Record& r) {
    size_t length = r.length ? r.length : 33 + r.id.size();
    if (!r.length && length % 2) ++length;
    std::vector<uint8_t> bytes(std::max<size_t>(length, 33 + r.id.size()), 0);
    bytes[0] = uint8_t(length);
    put32(bytes, 2, r.lba);
    put32(bytes, 10, r.size);
    bytes[25] = r.flags;
    bytes[32] = uint8_t(r.id.size());
    std::memcpy(bytes.data() + 33, r.id.data(), r.id.size());
    bytes.resize(length);  // a short length cuts the identifier, as a broken record would
    return bytes;
}

inline Record dir(std::string id, uint32_t lba, uint32_t size = sector) {
    return {lba, size, directory_flag, std::move(id), 0};
}
inline Record file(std::string id, uint32_t lba, uint32_t size) {
    return {lba, size, 0, std::move(id), 0};
}

class ImageBuilder {
public:
    explicit ImageBuilder(uint32_t sectors) : bytes_(size_t(sectors) * sector, 0) {}

    // The primary volume descriptor at sector 16.
    void volume(uint32_t root_lba, uint32_t root_size, const char* identifier = "CD001", uint8_t type = 1) {
        const size_t d = 16 * sector;
        bytes_[d] = type;
        std::memcpy(bytes_.data() + d + 1, identifier, 5);
        bytes_[d + 6] = 1;
        auto root = record_bytes(dir(std::string(1, '\0'), root_lba, root_size));
        std::copy(root.begin(), root.end(), bytes_.begin() + d + 156);
    }

    // Records one after another from the start of the sector, then zeros.
    void directory(uint32_t lba, const std::vector<Record>& records) {
        size_t at = size_t(lba) * sector;
        for (const Record& r : records) {
            auto b = record_bytes(r);
            std::copy(b.begin(), b.end(), bytes_.begin() + at);
            at += b.size();
        }
    }

    void put(size_t offset, const std::string& data) {
        std::copy(data.begin(), data.end(), bytes_.begin() + offset);
    }

    std::vector<uint8_t>& bytes() { return bytes_; }

    void save(const std::filesystem::path& path) const { save_bytes(path, bytes_); }

    static void save_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!out) throw std::runtime_error("cannot write test image " + path.string());
    }

private:
    std::vector<uint8_t> bytes_;
};

// Files by path ("PSP_GAME/SYSDIR/BOOT.BIN"); folders appear as needed, and
// add_directory makes an empty one. Files are stored as NAME;1.
class IsoTree {
public:
    void add_file(const std::string& path, std::vector<uint8_t> data) {
        files_.push_back({path, std::move(data)});
        add_parents(path);
    }
    void add_file(const std::string& path, const std::string& text) {
        add_file(path, std::vector<uint8_t>(text.begin(), text.end()));
    }
    void add_directory(const std::string& path) {
        dirs_[path];
        add_parents(path);
    }

    std::vector<uint8_t> build() const {
        // Directory sectors from 18, one sector each (enough for these tests), then the files.
        std::map<std::string, uint32_t> dir_lba;
        uint32_t next = 18;
        dir_lba[""] = next++;
        for (const auto& [path, children] : dirs_) {
            if (!path.empty()) dir_lba[path] = next++;
        }
        std::vector<uint32_t> file_lba;
        for (const auto& f : files_) {
            file_lba.push_back(next);
            next += std::max<uint32_t>(1, uint32_t((f.data.size() + sector - 1) / sector));
        }
        ImageBuilder image(next);
        image.volume(dir_lba.at(""), sector);
        for (const auto& [path, lba] : dir_lba) {
            std::vector<Record> records{dir(std::string(1, '\0'), lba), dir(std::string(1, '\1'), lba)};
            for (const auto& [sub, sub_lba] : dir_lba) {
                if (!sub.empty() && parent_of(sub) == path) records.push_back(dir(leaf_of(sub), sub_lba));
            }
            for (size_t i = 0; i < files_.size(); ++i) {
                if (parent_of(files_[i].path) == path) {
                    records.push_back(file(leaf_of(files_[i].path) + ";1", file_lba[i],
                                           uint32_t(files_[i].data.size())));
                }
            }
            image.directory(lba, records);
        }
        for (size_t i = 0; i < files_.size(); ++i) {
            const auto& data = files_[i].data;
            std::copy(data.begin(), data.end(), image.bytes().begin() + size_t(file_lba[i]) * sector);
        }
        return image.bytes();
    }

    void save(const std::filesystem::path& path) const { ImageBuilder::save_bytes(path, build()); }

private:
    struct File {
        std::string path;
        std::vector<uint8_t> data;
    };

    static std::string parent_of(const std::string& path) {
        const auto slash = path.rfind('/');
        return slash == std::string::npos ? "" : path.substr(0, slash);
    }
    static std::string leaf_of(const std::string& path) {
        const auto slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }
    void add_parents(const std::string& path) {
        for (std::string p = parent_of(path); !p.empty(); p = parent_of(p)) dirs_[p];
    }

    std::vector<File> files_;
    std::map<std::string, int> dirs_;
};

}  // namespace iso_test
