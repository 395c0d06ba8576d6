/*
 * Stands in for a renderer without drawing: submitted draws, block transfers and uploads are only
 * counted, and each present hands out the same opaque black 480 x 272 picture. Initialization
 * builds that picture and starts the clock, presents advance the frame count and trigger periodic
 * reports, and shutdown prints the totals. The clock and output stream are passed in, so timing
 * and text can be controlled from outside.
 */
#include "kit/gpu/null_backend.h"

#include <iostream>
#include <utility>
#include <vector>

#include "kit/gpu/bmp_writer.h"

namespace halvard::gpu {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWidth = 480;
constexpr uint32_t kHeight = 272;
constexpr uint64_t kReportEvery = 600;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e9;
}

class NullBackend final : public GeBackend {
public:
    NullBackend(NullBackendClock clock, std::ostream& out) : clock_(std::move(clock)), out_(out) {
        // An empty clock function would throw when called, so it is replaced by the steady clock.
        if (!clock_)
            clock_ = [] { return Clock::now(); };
    }

    ~NullBackend() override {
        shutdown();
        std::vector<uint8_t>().swap(frame);
    }

    bool initialize(const BackendConfig&, std::string&) override {
        frame.assign(size_t{kWidth} * kHeight * 4, 0);
        // Four bytes a pixel, zeroed, with every fourth byte set to 255: black with full alpha.
        for (size_t i = 3; i < frame.size(); i += 4)
            frame[i] = 255;
        started = clock_();
        last_report = started;
        running = true;
        out_ << "[render] GE backend null: draws nothing, presents black\n";
        return true;
    }

    void shutdown() override {
        // The destructor calls this too, so the flag keeps the summary to one printing per
        // initialize, and to none if initialize never ran.
        if (!running)
            return;
        running = false;
        out_ << "[render] null backend: " << frames << " frames, " << draws << " draws submitted, " << transfers
             << " block transfers, " << uploads << " uploads in " << seconds_between(started, clock_()) << " s\n";
        out_.flush();
    }

    void begin_frame() override {}
    void begin_display_list() override {}
    void submit(const DrawCall&, const corvane::GuestMemory&) override { ++draws; }
    void block_transfer(const BlockTransfer&, corvane::GuestMemory&) override { ++transfers; }
    void write_back_frame(corvane::GuestMemory&) override {}
    void read_back_framebuffer(uint32_t, corvane::GuestMemory&) override {}
    bool write_back_depth(uint32_t, uint32_t, uint32_t, corvane::GuestMemory&, const char*) override { return false; }
    void upload_frame(uint32_t, const uint8_t*, uint32_t, uint32_t, uint32_t) override { ++uploads; }

    PresentImage present_image(uint32_t) override {
        // Counted before the test, so the first report comes at frame 600 and not at the first
        // present.
        ++frames;
        if (frames % kReportEvery == 0)
            report();
        PresentImage image;
        image.kind = PresentImage::cpu_pixels;
        image.width = kWidth;
        image.height = kHeight;
        // The image borrows the backend's own buffer, so its pixels must not be used after the
        // backend is destroyed.
        image.pixels = frame.data();
        return image;
    }

    bool capture_frame(const std::string& path) override {
        // Nothing presented yet (and so, before initialize, no picture either).
        if (frames == 0 || frame.empty())
            return false;
        return write_bmp(path, frame.data(), kWidth, kHeight, false);
    }

    uint64_t draws_submitted() const override { return draws; }
    uint64_t frames_presented() const override { return frames; }
    // Height in the upper 32 bits, width in the lower: 272 << 32 | 480.
    uint64_t target_size() const override { return uint64_t{kHeight} << 32 | kWidth; }

private:
    void report() {
        const Clock::time_point now = clock_();
        const double elapsed = seconds_between(last_report, now);
        const uint64_t recent = frames - frames_at_report;
        // 600 frames over 10 s give 60 fps; a clock that has not advanced gives 0 instead of a
        // division by zero.
        const double fps = elapsed > 0 ? static_cast<double>(recent) / elapsed : 0.0;
        out_ << "[render] null backend: frame " << frames << ", " << draws << " draws submitted ("
             << draws - draws_at_report << " in the last " << recent << " frames, " << fps << " fps)\n";
        last_report = now;
        frames_at_report = frames;
        draws_at_report = draws;
    }

    NullBackendClock clock_;
    std::ostream& out_;

    std::vector<uint8_t> frame;
    bool running = false;
    uint64_t draws = 0;
    uint64_t frames = 0;
    uint64_t transfers = 0;
    uint64_t uploads = 0;
    Clock::time_point started{};
    Clock::time_point last_report{};
    uint64_t frames_at_report = 0;
    uint64_t draws_at_report = 0;
};

}  // namespace

// The stream is kept by reference, so one passed here must outlive the backend, whose destructor
// may still write to it; null selects standard output.
std::unique_ptr<GeBackend> make_null_backend(NullBackendClock clock, std::ostream* out) {
    return std::make_unique<NullBackend>(std::move(clock), out ? *out : std::cout);
}

void register_null_backend() {
    register_backend(kNullBackendName, [] { return make_null_backend(); }, kNullBackendDescription);
}

}  // namespace halvard::gpu
