#pragma once
// Input scripts: frame-by-frame steps that drive the game without a person.
// The script is the text of SKELDA_INPUT_SCRIPT, steps separated by ";"; more
// steps can be appended while the game runs to the live file named by
// SKELDA_INPUT_LIVE, one a line. A step reads "<frame>: <action> <arguments>",
// e.g. "120: pad a+start 10"; frames count the runner's frames from 1.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace halvard::host::script {

struct Step {
    uint64_t frame = 0;     // the runner frame at which it is due
    std::string action;     // compared exactly by the runners
    std::string arguments;  // trimmed; may be empty
};

struct Steps {
    std::deque<Step> steps;   // kept sorted by frame; due steps leave from the front
    std::string live_path;    // empty: no live file
    uint64_t live_offset = 0;  // up to here complete lines have been read
    // A FIFO as the live file: held open without blocking, what arrived is read at each call and
    // a line not yet ended waits here for the rest.
    int live_fifo = -1;
    std::string live_unended;
    // A line past live_line_limit is being skipped up to its line feed.
    bool live_skipping = false;
};

struct NameAndFrames {
    std::string name;
    uint64_t count = 0;
};

// Without leading and trailing blanks and tabs.
std::string trim(const std::string& text);
// "a+b 10" -> {"a+b", 10}: a count after the last blank (0 reads as 1);
// without one, the whole text and the default count.
NameAndFrames name_and_frames(const std::string& arguments, uint64_t default_count);
// The action drives the mouse: "mouse" or "click".
bool mouse_step(const std::string& action);
// One step; false (nothing produced) for empty text or text without ":".
// The frame is base_frame plus the number before the colon (strtoull's reading).
bool parse_step(std::string text, uint64_t base_frame, Step& out);
// Stable by frame: steps of one frame keep their written order.
void sort_steps(Steps& steps);
// Reads the live file's name and the script text from the environment, once
// per runner. pad_steps: some step is "pad" or "axis"; mouse_steps: some step
// is "mouse" or "click"; both are set when a live file is named.
void load(Steps& steps, bool& pad_steps, bool& mouse_steps);
// The same from given texts (null: the variable is unset).
void load_from(const char* script, const char* live_path, Steps& steps, bool& pad_steps, bool& mouse_steps);
// Appends the live file's newly completed lines as steps based at `frame`;
// a file shorter than the offset is read again from its start.
void read_live(Steps& steps, uint64_t frame);

// A script's "quit" is noted here before it closes the window's event loop, so the run
// ends with the script's reason and not as a closed window. Taking it clears it.
void note_script_quit();
bool take_script_quit();

// A script's text as a line may show it: each control character (a line feed that would forge a
// line of its own, an escape that would reach the terminal) as \xNN.
std::string shown_text(const std::string& text);
// The folder shots go to: SKELDA_SCREENSHOT_DIR when set and not empty, else ".".
std::string screenshot_folder();
// Why a shot may not take this name, empty when it may: the name is one file name (no "/", no
// ".."), holds no control character, and the writer's temporary for "<name>.bmp" stays within
// the 255 bytes a file name may have. The reason reads after the quoted name.
std::string shot_name_refusal(const std::string& name);
// Bytes of a live-file line beyond which the line is dropped with a line.
inline constexpr std::size_t live_line_limit = 16 * 1024;
// Bytes of the live file read at one call; the rest waits for the next.
inline constexpr std::size_t live_read_limit = 256 * 1024;

// The process-wide queue of answers for the save-data list dialog.
void push_save_answer(std::string answer);
std::optional<std::string> take_save_answer();

}  // namespace halvard::host::script
