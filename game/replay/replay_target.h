#pragma once
// One backend the replay drives: the backend, the window renderer it draws through when
// it needs one, and a guest memory of its own that the recording's records rebuild.
// Also how one record of a recording changes every target.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/gpu/ge_backend.h"
#include "runtime/guest_memory.h"

namespace skelda::replay {

// A recording that cannot be replayed; for a payload: "record N (Kind): message".
class BadFile : public std::runtime_error {
public:
    explicit BadFile(const std::string& text) : std::runtime_error(text) {}
    BadFile(uint64_t record, uint8_t kind, const std::string& message);
};

// The window renderer of a backend that draws through one. The program entry installs a
// maker where the build has a renderer; without one such backends cannot be replayed.
class ReplayRenderer {
public:
    virtual ~ReplayRenderer() = default;
    virtual bool initialize(const std::string& window_title, std::string& error) = 0;
    // Width in the low 32 bits, height in the high 32 bits.
    virtual uint64_t target_size() const = 0;
    virtual void set_internal_scale(uint32_t scale) = 0;
    // Shows the frame buffer's picture at once.
    virtual void present(uint32_t frame_buffer) = 0;
    virtual void pump_events() = 0;
    // What the backend receives in its BackendConfig.
    virtual halvard::gpu::VulkanRenderer* renderer() = 0;
};
using ReplayRendererMaker = std::function<std::unique_ptr<ReplayRenderer>(std::string& error)>;
void set_replay_renderer_maker(ReplayRendererMaker maker);

struct ReplayTarget {
    ReplayTarget() = default;
    explicit ReplayTarget(std::string label) : label(std::move(label)) {}
    ReplayTarget(const ReplayTarget&) = delete;
    ReplayTarget& operator=(const ReplayTarget&) = delete;
    ~ReplayTarget();

    std::string label;
    std::unique_ptr<halvard::gpu::GeBackend> backend;
    std::unique_ptr<ReplayRenderer> renderer;
    std::unique_ptr<corvane::GuestMemory> memory;
    halvard::gpu::BlockTransfer pending_transfer;
    bool pending = false;
    double frame_ms = 0.0;
    uint64_t bytes_left_out = 0;
    uint64_t transfers_left_out = 0;
    bool started = false;
};

using Targets = std::vector<std::unique_ptr<ReplayTarget>>;

// Makes and initialises the named backend (and its renderer); false with `error` set.
bool start_target(ReplayTarget& target, const std::string& backend_name, uint32_t scale, std::string& error);
// Ends one replayed frame: present, optional capture, next frame. False only when a
// capture was asked for and none was written. A `scale` other than 0 is the internal scale
// the recording changed to between this present and its capture.
bool present_target(ReplayTarget& target, uint32_t frame_buffer, const std::string& capture_path,
                    uint32_t scale = 0);

// One record as the replay's reader hands it over: it points into the file's bytes.
struct RecordView {
    uint8_t kind = 0;
    const uint8_t* payload = nullptr;
    uint32_t length = 0;
};

// Applies a record of kinds 2-10 and 13 to every target (completing pending transfers first);
// other kinds change nothing. Throws BadFile for a payload that does not parse, before
// any target sees it.
void apply_record(uint64_t index, const RecordView& record, Targets& targets);
void flush_pending_transfer(ReplayTarget& target);

}  // namespace skelda::replay
