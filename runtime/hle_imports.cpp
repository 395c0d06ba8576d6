// HLE bindings by (module, NID), the cached and uncached import calls, the
// runtime's own import stub, the call histogram and the native fast paths.

#include <algorithm>
#include <iostream>
#include <optional>

#include "runtime/error.h"
#include "runtime/runtime.h"
#include "runtime/runtime_env.h"

namespace corvane {

namespace {

// Import calls from guest code are resolved here to host handlers. register_hle fills a table
// keyed by module and then NID; invoke_import searches it on each call, while invoke_import_cached
// keeps the binding it found in a vector indexed by ordinal. Both finish in call_import, or in
// stop_missing_import when nothing is registered. register_import_stub ties a guest address to an
// import, and import_stub_trampoline finds that import again from ctx.pc. Native fast paths live
// in a map of their own, keyed by masked address.
struct ImportStub {
    std::string module;
    uint32_t nid;
};

// One table for the whole process, built on first use: stubs registered through one Runtime are
// seen by every other, and a second entry at an address replaces the first.
std::unordered_map<uint32_t, ImportStub>& import_stub_table() {
    static std::unordered_map<uint32_t, ImportStub> table = [] {
        std::unordered_map<uint32_t, ImportStub> t;
        t.max_load_factor(1.0f);
        return t;
    }();
    return table;
}

}  // namespace

// report_hle_histogram takes this text apart again at the first colon, so the two must change
// together.
std::string Runtime::hle_key(std::string_view module, uint32_t nid) {
    std::string key(module);
    key += ':';
    key += hex32(nid);
    return key;
}

void Runtime::register_hle(std::string module, uint32_t nid, HleHandler handler) {
    // The outer lookup has to come before module is moved into the binding; afterwards the string
    // no longer holds the name.
    auto& by_nid = hle_handlers[module];
    auto [it, inserted] = by_nid.try_emplace(nid);
    HleBinding& binding = it->second;
    if (inserted) {
        binding.module = std::move(module);
        binding.nid = nid;
    }
    // The slot stays where it is, so cached ordinals call the new handler from now on.
    binding.handler = std::move(handler);
}

// The result points into the table, not at a copy, which is what lets import_cache keep it between
// calls. Searching with find means that a miss adds no empty entry.
Runtime::HleBinding* Runtime::find_binding(std::string_view module, uint32_t nid) const {
    // Heterogeneous lookup needs C++20 transparent hashing; module names are short.
    const auto module_it = hle_handlers.find(std::string(module));
    if (module_it == hle_handlers.end())
        return nullptr;
    const auto nid_it = module_it->second.find(nid);
    if (nid_it == module_it->second.end())
        return nullptr;
    return const_cast<HleBinding*>(&nid_it->second);
}

const HleHandler* Runtime::find_hle(std::string_view module, uint32_t nid) const {
    const HleBinding* binding = find_binding(module, nid);
    return binding != nullptr ? &binding->handler : nullptr;
}

void Runtime::count_hle_call(std::string_view module, uint32_t nid) {
    ++hle_calls[hle_key(module, nid)];
}

void Runtime::stop_missing_import(std::string_view module, uint32_t nid) {
    const std::optional<std::string> name = nid_registry.resolve(std::string(module), nid);
    stop("Missing HLE import " + std::string(module) + "::" + (name ? *name : hex32(nid)));
}

void Runtime::call_import(HleBinding& binding, AllegrexContext& ctx) {
    binding.handler(*this, ctx);  // an empty handler throws std::bad_function_call
    // The hook is skipped once the handler has stopped the runtime.
    if (!stopped_) {
        if (const PostImportHook hook = runtime_hooks().post_import)
            hook(*this, ctx);
    }
}

void Runtime::invoke_import_cached(uint32_t ordinal, std::string_view module, uint32_t nid,
                                   AllegrexContext& ctx) {
    // Counted before the lookup, so a call that ends as a missing import is in the histogram too.
    if (hle_histogram_enabled)
        count_hle_call(module, nid);
    if (ordinal < import_cache.size()) {
        // The ordinal alone is not trusted: a cached binding of another import is rebound.
        HleBinding* binding = import_cache[ordinal];
        if (binding != nullptr && binding->nid == nid && binding->module == module) {
            call_import(*binding, ctx);
            return;
        }
    } else if (ordinal >= kMaxImportOrdinal) {
        // Refused before the resize below, so an absurd ordinal cannot make the cache grow to
        // match it; the largest ordinal accepted is kMaxImportOrdinal - 1.
        throw Error("Import ordinal " + std::to_string(ordinal) + " of " + std::string(module) +
                    "::" + hex32(nid) + " is beyond the limit of " +
                    std::to_string(kMaxImportOrdinal) + " import ordinals.");
    }

    // First call through this ordinal, or the ordinal was cached for another
    // import: bind it to the handler of (module, nid) itself.
    HleBinding* binding = find_binding(module, nid);
    if (binding == nullptr) {
        // The cache is left as it was, so a handler registered later is found by the next call.
        stop_missing_import(module, nid);
        return;
    }
    // New slots are null and count as unbound: with 4 entries, ordinal 9 grows the cache to 10 and
    // leaves 4 to 8 null.
    if (ordinal >= import_cache.size())
        import_cache.resize(size_t{ordinal} + 1);
    import_cache[ordinal] = binding;
    call_import(*binding, ctx);
}

void Runtime::invoke_import(std::string_view module, uint32_t nid, AllegrexContext& ctx) {
    if (hle_histogram_enabled)
        count_hle_call(module, nid);
    HleBinding* binding = find_binding(module, nid);
    if (binding == nullptr) {
        stop_missing_import(module, nid);
        return;
    }
    call_import(*binding, ctx);
}

bool Runtime::register_import_stub(uint32_t address, std::string module, uint32_t nid) {
    if (address == 0 || lookup_function(address) != nullptr)
        return false;
    // Built while module still holds its text; the next statement moves it away.
    std::string name = module + "::" + hex32(nid);
    import_stub_table()[address] = ImportStub{std::move(module), nid};
    register_function(address, import_stub_trampoline, std::move(name));
    return true;
}

void import_stub_trampoline(CorpusRuntime& base, AllegrexContext& ctx) {
    Runtime& runtime = static_cast<Runtime&>(base);
    const auto& table = import_stub_table();
    // The key is the exact value of ctx.pc, without masking, so pc must equal the address given to
    // register_import_stub.
    const auto it = table.find(ctx.pc);
    if (it == table.end()) {
        runtime.stop("No import bound at " + hex32(ctx.pc));
        return;
    }
    const RuntimeExecutionContextToken token = capture_runtime_execution_context();
    const uint32_t pc = ctx.pc;
    const uint32_t ra = ctx.gpr[reg::ra];
    // Copy: a handler may register further stubs and rehash the table.
    const ImportStub stub = it->second;
    runtime.invoke_import(stub.module, stub.nid, ctx);
    // Return to the caller only if the same execution context is still current and the handler
    // left pc alone. A handler that switched context or chose its own pc keeps that choice. ra was
    // read before the call, so a change to it there has no effect here.
    if (!runtime.stopped() && runtime_execution_context_matches(token) && ctx.pc == pc)
        ctx.pc = ra;
}

std::vector<std::pair<std::string, uint64_t>> Runtime::hle_histogram() const {
    std::vector<std::pair<std::string, uint64_t>> rows(hle_calls.begin(), hle_calls.end());
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        // Highest count first. Equal counts are ordered by key, and keys are unique, so equal
        // tallies give the same listing each time.
        if (a.second != b.second)
            return a.second > b.second;
        return a.first < b.first;
    });
    return rows;
}

void Runtime::report_hle_histogram(uint64_t top) const {
    if (!hle_histogram_enabled)
        return;
    const auto rows = hle_histogram();
    uint64_t total = 0;
    for (const auto& row : rows)
        total += row.second;
    std::cerr << "[hle-histogram] unique=" << rows.size() << " calls=" << total << "\n";
    const size_t shown = static_cast<size_t>(std::min<uint64_t>(rows.size(), top));
    for (size_t i = 0; i < shown; ++i) {
        const std::string& key = rows[i].first;
        std::string name = "unknown";
        const size_t colon = key.find(':');
        if (colon != std::string::npos) {
            std::string_view nid_text = std::string_view(key).substr(colon + 1);
            if (nid_text.size() >= 2 && nid_text[0] == '0' && (nid_text[1] == 'x' || nid_text[1] == 'X'))
                nid_text.remove_prefix(2);
            // The prefix is stripped above and put back here, so a key parses with or without it.
            // The range test comes before the narrowing cast; a key that fails keeps the name
            // "unknown".
            if (const auto nid = parse_unsigned("0x" + std::string(nid_text)); nid && *nid <= 0xFFFFFFFF) {
                if (auto resolved = nid_registry.resolve(key.substr(0, colon), static_cast<uint32_t>(*nid)))
                    name = std::move(*resolved);
            }
        }
        std::cerr << "[hle-histogram] " << key << " count=" << rows[i].second << " name=" << name
                  << "\n";
    }
}

void Runtime::register_native_fast_path(uint32_t address, NativeFunction function) {
    const uint32_t m = address & GuestMemory::kAddressMask;
    if (function == nullptr)
        native_fast_paths.erase(m);
    else
        native_fast_paths[m] = function;
}

void Runtime::invoke_native_fast_path(uint32_t address, AllegrexContext& ctx) {
    const uint32_t m = address & GuestMemory::kAddressMask;
    const uint32_t p = ctx.pc & GuestMemory::kAddressMask;
    if (p == m) {
        if (const auto it = native_fast_paths.find(m); it != native_fast_paths.end()) {
            it->second(*this, ctx);
        } else if (const TranslatedFunction function = lookup_function(m)) {
            function(*this, ctx);
        } else {
            throw Error("Missing AOT function for native fast path " + hex32(m));
        }
    } else {
        const uint32_t off = p - word_base;
        // A pc away from address resumes through the target table, one entry per word: word_base +
        // 12 selects entry 3. Below word_base the subtraction wraps, but the first test rejects
        // that case before off is used.
        if (p < word_base || off % 4 != 0 || off / 4 >= chain_targets.size() ||
            chain_targets[off / 4] == nullptr)
            return;
        chain_targets[off / 4](*this, ctx);
    }
    // Register 0 must read as zero, whatever the called code left in it.
    ctx.gpr[0] = 0;
}

}  // namespace corvane
