/*
 * Calls the file functions the way a guest does: paths and data go into guest memory, arguments
 * into registers, and the bound handler leaves its answer in v0 and v1. The open, read and write
 * helpers build on io, which goes through call to find the handler by module and name. The kernel
 * and IO state are global to the process and not part of the runtime, so they are reset before and
 * after a test. Setup has a fixed order, because registration needs the runtime, its name table
 * and the finished disc image.
 */
#pragma once
// A fresh runtime, kernel and file IO module per test, over a small disc image
// and an empty memory-stick folder, with direct calls of the bound functions.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "iso_builder.h"
#include "iso_test_files.h"
#include "kit/hle/hle_registrar.h"
#include "kit/io/io_module.h"
#include "kit/io/open_files.h"
#include "kit/kernel/kernel.h"
#include "runtime/nid_registry.h"
#include "runtime/runtime.h"

namespace io_test {

namespace fs = std::filesystem;
namespace reg = corvane::reg;

// The three areas are 0x100000 bytes apart, so data longer than that at the buffer runs into the
// path strings, and those into the records.
constexpr uint32_t buffer = 0x08800000;   // free guest memory for data
constexpr uint32_t strings = 0x08900000;  // free guest memory for path arguments
constexpr uint32_t record = 0x08A00000;   // free guest memory for records

// The disc of every test: the names a test reads, the contents it compares.
inline const std::string hello_text = "Hello from the test disc.\n";
// The bytes are i * 7 + 1 modulo 256: 1, 8, 15, and 4 at index 37. As 7 is odd, the pattern
// repeats only after 256 bytes, so a read from a slightly wrong offset shows up in a comparison.
inline std::vector<uint8_t> counting_bytes(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
}

class IoTest : public testing::Test {
protected:
    void SetUp() override {
        halvard::reset_kernel_for_tests();
        halvard::reset_io_state_for_tests();
        halvard::reset_io_module_for_tests();
        runtime = std::make_unique<corvane::Runtime>(0x2000000);
        // call looks functions up by name in this table; without it no name would lead to a
        // handler.
        corvane::add_builtin_nid_table(runtime->nids());
        registrar = std::make_unique<halvard::HleRegistrar>(*runtime);
        ms0 = folder / "ms0";
        fs::create_directories(ms0);
        disc = folder / "disc.iso";
        make_disc().save(disc);
        install(disc);
    }
    // Runs before the fixture's members are destroyed, so the global state is dropped while the
    // runtime and the folder still exist.
    void TearDown() override {
        halvard::reset_io_state_for_tests();
        halvard::reset_kernel_for_tests();
    }

    // PSP_GAME/SYSDIR/EBOOT.BIN (3000 counting bytes), PSP_GAME/USRDIR/HELLO.TXT,
    // PSP_GAME/USRDIR/FORTY.BIN (40 bytes), DATA/A.BIN, an empty EMPTY folder.
    virtual iso_test::IsoTree make_disc() {
        // SetUp asks for the tree after construction is complete, so a derived fixture can supply
        // its own disc by overriding this method.
        iso_test::IsoTree tree;
        tree.add_file("PSP_GAME/SYSDIR/EBOOT.BIN", counting_bytes(3000));
        tree.add_file("PSP_GAME/USRDIR/HELLO.TXT", hello_text);
        tree.add_file("PSP_GAME/USRDIR/FORTY.BIN", counting_bytes(40));
        tree.add_file("DATA/A.BIN", "disc data A");
        tree.add_directory("EMPTY");
        return tree;
    }

    // Registers the module again over this image ("" for none).
    void install(const fs::path& image) {
        // Descriptors opened earlier are gone after this, and numbering starts at 3 again. The
        // runtime, guest memory and kernel callbacks are kept, so a test can change the disc
        // halfway and go on using its callback.
        halvard::reset_io_state_for_tests();
        halvard::register_io(*registrar, image, ms0);
    }

    corvane::GuestMemory& memory() { return runtime->memory; }
    corvane::AllegrexContext& cpu() { return runtime->cpu(); }

    // Calls module::name with arguments in a0-a3 then t0-t3 and answers v0.
    uint32_t call(const std::string& module, const std::string& name, std::initializer_list<uint32_t> args = {}) {
        uint32_t nid = 0;
        for (const corvane::NidEntry& entry : runtime->nids().all()) {
            if (entry.module == module && entry.name == name)
                nid = entry.nid;
        }
        const corvane::HleHandler* handler = runtime->find_hle(module, nid);
        EXPECT_NE(handler, nullptr) << module << "::" << name << " is not bound";
        // A missing binding fails the test but lets it go on, so the null handler must not be
        // called.
        if (handler == nullptr)
            return 0xDEADBEEF;
        unsigned i = 0;
        for (uint32_t value : args) {
            // The first four values go to a0-a3 and the fifth, index 4, to t0. Registers for which
            // no value is given keep what an earlier call left in them.
            cpu().gpr[i < 4 ? reg::a0 + i : reg::t0 + (i - 4)] = value;
            ++i;
        }
        // The marker makes a handler that sets no result stand out from one that answers 0.
        cpu().gpr[reg::v0] = 0xDEADBEEF;
        cpu().gpr[reg::v1] = 0xDEADBEEF;
        // The copy keeps the callable alive even if the call changes the table that the pointer
        // leads into.
        const corvane::HleHandler copy = *handler;
        copy(*runtime, cpu());
        return cpu().gpr[reg::v0];
    }
    uint32_t io(const std::string& name, std::initializer_list<uint32_t> args = {}) {
        return call("IoFileMgrForUser", name, args);
    }
    uint32_t umd(const std::string& name, std::initializer_list<uint32_t> args = {}) {
        return call("sceUmdUser", name, args);
    }
    uint64_t v0v1() const { return runtime->cpu().gpr[reg::v0] | (uint64_t{runtime->cpu().gpr[reg::v1]} << 32); }

    // The text as a guest string at a fresh address of the string area.
    uint32_t text(const std::string& value) {
        const uint32_t address = next_string;
        memory().copy_in(address, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
        memory().store8(address + static_cast<uint32_t>(value.size()), 0);
        // Steps past the text and its zero byte and keeps addresses on multiples of 8: 11
        // characters advance by 27 rounded down to 24. Addresses are not reused, so one call can
        // pass two paths.
        next_string += static_cast<uint32_t>(value.size() + 16) & ~7u;
        return address;
    }
    uint32_t open(const std::string& path, uint32_t flags = 1) { return io("sceIoOpen", {text(path), flags, 0777}); }
    uint32_t read(uint32_t fd, uint32_t length, uint32_t at = buffer) { return io("sceIoRead", {fd, at, length}); }
    // The data is copied to the same address that read uses by default, so check the bytes of an
    // earlier read before writing, or pass another address.
    uint32_t write(uint32_t fd, const std::string& data, uint32_t at = buffer) {
        memory().copy_in(at, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
        return io("sceIoWrite", {fd, at, static_cast<uint32_t>(data.size())});
    }
    std::string guest_bytes(uint32_t address, size_t n) const {
        std::string out(n, '\0');
        runtime->memory.copy_out(address, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n));
        return out;
    }
    std::string host_file(const fs::path& path) const {
        const std::vector<uint8_t> bytes = iso_test::read_bytes(path);
        return std::string(bytes.begin(), bytes.end());
    }
    // Throws for a descriptor that is not open, so a test stops with a clear message and does not
    // follow a null pointer.
    halvard::OpenFile& open_file(uint32_t fd) {
        halvard::OpenFile* file = halvard::io_state().find(fd);
        if (file == nullptr)
            throw std::runtime_error("descriptor " + std::to_string(fd) + " is not open");
        return *file;
    }
    // A guest callback the kernel knows, for the notifications.
    int32_t make_callback(int32_t uid = 0x500) {
        // The entry goes straight into the kernel's table without a guest call. It starts with no
        // notifications, so the first one a test causes brings the count to 1.
        halvard::kernel().callbacks[uid] = halvard::Callback{"test callback", 0x08804000, 0, 0, 0, 0, false};
        return uid;
    }
    const halvard::Callback& callback(int32_t uid) { return halvard::kernel().callbacks.at(uid); }

    // Members are destroyed in reverse order: the registrar goes before the runtime it refers to,
    // and the folder with the disc image goes last.
    iso_test::TempFolder folder;
    fs::path ms0;
    fs::path disc;
    std::unique_ptr<corvane::Runtime> runtime;
    std::unique_ptr<halvard::HleRegistrar> registrar;

private:
    uint32_t next_string = strings;
};

inline std::string hex(uint32_t value) { return corvane::hex32(value); }

}  // namespace io_test
