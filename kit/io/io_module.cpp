// The synchronous file and directory functions, the UMD drive functions, and
// the registration of the whole file IO module.

#include "kit/io/io_module.h"

#include <ctime>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/io/async_io.h"
#include "kit/io/device_control.h"
#include "kit/io/file_namespace.h"
#include "kit/io/io_trace.h"
#include "kit/io/io_hooks.h"
#include "kit/io/iso_image.h"
#include "kit/kernel/kernel.h"
#include "kit/settings/user_data.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace halvard {

namespace fs = std::filesystem;
namespace reg = corvane::reg;
using corvane::hex32;
using Context = corvane::AllegrexContext;

namespace {

constexpr const char* io_module = "IoFileMgrForUser";
constexpr const char* umd_module = "sceUmdUser";
constexpr uint32_t path_limit = 256;
// Also the offset of the name in a directory record: io_dread writes the stat at bytes 0 to 87 and
// the name from byte 88 on, 344 bytes in all.
constexpr uint32_t stat_size = 88;
constexpr uint32_t dirent_name_size = 256;

// State of this module that is kept apart from IoState and lasts for the process. A umd_callback
// of 0 stands for none registered.
struct ModuleStatics {
    int32_t umd_callback = 0;
    std::set<std::string> noticed;  // names behind the one-time "UNVERIFIED" notice
};

ModuleStatics& statics() {
    static ModuleStatics module;
    return module;
}

std::string guest_path_argument(corvane::Runtime& runtime, const Context& context, unsigned reg_index) {
    return read_cstring(runtime.memory, context.gpr[reg_index], path_limit);
}

void finish(Context& context, uint32_t value) { kernel().finish(context, value); }

// The two values share no bit, so a wait for bit 0x01 holds only without an image and a wait for a
// bit of 0x32 only with one.
uint32_t drive_status() { return io_state().image ? 0x32 : 0x01; }

// The error_code overload turns a host failure into false where the other one would throw through
// the guest call. An empty path, the answer for a place outside the memory stick, is no directory
// either.
bool host_is_directory(const fs::path& host) {
    std::error_code error;
    return !host.empty() && fs::is_directory(host, error);
}

// The memory-stick folder itself is never removed or renamed by the guest.
bool is_memory_stick_root(const fs::path& host) {
    return host == confine_to_folder(io_state().memory_stick_root, "");
}

// A missing image and a missing name both give nullopt, so callers answer the same not-found error
// for either.
std::optional<IsoImage::Entry> disc_entry(const std::string& relative) {
    IoState& state = io_state();
    if (!state.image)
        return std::nullopt;
    return state.image->find(relative);
}

// Writes 16 bytes: six 16-bit fields and a zeroed 32-bit one. std::tm counts years from 1900 and
// months from 0, so March 2024 arrives as 124 and 2 and is stored as 2024 and 3.
void write_guest_time(corvane::GuestMemory& memory, uint32_t address, const std::tm& time) {
    memory.store16(address + 0, static_cast<uint16_t>(time.tm_year + 1900));
    memory.store16(address + 2, static_cast<uint16_t>(time.tm_mon + 1));
    memory.store16(address + 4, static_cast<uint16_t>(time.tm_mday));
    memory.store16(address + 6, static_cast<uint16_t>(time.tm_hour));
    memory.store16(address + 8, static_cast<uint16_t>(time.tm_min));
    memory.store16(address + 10, static_cast<uint16_t>(time.tm_sec));
    memory.store32(address + 12, 0);
}

// A failed open is logged even with the trace off. The result is 64 bits wide with negative values
// for failures, and the guest receives its low 32 bits.
void io_open(corvane::Runtime& runtime, Context& context) {
    const std::string path = guest_path_argument(runtime, context, reg::a0);
    const uint32_t flags = context.gpr[reg::a1];
    const int64_t result = open_guest_file(path, flags);
    if (io_trace_on() || result < 0)
        io_log("[io] open " + path + " flags=" + hex32(flags) + " -> " + hex32(static_cast<uint32_t>(result)) + "\n");
    finish(context, static_cast<uint32_t>(result));
}

// Also serves sceIoDclose, since io_dopen puts directories into the same descriptor table as
// files.
void io_close(corvane::Runtime&, Context& context) {
    finish(context, close_open_file(context.gpr[reg::a0]) ? 0 : io_error::bad_descriptor);
}

// The new directory must exist before it is taken over; on a failure the old one stays. The result
// starts as not_found, which is what remains when the memory stick or the disc has no such
// directory.
void io_chdir(corvane::Runtime& runtime, Context& context) {
    const std::string path = guest_path_argument(runtime, context, reg::a0);
    const GuestPath resolved = resolve_guest_path(path);
    uint32_t result = io_error::not_found;
    bool change = false;
    if (resolved.device == GuestDevice::MemoryStick) {
        change = host_is_directory(memory_stick_path(resolved.path));
    } else if (resolved.device == GuestDevice::Unknown) {
        result = io_error::no_device;
    } else if (resolved.path.empty()) {
        change = true;  // the disc root, even without an image
    } else {
        const std::optional<IsoImage::Entry> entry = disc_entry(resolved.path);
        change = entry && entry->is_directory;
    }
    if (change) {
        // Stored in resolved form and with its device, because resolve_guest_path takes the device
        // of a relative path from here. From "ms0:/PSP", a change to "../DATA" stores "ms0:/DATA";
        // a path given on umd0 is stored under disc0.
        io_state().current_directory =
            std::string(resolved.device == GuestDevice::Disc ? "disc0:" : "ms0:") + "/" + resolved.path;
        result = 0;
    }
    if (io_trace_on())
        io_log("[io] chdir " + path + " -> " + hex32(result) + "\n");
    finish(context, result);
}

void io_getstat(corvane::Runtime& runtime, Context& context) {
    const std::string path = guest_path_argument(runtime, context, reg::a0);
    const uint32_t address = context.gpr[reg::a1];
    const GuestPath resolved = resolve_guest_path(path);
    uint32_t result = io_error::not_found;
    if (resolved.device == GuestDevice::MemoryStick) {
        const fs::path host = memory_stick_path(resolved.path);
        std::error_code error;
        // A default file_status has the type none, so an empty host path fails the test below and
        // ends as not_found without touching the host.
        const fs::file_status status = host.empty() ? fs::file_status{} : fs::status(host, error);
        if (!error && status.type() != fs::file_type::none && status.type() != fs::file_type::not_found) {
            const bool directory = status.type() == fs::file_type::directory;
            const uint64_t size = directory ? 0 : fs::file_size(host, error);
            // A size that cannot be read is reported as 0 and does not fail the call, as the file
            // itself was found. The sector is 0 because a memory-stick file has none.
            fill_io_stat(runtime.memory, address, directory, error ? 0 : size, 0);
            result = 0;
        }
    } else if (resolved.device == GuestDevice::Disc) {
        if (const std::optional<IsoImage::Entry> entry = disc_entry(resolved.path)) {
            // The entry's first sector goes into the record, which lets the guest learn where the
            // file lies on the disc.
            fill_io_stat(runtime.memory, address, entry->is_directory, entry->size, entry->lba);
            result = 0;
        }
    }
    if (result != 0 || io_trace_on())
        io_log("[io] getstat " + path + " -> " + hex32(result) + "\n");
    finish(context, result);
}

// Collects the whole listing at once. A host error while opening or advancing the iterator ends
// the loop, and the entries gathered so far are still returned.
std::vector<DirectoryEntry> memory_stick_listing(const std::string& relative, const fs::path& host) {
    std::vector<DirectoryEntry> entries;
    // The root of the memory stick gets no "." and ".." entries; each folder below it does, ahead
    // of its real contents.
    if (!relative.empty()) {
        entries.push_back({".", true, 0, 0});
        entries.push_back({"..", true, 0, 0});
    }
    std::error_code error;
    fs::directory_iterator it(host, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = install::path_to_utf8(it->path().filename());
        // Separate from the iterator's error, so that one entry whose type or size cannot be read
        // does not end the listing.
        std::error_code entry_error;
        // A link that leads outside the memory stick is not part of it.
        if (it->is_symlink(entry_error) &&
            confine_to_folder(io_state().memory_stick_root, relative.empty() ? name : relative + "/" + name).empty())
            continue;
        DirectoryEntry entry;
        entry.name = name;
        entry.is_directory = it->is_directory(entry_error);
        if (!entry.is_directory) {
            const uintmax_t size = it->file_size(entry_error);
            // On failure file_size returns the largest uintmax_t, which must not reach the guest
            // as a size.
            entry.size = entry_error ? 0 : size;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Takes a snapshot of the directory into the OpenFile, from which io_dread later serves one entry
// per call. Files the guest creates or removes meanwhile do not show until the directory is opened
// again.
void io_dopen(corvane::Runtime& runtime, Context& context) {
    const std::string path = guest_path_argument(runtime, context, reg::a0);
    const GuestPath resolved = resolve_guest_path(path);
    OpenFile directory;
    directory.kind = OpenFileKind::Directory;
    directory.path = path;
    bool exists = false;
    if (resolved.device == GuestDevice::MemoryStick) {
        const fs::path host = memory_stick_path(resolved.path);
        exists = host_is_directory(host);
        if (exists)
            directory.entries = memory_stick_listing(resolved.path, host);
    } else if (resolved.device == GuestDevice::Disc) {
        IoState& state = io_state();
        // The disc root opens even without an image and is then an empty directory, in line with
        // io_chdir, which accepts it too.
        if (resolved.path.empty()) {
            exists = true;
        } else {
            const std::optional<IsoImage::Entry> entry = disc_entry(resolved.path);
            exists = entry && entry->is_directory;
        }
        if (exists && state.image) {
            // list gives names alone, so each is looked up again for its kind, size and sector. At
            // the root the bare name is the full path, elsewhere it needs the directory in front.
            for (const std::string& name : state.image->list(resolved.path)) {
                const std::optional<IsoImage::Entry> entry =
                    state.image->find(resolved.path.empty() ? name : resolved.path + "/" + name);
                if (entry)
                    directory.entries.push_back({name, entry->is_directory, entry->size, entry->lba});
            }
        }
    }
    if (!exists) {
        io_log("[io] dopen " + path + " -> not found\n");
        finish(context, io_error::not_found);
        return;
    }
    finish(context, io_state().insert(std::move(directory)));
}

// Answers 1 for each entry delivered and 0 once they run out: a directory of three entries answers
// 1, 1, 1, 0, and goes on answering 0 until it is closed. A descriptor of an open file is refused
// as a bad one.
void io_dread(corvane::Runtime& runtime, Context& context) {
    OpenFile* directory = io_state().find(context.gpr[reg::a0]);
    if (directory == nullptr || directory->kind != OpenFileKind::Directory) {
        finish(context, io_error::bad_descriptor);
        return;
    }
    if (directory->next_entry >= directory->entries.size()) {
        finish(context, 0);
        return;
    }
    const DirectoryEntry& entry = directory->entries[directory->next_entry++];
    const uint32_t address = context.gpr[reg::a1];
    fill_io_stat(runtime.memory, address, entry.is_directory, entry.size, entry.lba);
    // The zero fill pads a shorter name to the whole field, so nothing of an earlier, longer name
    // is left in a buffer the guest uses again. Names beyond 256 bytes are cut.
    std::vector<uint8_t> name(dirent_name_size, 0);
    std::copy_n(entry.name.begin(), std::min<size_t>(entry.name.size(), dirent_name_size), name.begin());
    runtime.memory.copy_in(address + stat_size, name);
    if (io_trace_on())
        io_log("[io] dread " + directory->path + " -> " + entry.name + " lba=" + std::to_string(entry.lba) +
               " size=" + std::to_string(entry.size) + "\n");
    finish(context, 1);
}

enum class FolderOperation { MakeFolder, RemoveFolder, RemoveFile };

// Builds the handler for one of the three calls that change the memory stick. The name and
// operation are captured by value because the handler lives on in the registrar after this
// function returns.
corvane::HleHandler folder_operation(std::string name, FolderOperation operation) {
    return [name, operation](corvane::Runtime& runtime, Context& context) {
        // insert reports true only for a name not yet in the set, so the notice appears once per
        // function and not once per call.
        if (statics().noticed.insert(name).second)
            io_log("[io] " + name + " (UNVERIFIED: no game traced yet)\n");
        const std::string path = guest_path_argument(runtime, context, reg::a0);
        const GuestPath resolved = resolve_guest_path(path);
        if (resolved.device == GuestDevice::Disc) {
            finish(context, io_error::read_only);
            return;
        }
        if (resolved.device == GuestDevice::Unknown) {
            finish(context, io_error::no_device);
            return;
        }
        const fs::path host = memory_stick_path(resolved.path);
        std::error_code error;
        bool ok = false;
        // An empty host path leaves ok false, so a path outside the memory stick is answered like
        // a missing one.
        if (!host.empty()) {
            switch (operation) {
            case FolderOperation::MakeFolder:
                // create_directory returns false for a folder that already exists and does not
                // create missing parents; the guest gets not_found in both cases.
                ok = fs::create_directory(host, error) && !error;
                break;
            case FolderOperation::RemoveFolder:
                // The order matters: is_empty on a file would test its length, so the directory
                // test comes first, and the root is ruled out before the host is asked. A folder
                // that still has contents is kept.
                ok = !is_memory_stick_root(host) && fs::is_directory(host, error) && fs::is_empty(host, error) &&
                     !error && fs::remove(host, error) && !error;
                break;
            case FolderOperation::RemoveFile:
                // fs::remove would also delete an empty folder, so the test for a regular file
                // keeps sceIoRemove to files.
                ok = fs::is_regular_file(host, error) && fs::remove(host, error) && !error;
                break;
            }
        }
        if (io_trace_on())
            io_log("[io] " + name + " " + path + (ok ? " ok" : " failed") + "\n");
        finish(context, ok ? 0 : io_error::not_found);
    };
}

// Both ends must lie on the memory stick. A disc path or an unknown device on either side is
// answered with read_only, unlike the folder operations, which tell the two apart.
void io_rename(corvane::Runtime& runtime, Context& context) {
    const GuestPath from = resolve_guest_path(guest_path_argument(runtime, context, reg::a0));
    const GuestPath to = resolve_guest_path(guest_path_argument(runtime, context, reg::a1));
    if (from.device != GuestDevice::MemoryStick || to.device != GuestDevice::MemoryStick) {
        finish(context, io_error::read_only);
        return;
    }
    const fs::path source = memory_stick_path(from.path);
    const fs::path target = memory_stick_path(to.path);
    std::error_code error;
    if (source.empty() || target.empty() || is_memory_stick_root(source) || is_memory_stick_root(target)) {
        finish(context, io_error::not_found);
        return;
    }
    // The console never replaces a target: a game that saves under a new name and renames
    // it over the old one keeps the old one when the rename fails.
    const fs::file_type there = fs::symlink_status(target, error).type();
    // symlink_status looks at a link itself, so even a link to nowhere counts as an existing
    // target. The type none means the target could not be examined, and then nothing is renamed.
    if (there != fs::file_type::not_found) {
        finish(context, there == fs::file_type::none ? io_error::not_found : io_error::already_exists);
        return;
    }
    // This test has to come after the one above, since fs::rename replaces an existing file
    // without asking. It clears the error on success, so what the lookup of the absent target left
    // there does not count.
    fs::rename(source, target, error);
    finish(context, error ? io_error::not_found : 0);
}

// Accepts only a callback the kernel knows. There is one slot, so a second registration replaces
// the first.
void umd_register_callback(corvane::Runtime&, Context& context) {
    const int32_t id = static_cast<int32_t>(context.gpr[reg::a0]);
    if (kernel().callbacks.count(id) == 0) {
        finish(context, io_error::unknown_callback);
        return;
    }
    statics().umd_callback = id;
    // The present drive status is delivered with the registration itself, so the callback learns
    // it without waiting for a change.
    kernel().notify_callback(id, drive_status());
    finish(context, 0);
}

// Only the id that is registered now can be taken out; one that a later registration replaced is
// refused.
void umd_unregister_callback(corvane::Runtime&, Context& context) {
    const int32_t id = static_cast<int32_t>(context.gpr[reg::a0]);
    if (id != statics().umd_callback) {
        finish(context, io_error::unknown_callback);
        return;
    }
    statics().umd_callback = 0;
    finish(context, 0);
}

void answer_zero(corvane::Runtime&, Context& context) { finish(context, 0); }

}  // namespace

void fill_io_stat(corvane::GuestMemory& memory, uint32_t address, bool is_directory, uint64_t size, uint32_t lba) {
    // Clears all 88 bytes first, because the fields below end at byte 68 and the rest would
    // otherwise keep what the guest had there.
    memory.zero(address, stat_size);
    memory.store32(address + 0, is_directory ? 0x11FF : 0x21FF);
    memory.store32(address + 4, is_directory ? 0x17 : 0x27);
    store64(memory, address + 8, size);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Each time takes 16 bytes, so the three fill bytes 16 to 63 and the sector follows at 64. The
    // clock is read once, so all three agree.
    for (uint32_t at : {16u, 32u, 48u})
        write_guest_time(memory, address + at, local);
    memory.store32(address + 64, lba);
}

// IoState is left alone: open files, the image and the current directory outlive this reset.
void reset_io_module_for_tests() { statics() = ModuleStatics{}; }

void register_io(HleRegistrar& registrar, const fs::path& disc_image, const fs::path& memory_stick) {
    install_io_hooks();
    IoState& state = io_state();
    // The image is built before it is assigned, so when its constructor throws, state.image keeps
    // its old value and no function has been registered yet. An empty path leaves the image as it
    // was.
    if (!disc_image.empty())
        state.image = std::make_unique<IsoImage>(disc_image);
    state.memory_stick_root = memory_stick;

    registrar.add(io_module, "sceIoOpen", io_open);
    registrar.add(io_module, "sceIoClose", io_close);
    registrar.add(io_module, "sceIoRead", [](corvane::Runtime& runtime, Context& context) {
        finish(context, read_into_guest(runtime, context.gpr[reg::a0], context.gpr[reg::a1], context.gpr[reg::a2]));
    });
    registrar.add(io_module, "sceIoWrite", [](corvane::Runtime& runtime, Context& context) {
        finish(context, write_from_guest(runtime, context.gpr[reg::a0], context.gpr[reg::a1], context.gpr[reg::a2]));
    });
    registrar.add(io_module, "sceIoLseek", [](corvane::Runtime&, Context& context) {
        // The 64-bit offset comes in the pair a2 and a3, low half first, and the origin follows in
        // t0; a1 is skipped. The high half is widened before the shift, as shifting a 32-bit value
        // by 32 is undefined.
        const uint64_t offset = context.gpr[reg::a2] | (uint64_t{context.gpr[reg::a3]} << 32);
        kernel().finish64(context, static_cast<uint64_t>(seek_open_file(context.gpr[reg::a0],
                                                                        static_cast<int64_t>(offset),
                                                                        context.gpr[reg::t0])));
    });
    registrar.add(io_module, "sceIoLseek32", [](corvane::Runtime&, Context& context) {
        // The cast to int32_t extends the sign: 0xFFFFFFF0 becomes -16 and not 4294967280, so
        // seeking backwards works.
        const int64_t offset = static_cast<int32_t>(context.gpr[reg::a1]);
        finish(context, static_cast<uint32_t>(seek_open_file(context.gpr[reg::a0], offset, context.gpr[reg::a2])));
    });
    register_async_io(registrar);
    registrar.add(io_module, "sceIoChdir", io_chdir);
    registrar.add(io_module, "sceIoGetstat", io_getstat);
    registrar.add(io_module, "sceIoDopen", io_dopen);
    registrar.add(io_module, "sceIoDread", io_dread);
    registrar.add(io_module, "sceIoDclose", io_close);
    registrar.add(io_module, "sceIoMkdir", folder_operation("sceIoMkdir", FolderOperation::MakeFolder));
    registrar.add(io_module, "sceIoRmdir", folder_operation("sceIoRmdir", FolderOperation::RemoveFolder));
    registrar.add(io_module, "sceIoRemove", folder_operation("sceIoRemove", FolderOperation::RemoveFile));
    registrar.add(io_module, "sceIoRename", io_rename);
    registrar.add(io_module, "sceIoIoctl", [](corvane::Runtime& runtime, Context& context) {
        finish(context, ioctl_open_file(runtime, context));
    });
    registrar.add(io_module, "sceIoDevctl", [](corvane::Runtime& runtime, Context& context) {
        finish(context, devctl_device(runtime, context));
    });

    registrar.add(umd_module, "sceUmdActivate", answer_zero);
    registrar.add(umd_module, "sceUmdDeactivate", answer_zero);
    registrar.add(umd_module, "sceUmdGetDriveStat",
                  [](corvane::Runtime&, Context& context) { finish(context, drive_status()); });
    registrar.add(umd_module, "sceUmdGetErrorStat", answer_zero);
    registrar.add(umd_module, "sceUmdRegisterUMDCallBack", umd_register_callback);
    registrar.add(umd_module, "sceUmdUnRegisterUMDCallBack", umd_unregister_callback);
    registrar.add(umd_module, "sceUmdCheckMedium",
                  [](corvane::Runtime&, Context& context) { finish(context, io_state().image ? 1 : 0); });
    // The drive never changes state, so a wait either holds at once or never would.
    const corvane::HleHandler wait_drive = [](corvane::Runtime&, Context& context) {
        // Any one common bit is enough. With an image the status is 0x32, so a mask of 0x20
        // answers 0, while 0x01 answers the timeout at once. The timeout the guest passes is not
        // read.
        finish(context, (drive_status() & context.gpr[reg::a0]) != 0 ? 0 : io_error::umd_wait_timeout);
    };
    registrar.add(umd_module, "sceUmdWaitDriveStatCB", wait_drive);
    registrar.add(umd_module, "sceUmdWaitDriveStat", wait_drive);
    registrar.add(umd_module, "sceUmdWaitDriveStatWithTimer", wait_drive);
}

}  // namespace halvard
