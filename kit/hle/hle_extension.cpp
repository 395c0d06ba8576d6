/*
 * Binds the functions of extension modules into the HLE registrar and reports the outcome.
 * install_hle_extensions lists the modules, wraps the registrar in an HleExtensionTarget and
 * passes both to apply_hle_extensions, which works in module order, so later modules meet what
 * earlier ones bound. A plain handler can be turned down when its function is taken, while a
 * wrapper goes on top of what is there. The report then feeds the printing functions, and the
 * helpers in the hle_extension namespace give handlers access to the kernel and the file services.
 */
#include "kit/hle/hle_extension.h"

#include <iostream>
#include <map>
#include <set>
#include <utility>

#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "kit/settings/env.h"
#include "runtime/error.h"

namespace halvard {

namespace {

using corvane::hex32;

// The extension's own name for the function comes first, then the one the NID table knows, and the
// NID in hex if neither exists.
std::string label_of(const corvane::Runtime& runtime, const HleExtensionFunction& function) {
    if (!function.name.empty())
        return function.name;
    if (std::optional<std::string> known = runtime.nids().resolve(function.library, function.nid))
        return *known;
    return hex32(function.nid);
}

// What a wrapper passes on to when nothing was bound before it.
corvane::HleHandler pass_on_stub(const std::string& library, const std::string& label) {
    // The lambda holds its own copy of the name, since the handler is called long after this
    // function has returned.
    const std::string full = library + "::" + label;
    return [full](corvane::Runtime&, corvane::AllegrexContext& context) {
        hle_extension::log_once("previous:" + full, "[hle-extension] " + full + " passed on with nothing behind it");
        hle_extension::finish(context, 0);
    };
}

}  // namespace

const HleExtensionReport::BoundFunction* HleExtensionReport::find(std::string_view library, uint32_t nid) const {
    // Searched from the back: when a wrapper is put over an earlier extension's function, both
    // have an entry, and the later one is the binding in effect. The pointer is into the report
    // and lasts only while that vector is unchanged.
    for (auto it = bound_functions.rbegin(); it != bound_functions.rend(); ++it) {
        if (it->library == library && it->nid == nid)
            return &*it;
    }
    return nullptr;
}

// With an empty span, install_linked_hle_extensions prints nothing and returns an empty report.
std::span<const HleExtensionModule> linked_hle_extensions() { return {}; }

HleExtensionReport install_linked_hle_extensions(corvane::Runtime& runtime, HleRegistrar& registrar) {
    return install_hle_extensions(runtime, registrar, linked_hle_extensions(), std::cout);
}

HleExtensionReport install_hle_extensions(corvane::Runtime& runtime, HleRegistrar& registrar,
                                          std::span<const HleExtensionModule> modules, std::ostream& out) {
    if (modules.empty())
        return {};
    print_hle_extension_modules(out, modules);
    // Tested after the modules are listed, so the output still names what was linked. No module's
    // functions callback runs in this case, and the report carries only the count and the ignored
    // mark.
    if (env_set("NO_HLE_EXTENSIONS")) {
        out << "HLE extensions: " << modules.size() << (modules.size() == 1 ? " module" : " modules")
            << " linked, ignored (" << env_name("NO_HLE_EXTENSIONS") << ")\n";
        HleExtensionReport report;
        report.ignored = true;
        report.module_count = modules.size();
        return report;
    }
    // The three lambdas hold the registrar by reference; the target lives only for the call below,
    // so they do not outlast it.
    HleExtensionTarget target;
    target.bound = [&registrar](const std::string& library, uint32_t nid) { return registrar.bound(library, nid); };
    target.bind = [&registrar](const std::string& library, uint32_t nid, corvane::HleHandler handler) {
        registrar.bind(library, nid, std::move(handler));
    };
    target.bound_function = [&registrar](const std::string& library, uint32_t nid) {
        return registrar.bound_function(library, nid);
    };
    HleExtensionReport report = apply_hle_extensions(runtime, modules, target);
    print_hle_extension_summary(out, report);
    return report;
}

HleExtensionReport apply_hle_extensions(corvane::Runtime& runtime, std::span<const HleExtensionModule> modules,
                                        const HleExtensionTarget& target) {
    HleExtensionReport report;
    report.module_count = modules.size();
    // Maps each library and NID to the module that bound it last in this run; built-ins are not in
    // it.
    std::map<std::pair<std::string, uint32_t>, std::string> provided;

    for (const HleExtensionModule& module : modules) {
        const std::string module_name = module.name != nullptr ? module.name : "";
        // Fresh for each module and gone at the end of its turn, so whatever a bound handler needs
        // must be copied out of it.
        HleExtensionRegistration registration;
        if (module.functions != nullptr)
            module.functions(registration);
        HleExtensionReport::ModuleSummary summary{module_name, 0, 0, 0};

        for (const HleExtensionFunction& function : registration.functions) {
            // The checks run function by function, between bindings, so a throw leaves the
            // functions bound before it in place.
            if (function.library.empty())
                throw corvane::Error("HLE extension " + module_name + " added a function without a library");
            if (!function.handler && !function.wrapper)
                throw corvane::Error("HLE extension " + module_name + " added " + function.library + " " +
                                     hex32(function.nid) + " without a handler");
            const std::string label = label_of(runtime, function);
            // The extension's name is added to the NID table only where none is known; an existing
            // name stays there, even though the label here uses the extension's.
            if (!function.name.empty() && !runtime.nids().resolve(function.library, function.nid))
                runtime.nids().add(function.library, function.nid, function.name);

            const std::pair<std::string, uint32_t> pair{function.library, function.nid};
            // Asked before anything is bound below, so that it describes the state this function
            // found.
            const bool builtin = target.bound(function.library, function.nid);
            const auto earlier = provided.find(pair);
            std::string reason;

            if (!function.wrapper) {
                // Among plain handlers the first module wins, and an override mark does not help
                // against another extension. It counts only against a built-in: with override_mark
                // 0 the built-in stays.
                if (earlier != provided.end()) {
                    reason = "already provided by " + earlier->second;
                } else if (builtin && function.override_mark == 0) {
                    reason = "implemented by the program; not marked as an override";
                } else {
                    target.bind(function.library, function.nid, function.handler);
                    provided[pair] = module_name;
                    report.bound_functions.push_back({function.library, function.nid, label, module_name, builtin, ""});
                    ++summary.bound;
                    if (builtin)
                        ++summary.overriding;
                    // Skips the entry at the end of the loop, which is for functions that were
                    // turned down.
                    continue;
                }
            } else {
                std::string previous_text;
                // Tested before builtin, so the text names the extension directly beneath this
                // wrapper even when a built-in lies further down.
                const bool by_extension = earlier != provided.end();
                if (by_extension)
                    previous_text = earlier->second;
                else if (builtin)
                    previous_text = "the built-in";
                else
                    previous_text = "nothing (a logging stub's behaviour)";
                // Must be fetched before the bind: afterwards the lookup would give the wrapper
                // itself, and passing a call on would never end.
                corvane::HleHandler previous = target.bound_function(function.library, function.nid);
                if (!previous)
                    previous = pass_on_stub(function.library, label);
                // Wrapper and previous handler are captured by value. If module A wraps a built-in
                // and module B then wraps the same function, a call runs B first, whose previous
                // is A's wrapper, whose previous is the built-in.
                target.bind(function.library, function.nid,
                            [wrapper = function.wrapper, previous](corvane::Runtime& rt, corvane::AllegrexContext& ctx) {
                                wrapper(rt, ctx, previous);
                            });
                // The wrapper now counts as the provider, so a later plain handler for this
                // function is turned down even if the wrapper had nothing behind it.
                provided[pair] = module_name;
                const bool overriding = builtin || by_extension;
                report.bound_functions.push_back(
                    {function.library, function.nid, label, module_name, overriding, previous_text});
                ++summary.bound;
                if (overriding)
                    ++summary.overriding;
                continue;
            }
            // Only a plain handler with a reason set gets this far; both binding paths have left
            // the iteration already.
            report.functions_not_used.push_back({function.library, function.nid, label, module_name, reason});
            ++summary.not_used;
        }
        // Added even for a module that registered nothing, so the summary has a line for every
        // module.
        report.modules.push_back(std::move(summary));
    }
    return report;
}

void print_hle_extension_modules(std::ostream& out, std::span<const HleExtensionModule> modules) {
    for (const HleExtensionModule& module : modules) {
        out << "HLE extension: " << (module.name != nullptr ? module.name : "");
        // A null or empty version is left out together with its space, while a null description
        // still prints as empty parentheses.
        if (module.version != nullptr && module.version[0] != '\0')
            out << ' ' << module.version;
        out << " (" << (module.description != nullptr ? module.description : "") << ")\n";
    }
}

void print_hle_extension_summary(std::ostream& out, const HleExtensionReport& report) {
    for (const HleExtensionReport::ModuleSummary& summary : report.modules) {
        out << "HLE extensions: " << summary.bound << (summary.bound == 1 ? " function" : " functions") << " ("
            << summary.overriding << " overriding built-ins";
        if (summary.not_used != 0)
            out << ", " << summary.not_used << " not used";
        out << ") from " << summary.name << '\n';
    }
    for (const HleExtensionReport::BoundFunction& bound : report.bound_functions) {
        // Only wrappers carry a previous text, as plain handlers are recorded with an empty one.
        // It is tested first because a wrapper can be marked as overriding too. A plain handler
        // that filled a gap prints nothing here.
        if (!bound.previous.empty())
            out << "[hle-extension] " << bound.library << "::" << bound.label << " is " << bound.module
                << "'s, passing what it does not handle to " << bound.previous << '\n';
        else if (bound.overriding)
            out << "[hle-extension] " << bound.library << "::" << bound.label << " is " << bound.module
                << "'s, overriding the built-in\n";
    }
    for (const HleExtensionReport::UnusedFunction& unused : report.functions_not_used)
        out << "[hle-extension] " << unused.library << "::" << unused.label << " from " << unused.module
            << " not used: " << unused.reason << '\n';
}

void print_hle_extension_imports(std::ostream& out, const HleExtensionReport& report,
                                 std::span<const corvane::PspImport> imports) {
    if (report.bound_functions.empty())
        return;
    // The set sorts the lines and merges equal ones, so a function imported more than once is
    // listed and counted once.
    std::set<std::string> lines;
    for (const corvane::PspImport& import : imports) {
        const HleExtensionReport::BoundFunction* bound = report.find(import.module, import.nid);
        if (bound == nullptr)
            continue;
        std::string line = bound->library + "::" + bound->label + "  " + bound->module;
        if (!bound->previous.empty())
            line += " (wraps " + bound->previous + ")";
        else if (bound->overriding)
            line += " (overrides the built-in)";
        else
            line += " (fills in)";
        lines.insert(std::move(line));
    }
    // Printed even with a count of 0, which shows that extensions are bound but none of these
    // imports uses them.
    out << "Imports served by HLE extensions: " << lines.size() << '\n';
    for (const std::string& line : lines)
        out << "    " << line << '\n';
}

GuestCallArguments guest_call_arguments(std::span<const uint32_t> arguments) {
    // Checked before the copy, since std::copy does not look at the room left in its destination.
    if (arguments.size() > 8)
        throw corvane::Error("A call into the game takes at most 8 arguments, not " +
                             std::to_string(arguments.size()));
    GuestCallArguments result;
    std::copy(arguments.begin(), arguments.end(), result.words.begin());
    // The count tells the kernel how many of the words are meant; three arguments fill words 0 to
    // 2 and give a count of 3.
    result.count = static_cast<uint32_t>(arguments.size());
    return result;
}

namespace hle_extension {

FileFilter::~FileFilter() = default;

void finish(corvane::AllegrexContext& context, uint32_t value) { kernel().finish(context, value); }

void finish64(corvane::AllegrexContext& context, uint64_t value) { kernel().finish64(context, value); }

uint64_t now_us() { return kernel().now_us; }

void wait_host(corvane::AllegrexContext& context, std::optional<uint64_t> timeout_us,
               std::function<std::optional<uint32_t>(bool)> poll) {
    kernel().wait_host(context, timeout_us, std::move(poll), false);
}

void delay(corvane::AllegrexContext& context, uint64_t microseconds, uint32_t result) {
    kernel().delay_current(context, microseconds, result);
}

void call_guest(corvane::AllegrexContext& context, uint32_t address, std::span<const uint32_t> arguments,
                std::function<void(corvane::AllegrexContext&, uint32_t)> completion) {
    // Too many arguments throw here, before the kernel has been asked for anything. The completion
    // of this call gets the context as well as the result, unlike that of queue_guest_call.
    const GuestCallArguments args = guest_call_arguments(arguments);
    kernel().call_guest(context, address, args.words, std::move(completion), args.count);
}

void queue_guest_call(uint32_t address, std::span<const uint32_t> arguments, std::function<void(uint32_t)> completion) {
    const GuestCallArguments args = guest_call_arguments(arguments);
    // Takes no context from the caller: the call goes into the kernel's interrupt queue instead of
    // being made from the present one, and its completion gets the result alone.
    InterruptCall call;
    call.handler = address;
    call.args = args.words;
    call.argc = args.count;
    call.completion = std::move(completion);
    kernel().queue_interrupt(std::move(call));
}

uint32_t current_thread_id() {
    const Kernel& k = kernel();
    // Code run for an interrupt gets 0, so that it is not taken for the thread that happens to be
    // current.
    return k.in_interrupt ? 0 : static_cast<uint32_t>(k.current_thread);
}

void log_once(std::string_view key, std::string_view text) {
    // The prefix keeps extension keys apart from the program's own. The halvard:: qualification
    // matters, as the plain name would find this function again.
    halvard::log_once("hle-extension:" + std::string(key), text);
}

// Qualified for the same reason: a bare env(name) would call itself without end.
const char* env(const char* name) { return halvard::env(name); }

FileServices& file_services() {
    // Built on first use and shared by all callers, so services filled in once are seen by both
    // functions below.
    static FileServices services;
    return services;
}

uint64_t read_open_file(uint32_t fd, uint64_t offset, std::span<uint8_t> data) {
    const auto read = file_services().read_open_file;
    // Without a reading service the answer is 0, which a caller cannot tell from a read that gave
    // no bytes.
    return read ? read(fd, offset, data.data(), data.size()) : 0;
}

bool set_file_filter(uint32_t fd, std::shared_ptr<FileFilter> filter) {
    const auto set = file_services().set_file_filter;
    // With no service set the filter is not handed on and the answer is false.
    return set && set(fd, std::move(filter));
}

}  // namespace hle_extension

}  // namespace halvard
