// Render pipelines and depth-stencil states: made from their small keys on first use and
// kept for the run. The key texts are also the lines of the pipeline list.

#include <iostream>
#include <string>

#include "game/metal/metal_backend.h"

namespace skelda::gpu::metal_backend {

namespace {

std::string number(uint8_t value) { return std::to_string(static_cast<unsigned>(value)); }

// An empty description is a normal case: fragment_function passes its Error on untouched when
// there is no library, and the log then says "no message".
std::string description_of(const layer::Error& error) {
    return error.description.empty() ? std::string("no message") : error.description;
}

}  // namespace

// The same text serves as the pipeline's label, its line in the list and its name in the draw log,
// so renaming or reordering a field here changes the list's format as well.
std::string key_text(const RenderKey& k) {
    return "render blend=" + number(k.blend) + " source=" + number(k.source) + " destination=" +
           number(k.destination) + " operation=" + number(k.operation) + " write_mask=" + number(k.write_mask) +
           " alpha_destination=" + number(k.alpha_destination) + " dual_source=" + number(k.dual_source) +
           " textured=" + number(k.textured) + " alpha_test=" + number(k.alpha_test) +
           " color_test=" + number(k.color_test) + " sixteen=" + number(k.sixteen);
}

std::string key_text(const DepthStencilKey& k) {
    return "depth compare=" + number(k.compare) + " write=" + number(k.write) + " stencil=" + number(k.stencil) +
           " function=" + number(k.function) + " fail=" + number(k.fail) + " depth_fail=" + number(k.depth_fail) +
           " pass=" + number(k.pass) + " compare_mask=" + number(k.compare_mask) +
           " write_mask=" + number(k.write_mask);
}

// Keeps one specialised function per combination of five flags, made on first request. The low
// five bits of flags are the slot: 1 textured, 2 alpha test, 4 dual source, 8 colour test, 16
// sixteen. A failure is logged and returned as null but not stored, so the next request for that
// slot tries again.
std::shared_ptr<layer::Function> MetalGeBackend::fragment_function(uint32_t flags, layer::Error* error) {
    const uint32_t slot = flags & 0x1F;
    if (fragment_functions.size() < 32) fragment_functions.resize(32);
    if (fragment_functions[slot] != nullptr) return fragment_functions[slot];
    // Bits 4 and 16 pick the entry point instead of a constant, which is why constant 2 comes from
    // bit 8. Slot 11 (1 + 2 + 8) sets all three constants and uses ge_fragment.
    const std::map<uint32_t, bool> constants{{0, (slot & 1) != 0}, {1, (slot & 2) != 0}, {2, (slot & 8) != 0}};
    // Bit 16 wins over bit 4: slot 20 gives ge_fragment_16.
    const char* entry = (slot & 16) ? "ge_fragment_16" : (slot & 4) ? "ge_fragment_dual" : "ge_fragment";
    layer::Error failure;
    auto function = library ? library->new_function(entry, constants, failure) : nullptr;
    if (function == nullptr) {
        std::cout << "[metal] the fragment function " << entry << " " << slot
                  << " does not specialise: " << description_of(failure) << std::endl;
        if (error != nullptr) *error = failure;
        return nullptr;
    }
    fragment_functions[slot] = function;
    return function;
}

layer::RenderPipelineDescriptor MetalGeBackend::pipeline_descriptor(const RenderKey& key) {
    layer::RenderPipelineDescriptor d;
    d.vertex = vertex_function;
    // Packs the key's flags into a slot; textured and dual_source alone give 1 + 4 = 5,
    // ge_fragment_dual with constant 0 set. Each field must be 0 or 1, or it would spill into its
    // neighbour's bit. The null error drops nothing from the log, as fragment_function has already
    // printed the failure.
    d.fragment = fragment_function(key.textured | key.alpha_test << 1 | key.dual_source << 2 | key.color_test << 3 |
                                       key.sixteen << 4,
                                   nullptr);
    d.color_format = layer::PixelFormat::rgba8;
    d.has_depth_stencil = true;
    d.blending = key.blend != 0;
    // Dual-source pipelines read the stored alpha's twin: the second output's alpha.
    auto second = [&](uint8_t factor) -> uint8_t {
        if (!key.dual_source) return factor;
        // Just the two source-alpha factors have a twin; other factors pass through unchanged.
        return factor == mtl::source_alpha ? mtl::source1_alpha
               : factor == mtl::one_minus_source_alpha ? mtl::one_minus_source1_alpha
                                                       : factor;
    };
    d.source = second(key.source);
    d.destination = second(key.destination);
    d.operation = key.operation;
    d.write_mask = key.write_mask;
    d.alpha_destination = key.alpha_destination;
    d.label = key_text(key);
    return d;
}

// A null pipeline is remembered like a good one, so a draw with a failed key gets null again and
// the caller has to cope with it.
std::shared_ptr<layer::RenderPipeline> MetalGeBackend::render_pipeline(const RenderKey& key) {
    // Consecutive draws mostly share their key.
    if (last_render_key_valid && key == last_render_key) return last_render_pipeline;
    auto pipeline = render_pipeline_lookup(key);
    last_render_key = key;
    last_render_pipeline = pipeline;
    last_render_key_valid = true;
    return pipeline;
}

// Looks in the run's own map first, then takes the result from the pre-warm, and makes the
// pipeline on the calling thread as the last resort.
std::shared_ptr<layer::RenderPipeline> MetalGeBackend::render_pipeline_lookup(const RenderKey& key) {
    if (auto found = render_pipelines.find(key); found != render_pipelines.end()) return found->second;
    TraceTime timed(*this, timer_pipeline);
    // Recording on the first lookup is enough, since the pre-warm never fills render_pipelines
    // itself. A listed key that no draw asks for therefore stays out of the next list.
    used_render_keys.insert(key);
    if (prewarm != nullptr) {
        std::unique_lock lock(prewarm->mutex);
        bool waited = false;
        if (prewarm->pending.count(key) != 0) {
            prewarm_waits += 1;
            waited = true;
            // Waits for the pipeline already being made instead of making it twice. The wait gives
            // up the mutex, which the completion handler needs to store its result and erase the
            // key.
            prewarm->changed.wait(lock, [&] { return prewarm->pending.count(key) == 0; });
        }
        // A key that is neither pending nor finished was not listed or failed in the pre-warm;
        // both go on to the code below, with the lock released.
        if (auto found = prewarm->finished.find(key); found != prewarm->finished.end()) {
            auto pipeline = std::move(found->second);
            prewarm->finished.erase(found);
            lock.unlock();
            // Counted as made by a draw because this draw was held up for it; one that was ready
            // beforehand costs the draw nothing.
            if (waited) stats.pipelines_made += 1;
            prewarm_taken += 1;
            render_pipelines.emplace(key, pipeline);
            return pipeline;
        }
    }
    layer::Error error;
    auto pipeline = device->new_render_pipeline(pipeline_descriptor(key), error);
    if (pipeline == nullptr) std::cout << "[metal] cannot make a pipeline: " << description_of(error) << std::endl;
    stats.pipelines_made += 1;
    if (prewarm != nullptr) prewarm_misses += 1;
    if (log_draws) std::cout << "[metal] frame " << frames + 1 << " new pipeline " << key_text(key) << std::endl;
    // A failed key is kept as null so it is not tried again.
    render_pipelines.emplace(key, pipeline);
    return pipeline;
}

std::shared_ptr<layer::DepthStencilState> MetalGeBackend::depth_state(const DepthStencilKey& key) {
    // The shortcut skips the lookup, where used keys are recorded, so it is taken only when no
    // list is to be written.
    if (last_depth_key_valid && key == last_depth_key && pipeline_list_out.empty()) return last_depth_state;
    auto state = depth_state_lookup(key);
    last_depth_key = key;
    last_depth_state = state;
    last_depth_key_valid = true;
    return state;
}

std::shared_ptr<layer::DepthStencilState> MetalGeBackend::depth_state_lookup(const DepthStencilKey& key) {
    if (auto found = depth_states.find(key); found != depth_states.end()) {
        // The pre-warm puts its states straight into depth_states, so a hit may be the key's first
        // use in this run. Without this insert such keys would drop out of the next list.
        if (!pipeline_list_out.empty()) used_depth_keys.insert(key);
        return found->second;
    }
    TraceTime timed(*this, timer_pipeline);
    used_depth_keys.insert(key);
    stats.depth_states_made += 1;
    if (log_draws) std::cout << "[metal] frame " << frames + 1 << " new depth state " << key_text(key) << std::endl;
    layer::DepthStencilDescriptor d;
    d.depth_write = key.write != 0;
    d.label = key_text(key);
    auto state = device->new_depth_stencil_state(d);
    depth_states.emplace(key, state);
    return state;
}

}  // namespace skelda::gpu::metal_backend
