#pragma once
// HLE extensions: modules of further HLE functions linked beside the built-in
// ones. A function may fill in what the program lacks, override a built-in one
// (when marked so), or wrap whatever is bound. The installation applies them
// after every module registrar and reports what they serve.

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/elf_image.h"
#include "runtime/runtime.h"

namespace halvard {

class HleRegistrar;

using HleWrapper =
    std::function<void(corvane::Runtime&, corvane::AllegrexContext&, const corvane::HleHandler& previous)>;

struct HleExtensionFunction {
    std::string library;  // PSP module name; must not be empty
    uint32_t nid = 0;
    std::string name;     // may be empty
    corvane::HleHandler handler;
    uint32_t override_mark = 0;  // not 0: a plain handler meant to replace a built-in one
    HleWrapper wrapper;          // used instead of the handler when both are set
};

// What a module's functions member fills.
struct HleExtensionRegistration {
    std::vector<HleExtensionFunction> functions;
};

struct HleExtensionModule {
    const char* name;
    const char* version;  // may be null or empty
    const char* description;
    void (*functions)(HleExtensionRegistration& registration);
};

// How extensions reach the bindings.
struct HleExtensionTarget {
    std::function<bool(const std::string& library, uint32_t nid)> bound;
    std::function<void(const std::string& library, uint32_t nid, corvane::HleHandler handler)> bind;
    std::function<corvane::HleHandler(const std::string& library, uint32_t nid)> bound_function;
};

struct HleExtensionReport {
    struct ModuleSummary {
        std::string name;
        uint64_t bound = 0;
        uint64_t overriding = 0;
        uint64_t not_used = 0;
    };
    struct BoundFunction {
        std::string library;
        uint32_t nid = 0;
        std::string label;
        std::string module;
        bool overriding = false;  // a binding existed before
        std::string previous;     // a wrapper's: what it passes calls on to
    };
    struct UnusedFunction {
        std::string library;
        uint32_t nid = 0;
        std::string label;
        std::string module;
        std::string reason;
    };

    bool ignored = false;
    uint64_t module_count = 0;
    std::vector<ModuleSummary> modules;
    std::vector<BoundFunction> bound_functions;
    std::vector<UnusedFunction> functions_not_used;

    // The last bound record of the pair, or null.
    const BoundFunction* find(std::string_view library, uint32_t nid) const;
};

// The modules linked into this program: none in this build.
std::span<const HleExtensionModule> linked_hle_extensions();

HleExtensionReport install_linked_hle_extensions(corvane::Runtime& runtime, HleRegistrar& registrar);
// install_linked_hle_extensions over a given module list, printing to out;
// SKELDA_NO_HLE_EXTENSIONS is looked at when called.
HleExtensionReport install_hle_extensions(corvane::Runtime& runtime, HleRegistrar& registrar,
                                          std::span<const HleExtensionModule> modules, std::ostream& out);
// Throws corvane::Error for a function without a library or without any handler.
HleExtensionReport apply_hle_extensions(corvane::Runtime& runtime, std::span<const HleExtensionModule> modules,
                                        const HleExtensionTarget& target);

void print_hle_extension_modules(std::ostream& out, std::span<const HleExtensionModule> modules);
void print_hle_extension_summary(std::ostream& out, const HleExtensionReport& report);
void print_hle_extension_imports(std::ostream& out, const HleExtensionReport& report,
                                 std::span<const corvane::PspImport> imports);

struct GuestCallArguments {
    std::array<uint32_t, 8> words{};
    uint32_t count = 0;
};
// At most eight arguments, else corvane::Error.
GuestCallArguments guest_call_arguments(std::span<const uint32_t> arguments);

// The interface of extension code; everything works on the one kernel.
namespace hle_extension {

// A filter over the bytes the guest reads from one open file.
class FileFilter {
public:
    virtual ~FileFilter();
    // The file size the guest sees while the filter is installed.
    virtual uint64_t size() = 0;
    // Fills up to size bytes from offset and answers how many it filled.
    virtual uint64_t read(uint64_t offset, uint8_t* data, uint64_t size) = 0;
};

void finish(corvane::AllegrexContext& context, uint32_t value);
void finish64(corvane::AllegrexContext& context, uint64_t value);
uint64_t now_us();
void wait_host(corvane::AllegrexContext& context, std::optional<uint64_t> timeout_us,
               std::function<std::optional<uint32_t>(bool timed_out)> poll);
void delay(corvane::AllegrexContext& context, uint64_t microseconds, uint32_t result);
// The completion runs when the guest function returns and must finish the HLE call.
void call_guest(corvane::AllegrexContext& context, uint32_t address, std::span<const uint32_t> arguments,
                std::function<void(corvane::AllegrexContext&, uint32_t)> completion);
// Runs in interrupt context at the kernel's next interrupt start; completion gets its v0.
void queue_guest_call(uint32_t address, std::span<const uint32_t> arguments, std::function<void(uint32_t)> completion);
// 0 inside an interrupt handler.
uint32_t current_thread_id();
void log_once(std::string_view key, std::string_view text);
const char* env(const char* name);
uint64_t read_open_file(uint32_t fd, uint64_t offset, std::span<uint8_t> data);
bool set_file_filter(uint32_t fd, std::shared_ptr<FileFilter> filter);

// The two file services above as the IO module (a floor above) offers them; it fills the
// table when it is installed. Empty entries know no open file (0 bytes, false).
struct FileServices {
    uint64_t (*read_open_file)(uint32_t fd, uint64_t offset, uint8_t* data, uint64_t size) = nullptr;
    bool (*set_file_filter)(uint32_t fd, std::shared_ptr<FileFilter> filter) = nullptr;
};
FileServices& file_services();

}  // namespace hle_extension

}  // namespace halvard
