#pragma once
// The GE recording replay tool: SkeldaNative --replay FILE.gerec [options]. It plays the
// recorded frames into one backend or two side by side, without the game, and compares
// the pictures.

#include <cstdint>
#include <string>
#include <vector>

#include "game/replay/replay_target.h"

namespace skelda::replay {

// The process's exit code: 0 when every compared frame passed or nothing was compared,
// 1 when one failed, 2 for bad arguments, a bad file or a backend that cannot run.
int run(int argc, char** argv);

struct ReplayOptions {
    std::string recording;
    std::string backend = "null";
    bool backend_given = false;
    std::string out;
    bool compare = false;
    int32_t tolerance = 0;
    double max_fraction = 0.0;
    uint32_t first_frame = 0;
    uint32_t last_frame = 0xFFFFFFFFu;
    uint64_t cut = 0;
    std::string backend_a;
    std::string backend_b;
    bool first_diff = false;
    bool quiet = false;
};

struct FrameSpan {
    uint32_t number = 0;
    uint32_t frame_buffer = 0;
    uint32_t recorded_draws = 0;
    uint32_t recorded_records = 0;
    uint32_t presented_width = 0;
    uint32_t presented_height = 0;
    const uint8_t* picture = nullptr;
    uint32_t picture_length = 0;
    uint64_t first_record = 0;
    uint64_t end_record = 0;
    std::vector<uint64_t> draws;
    // The internal scale a Resolution record right after the FrameEnd changed to before the
    // frame's capture; 0 for none.
    uint32_t next_scale = 0;
};

struct Recording {
    std::vector<uint8_t> bytes;
    uint32_t version = 0;
    std::string inner_backend;
    std::vector<RecordView> records;
    std::vector<FrameSpan> frames;
    bool ended = false;
    // Frames its inner backend had presented when it began; a recording that began late
    // replays whole only when it starts with uploads of what the targets held.
    uint64_t started_after = 0;
    bool whole = true;
    // Why it cannot replay whole, when it cannot.
    std::string not_whole;
};

// Reads and checks a recording; throws BadFile with the path-led texts.
void read_recording(const std::string& path, Recording& recording);
// The same over bytes already in `recording.bytes`; `path` only leads the texts.
void parse_recording(const std::string& path, Recording& recording);

// The scale (1-8) of the first frame presented at a whole multiple of 480x272, else 0.
uint32_t infer_scale(const Recording& recording);

}  // namespace skelda::replay
