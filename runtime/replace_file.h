#pragma once
// The one way the program puts a file in place: the bytes go to a new temporary in the
// destination's folder (created exclusively, never through an existing entry or a link, under
// a name no other run uses), and only then does the temporary take the final name. The final
// name is replaced only when it is absent or a regular file: a device, FIFO, socket, folder or
// link there is refused with a reason naming the path, and nothing is touched. A failure
// removes the temporary; temporaries that a killed run left are recognised by their names and
// removed by the next run that writes into the folder.
//
// Temporary names: "." + the final name + "." + process id + "-" + a counter + ".tmp", hidden
// and never taken for a file of the kind the folder holds.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

// durable: the data is flushed to the disk before the rename, and the folder after it
// (saves, settings, the setup's files); quick: the rename alone (caches, dumps, pictures).
enum class Durability { quick, durable };

// Why `path` may not take a new file: "<path> is a folder", "<path> is a symbolic link" or
// "<path> is not a regular file" (a device, FIFO or socket); empty when it is absent or a
// regular file.
std::string replacement_refusal(const std::filesystem::path& path);

// A file written as it goes (a dump, a capture, a recording): open() makes the temporary,
// write()/write_at() fill it, commit() puts it in place. Destroyed before commit(), it removes
// the temporary and leaves the final name as it was.
class FileReplacement {
public:
    FileReplacement() = default;
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // False with error() set when the final name is refused or no temporary can be made.
    bool open(const std::filesystem::path& path, Durability durability = Durability::quick);
    bool is_open() const { return fd_ >= 0; }
    // The temporary's descriptor, for a writer that formats through its own stream (a dup of it);
    // commit() and abandon() close it.
    int fd() const { return fd_; }
    // Appends; false with error() set (the file stays open: the caller abandons it).
    bool write(const void* data, size_t size);
    bool write(std::span<const uint8_t> bytes) { return write(bytes.data(), bytes.size()); }
    // Writes at an offset without moving the end (a header rewritten at the end).
    bool write_at(uint64_t offset, const void* data, size_t size);
    // Flushes (durable), closes, checks the final name again and renames over it. False with
    // error() set; the temporary is removed either way.
    bool commit();
    // As commit(), but only when the final name does not exist (link, never rename).
    bool commit_new();
    // Closes and removes the temporary; nothing else changes.
    void abandon();
    // Closes the temporary and keeps it, as a killed run would (a recording that still replays
    // without its end); the next run that writes into the folder removes it.
    void leave_unfinished();

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& temporary() const { return temporary_; }
    // The last failure's reason, naming the path: "<path> is not a regular file",
    // "cannot write <path>: No space left on device".
    const std::string& error() const { return error_; }
    // The same reason without the path: "not a regular file", "a folder", "No space left on device".
    const std::string& why() const { return why_; }

private:
    bool fail(std::string reason);
    bool open_temporary();
    bool put_in_place(bool replace);

    std::filesystem::path path_;
    std::filesystem::path temporary_;
    Durability durability_ = Durability::quick;
    int fd_ = -1;
    std::string error_;
    std::string why_;
};

// The whole file at once; false with *error (when given) set as above.
bool replace_file(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                  Durability durability = Durability::quick, std::string* error = nullptr);
bool replace_file(const std::filesystem::path& path, std::string_view text, Durability durability = Durability::quick,
                  std::string* error = nullptr);
// As replace_file, but the final name must not exist yet: an entry there of any kind, even one
// that appears while the file is written, keeps its bytes ("<path> exists already").
bool place_new_file(const std::filesystem::path& path, std::span<const uint8_t> bytes, std::string* error = nullptr);

// Whether `entry` (a bare name) is a temporary of this writer for the final name `name`.
bool is_replacement_temporary(std::string_view entry, std::string_view name);
// Removes, once per folder and process, the temporaries in `folder` whose writing process no
// longer exists. The writer calls it itself; a reader of the folder may call it too.
void remove_leftover_temporaries(const std::filesystem::path& folder);
// How many folders the sweep above remembers having swept (a bounded number; for tests).
size_t swept_folders_remembered();

}  // namespace corvane
