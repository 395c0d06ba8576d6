/*
 * Resolves function names to NIDs and records what is bound. The constructor fills names, which is
 * only read afterwards; bodies keeps a copy of each handler that passes through bind. add relies
 * on try_add and try_add on bind, so this record and the runtime receive the same handler. bound,
 * bound_function and bound_count answer from bodies alone and do not see handlers registered
 * directly in the runtime.
 */
#include "kit/hle/hle_registrar.h"

#include "runtime/error.h"

namespace halvard {

HleRegistrar::HleRegistrar(corvane::Runtime& runtime) : runtime_(runtime) {
    // A name known under several NIDs of one module binds the highest of them.
    runtime.nids().visit([this](const corvane::NidEntry& entry) {
        const auto [it, inserted] = names.try_emplace({entry.module, entry.name}, entry.nid);
        if (!inserted && entry.nid > it->second)
            it->second = entry.nid;
    });
}

bool HleRegistrar::try_add(std::string_view module, std::string_view name, corvane::HleHandler handler) {
    const auto it = names.find(std::pair<std::string, std::string>(module, name));
    if (it == names.end())
        return false;
    bind(std::string(module), it->second, std::move(handler));
    return true;
}

void HleRegistrar::add(std::string_view module, std::string_view name, corvane::HleHandler handler) {
    if (!try_add(module, name, std::move(handler)))
        throw corvane::Error("Unknown HLE function " + std::string(module) + "::" + std::string(name) +
                             " (missing from configs/nids.csv)");
}

void HleRegistrar::bind(const std::string& module, uint32_t nid, corvane::HleHandler handler) {
    // Must copy before the next line moves the handler away, or an empty one would be recorded.
    bodies[{module, nid}] = handler;
    runtime_.register_hle(module, nid, std::move(handler));
}

bool HleRegistrar::bound(const std::string& module, uint32_t nid) const {
    return bodies.find({module, nid}) != bodies.end();
}

corvane::HleHandler HleRegistrar::bound_function(const std::string& module, uint32_t nid) const {
    const auto it = bodies.find({module, nid});
    return it == bodies.end() ? corvane::HleHandler{} : it->second;
}

}  // namespace halvard
