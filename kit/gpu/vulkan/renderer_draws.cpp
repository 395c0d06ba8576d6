// Recording GE draws: the planner's choices (kit/gpu/vulkan/draw_planner.h) become bound
// state, vertex and index buffers and draw commands inside the render pass of the draw's target.

#include <cstring>
#include <iostream>

#include "kit/gpu/vulkan/renderer_pacing.h"
#include "kit/gpu/vulkan/renderer_state.h"
#include "kit/gpu/vulkan/present_choices.h"
#include "kit/host/perf.h"
#include "kit/settings/env.h"

namespace halvard::gpu {
namespace {

// The planner's writes land in the mapped arenas.
class ArenaSink : public DrawSink {
public:
    // Both references are borrowed. submit makes a sink on its stack for one call, so the renderer
    // and the guest memory need only outlive that call to plan.
    ArenaSink(VulkanRenderer::Impl& s, const corvane::GuestMemory& memory) : s_(s), memory_(memory) {}
    // The offset counts from the start of the whole mapped buffer, not from the frame's arena,
    // because start_draw_frame hands the planner absolute offsets.
    void write_vertices(uint64_t offset, const void* data, size_t bytes) override {
        std::memcpy(static_cast<uint8_t*>(s_.vertex_buffer.mapped) + offset, data, bytes);
    }
    // Indices of a batch go to the index buffer. Those of a draw recorded by itself go beside its
    // vertices in the vertex buffer, where record_planned_draw binds them. The count is in
    // indices, so 6 of them copy 12 bytes.
    void write_indices(bool index_arena, uint64_t offset, const uint16_t* data, size_t count) override {
        void* base = index_arena ? s_.index_buffer.mapped : s_.vertex_buffer.mapped;
        std::memcpy(static_cast<uint8_t*>(base) + offset, data, count * sizeof(uint16_t));
    }
    // The argument goes unused because the renderer's flush reads planner.batch and closes it
    // there.
    void flush_batch(const Batch&) override { s_.flush_batch(); }
    void draw(const PlannedDraw& draw) override { s_.record_planned_draw(draw); }
    TextureChoice texture(const DrawCall& call, bool detail) override { return s_.draw_texture(memory_, call, detail); }
    void trace(const std::string& line) override { std::cout << line << std::endl; }
    void out_of_space(const char* what) override {
        const std::string line = gpu::out_of_space().report(what);
        if (!line.empty()) std::cout << line << std::endl;
    }

private:
    VulkanRenderer::Impl& s_;
    const corvane::GuestMemory& memory_;
};

// The environment is read on the first call only; a variable set later has no effect.
bool camera_views_wanted() {
    static const bool wanted = env_set("FIND_CAMERA") || env_set("TRACE_CAMERA");
    return wanted;
}

// Turns the planner's plain numbers into Vulkan's structures. A texture set of 0 means the draw
// has no texture, and the white texture's set stands in so that a set is still there to bind.
DrawState bound_form(const VulkanRenderer::Impl& s, const PlannedState& planned, VkPipeline pipeline) {
    DrawState state;
    state.pipeline = pipeline;
    state.texture_set =
        planned.texture_set != 0 ? reinterpret_cast<VkDescriptorSet>(planned.texture_set) : s.white_texture.set;
    state.offsets = planned.block_offsets;
    state.viewport = {planned.viewport.x,     planned.viewport.y,         planned.viewport.width,
                      planned.viewport.height, planned.viewport.min_depth, planned.viewport.max_depth};
    state.scissor = {{planned.scissor.x, planned.scissor.y}, {planned.scissor.width, planned.scissor.height}};
    state.blend_constants = planned.blend;
    std::memcpy(state.push.data(), &planned.push, sizeof(Push));
    return state;
}

}  // namespace

// Runs from submit at the first draw of each begun frame. begin_frame must already have set the
// arena offsets and limits, and storing frames_begun here keeps the later draws of the frame from
// running it again.
void VulkanRenderer::Impl::start_draw_frame() {
    planner_frame = frames_begun;
    // One zeroed set of uniform blocks serves every draw that reads none of its own.
    const VkDeviceSize align = uniform_alignment == 0 ? 16 : uniform_alignment;
    // Each block starts at the next multiple of the alignment: with 256, an offset of 1000 becomes
    // 1255 / 256 * 256 = 1024, and one already aligned stays put.
    const VkDeviceSize start = (vertex_offset + align - 1) / align * align;
    const VkDeviceSize object = (start + kEnvironmentBytes + align - 1) / align * align;
    const VkDeviceSize raw = (object + kObjectBytes + align - 1) / align * align;
    const VkDeviceSize end = raw + kRawBytes;
    std::memset(static_cast<uint8_t*>(vertex_buffer.mapped) + start, 0, end - start);
    block_offsets = {uint32_t(start), uint32_t(object), uint32_t(raw)};
    planner.switches = SubmitSwitches::from_environment();
    planner.state_switches = StateSwitches::from_environment();
    planner.extent = {target_extent.width, target_extent.height};
    planner.frame = frames_presented;
    planner.fit_context.fill_aspect = aspect == settings::Aspect::fill;
    planner.fit_context.display_address = display_address;
    planner.fit_context.previous_display_address = previous_display_address;
    planner.fit_context.target_width = target_extent.width;
    planner.fit_context.target_height = target_extent.height;
    // Sampled here once, so the switches hold for the whole frame; submit refreshes only the
    // texture detail between draws.
    planner.merge_alternate_on = !perf::alternate_off(perf::NewPath::merge);
    planner.direct_alternate_on = !perf::alternate_off(perf::NewPath::direct);
    planner.alpha_alternate_on = !perf::alternate_off(perf::NewPath::alpha);
    planner.device_depth_clamp = depth_clamp;
    planner.stencil_buffer = stencil_buffer;
    planner.dual_source = dual_source_blending;
    planner.texture_detail = texture_detail;
    planner.uniform_alignment = uniform_alignment;
    // Each arena slot spans 0x2000000 bytes of the vertex buffer, so slot 2 starts at 0x4000000.
    // The stride must match the one in begin_frame.
    planner.arena_base = 0x2000000ull * current_arena_slot;
    planner.check_gpu_decode = check_gpu_decode;
    planner.capture = &frames[frame_slot].decode_capture;
    planner.capture_slot = frame_slot;
    // Vertex space is handed out from the end of the zeroed blocks, so no draw's data lands on
    // them.
    planner.begin_frame({end, vertex_limit, index_offset, index_limit}, block_offsets);
}

// Draws the open batch with the pipeline and descriptors bound when its first draw was recorded;
// only the buffers are bound here. It therefore has to run before another draw binds different
// state.
void VulkanRenderer::Impl::flush_batch() {
    const perf::SplitTimer timer(perf::Split::record);
    Batch& batch = planner.batch;
    if (!batch.open) return;
    // Closed before the checks below, so a batch with no indices or no open pass is dropped and
    // not tried again.
    batch.open = false;
    if (batch.index_count == 0 || !pass_open) return;
    // Binding at the batch's base lets its 16-bit indices count from the batch's own first vertex.
    const VkDeviceSize vertices = batch.vertex_base;
    vkCmdBindVertexBuffers(commands, 0, 1, &vertex_buffer.buffer, &vertices);
    vkCmdBindIndexBuffer(commands, index_buffer.buffer, batch.index_start, VK_INDEX_TYPE_UINT16);
    // The decoding program finds a raw batch's bytes through the instance index.
    vkCmdDrawIndexed(commands, batch.index_count, 1, 0, 0, batch.raw ? uint32_t(batch.vertex_base) : 0);
    perf::count_recorded_draws(1);
}

// A planned draw ends in one of three ways: a merged one is only counted, since its batch already
// covers it; one with indices in the index arena binds its state and waits for flush_batch; any
// other is recorded at once.
void VulkanRenderer::Impl::record_planned_draw(const PlannedDraw& draw) {
    const PlannedState& planned = draw.state;
    // The batch the planner has just begun for this draw must survive what is recorded before
    // the draw binds its state: the end of the old pass and a stencil copy.
    const Batch begun = planner.batch;
    const bool holds_batch = draw.starts_batch;
    // flush_batch returns at once on a closed batch, so nothing can draw this one before its state
    // is bound. The saved copy reopens it below.
    if (holds_batch) planner.batch.open = false;
    if (!pass_open || pass_address != planned.target_address) {
        end_pass();
        if (begin_pass(planned.target_address, planned.target_stride, draw.clear_bits) == nullptr) {
            planner.batch.open = false;
            return;
        }
    }
    if (!draw.merged && stencil_alpha_pending && draw.reads_destination_alpha)
        resolve_stencil_alpha("destination alpha read");
    // Set after the test above, so a draw resolves only what earlier draws left pending and its
    // own effect waits for the next reader.
    if (stencil_buffer && !draw.alpha_follows) stencil_alpha_pending = true;
    if (holds_batch) planner.batch = begun;
    const VkPipeline pipeline = pipeline_for(planned.key);
    if (pipeline == VK_NULL_HANDLE) {
        // A merged draw leaves the batch open, because the draws before it in that batch still
        // have to be drawn.
        if (draw.indexed && !draw.merged) planner.batch.open = false;
        return;
    }
    ++draws_submitted;
    perf::count_draw();
    const DrawState state = bound_form(*this, planned, pipeline);
    record_draw_for_replay(*this, draw, state);
    if (draw.merged) return;  // drawn with its batch
    // A draw that blends in its program reads what the draws before it wrote.
    if (draw.reads_target) target_self_barrier();
    if (draw.indexed && draw.index_in_index_arena) {
        bind_draw_state(state);
        return;  // the batch it began draws it
    }
    // Shared by the prelude and the draw itself, which use the same vertices and indices and
    // differ only in pipeline.
    const auto record = [&](const DrawState& bound) {
        bind_draw_state(bound);
        const VkDeviceSize vertices = draw.vertex_offset;
        vkCmdBindVertexBuffers(commands, 0, 1, &vertex_buffer.buffer, &vertices);
        if (draw.indexed) {
            vkCmdBindIndexBuffer(commands, vertex_buffer.buffer, draw.index_offset, VK_INDEX_TYPE_UINT16);
            vkCmdDrawIndexed(commands, draw.element_count, 1, 0, 0, draw.first_instance);
        } else {
            vkCmdDraw(commands, draw.element_count, 1, 0, 0);
        }
        perf::count_recorded_draws(1);
    };
    // The prelude must come first. If its pipeline is missing it is skipped and the main draw
    // still goes ahead.
    if (draw.stencil_prelude) {
        DrawState prelude = state;
        prelude.pipeline = pipeline_for(draw.prelude_key);
        if (prelude.pipeline != VK_NULL_HANDLE) record(prelude);
    }
    record(state);
}

void VulkanRenderer::submit(const DrawCall& call, const corvane::GuestMemory& memory) {
    if (impl_ == nullptr || !impl_->available) return;
    Impl& s = *impl_;
    const perf::SplitTimer timer(perf::Split::draw);
    // begin_frame advances frames_begun, which is what makes the comparison below run
    // start_draw_frame for the new frame.
    if (!s.frame_open) s.begin_frame();
    poll_from_draw(s);
    if (s.planner_frame != s.frames_begun) s.start_draw_frame();
    if (call.through) ++s.through_draws;
    else ++s.transformed_draws;
    s.planner.texture_detail = s.texture_detail;
    // Holds at most one entry, the size of this call's own target, and stays empty when that
    // target does not exist yet.
    s.draw_target_size.clear();
    if (const auto found = s.targets.find(call.target_address); found != s.targets.end())
        s.draw_target_size.push_back({call.target_address, {found->second.width, found->second.height}});
    s.planner.set_known_targets(&s.draw_target_size);
    ArenaSink sink(s, memory);
    const uint64_t drawn_before = s.draws_submitted;
    if (s.pacing) s.pacing->current_call = &call;
    const bool planned = s.planner.plan(call, sink);
    // Cleared because the pointer refers to the caller's object, which may not outlive this call.
    if (s.pacing) s.pacing->current_call = nullptr;
    if (s.planner.switches.trace_ge && drawn_before < 400 && !s.planner.expanded().empty()) {
        std::cout << ge_trace_line(call, s.planner.expanded()) << '\n';
    }
    if (planned && !call.through && camera_views_wanted()) {
        note_camera_view(s.camera_views, call.view,
                         uint32_t(call.indices.empty() ? s.planner.expanded().size() : call.indices.size()));
    }
    // Copied back even when planning failed, so the next draw continues from the planner's
    // position and begin_frame can measure the space used.
    s.vertex_offset = s.planner.arenas.vertex_offset;
    s.index_offset = s.planner.arenas.index_offset;
    if (planned) s.note_target_drawn(call, memory);
}

}  // namespace halvard::gpu
