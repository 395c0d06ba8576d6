/*
 * Replays a GE recording from the command line into one or two backends, reports the time and
 * verdict of the frames, and turns the outcome into an exit code. The options are parsed first,
 * then the file is split into records and frame spans that point into its bytes, and a backend is
 * started per target. Frame by frame, the records are applied, the result is presented, and the
 * captured picture is judged against the recorded one or the other backend's. Those verdicts
 * gather in a tally, which decides the exit code and names the frame to bisect. The bisection
 * replays from the start into new targets for each probe, since a target cannot be wound back.
 */
#include "game/replay/replay_tool.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "game/replay/file_bytes.h"
#include "game/replay/gerec_format.h"
#include "game/replay/replay_pictures.h"

namespace skelda::replay {

namespace {

namespace fs = std::filesystem;
using gerec::PayloadReader;
using gerec::RecordKind;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: SkeldaNative --replay FILE.gerec [--backend NAME] [--out DIR] [--compare] [--tol T] [--max-frac F]\n"
    "                                    [--frames A[-B]] [--cut N] [--a NAME --b NAME [--first-diff]] [--quiet]\n"
    "  --backend NAME  the GE backend to replay into (default null)\n"
    "  --out DIR       write each replayed frame as DIR/frame_N.bmp (DIR/a/ and DIR/b/ with --a/--b)\n"
    "  --compare       compare each frame with its recorded image\n"
    "  --tol T         a pixel differs when a channel differs by more than T (default 0)\n"
    "  --max-frac F    a frame passes when at most this fraction of its pixels differ (default 0)\n"
    "  --frames A[-B]  report and compare frames A to B only (earlier ones are replayed silently, later ones not)\n"
    "  --cut N         the last frame replayed (B, or the recording's last) only up to and including its Nth draw,\n"
    "                  then presented and captured (--out keeps the pictures)\n"
    "  --a, --b NAME   replay into two backends at once and compare their pictures per frame\n"
    "  --first-diff    with --a/--b: bisect the first failing frame to the first draw whose pictures differ\n"
    "  --quiet         print only failures and the summary\n"
    "exit 0: every compared frame passed (or nothing was compared); 1: a frame failed; 2: bad arguments, a bad file\n"
    "or a backend that cannot run\n";

using gerec::kLargestRecording;

// What one run shares between its steps. The recording has to outlive its record views and picture
// pointers, which point into the bytes it holds.
struct ReplayContext {
    ReplayOptions options;
    Recording recording;
    // Filled in by replay_recording before it starts targets, and read again when the bisection
    // starts its own; 0 means that no scale could be inferred.
    uint32_t scale = 0;
    // An index into recording.frames, not a frame number; it has a meaning only while cut_applies
    // is true.
    uint64_t cut_frame = 0;
    bool cut_applies = false;
};

// Running totals over the reported frames. The exit code comes from compared and passed, so a
// frame left unjudged must raise neither.
struct Tally {
    uint64_t reported = 0;
    uint64_t compared = 0;
    uint64_t passed = 0;
    // Starts below any possible fraction, so that even a perfect match of 0 is taken as the worst
    // so far; a value still negative at the end means that nothing was judged.
    double worst = -1.0;
    // Holds a frame number for printing, whereas first_failed below is an index into the
    // recording's frames.
    uint32_t worst_frame = 0;
    bool failed = false;
    uint64_t first_failed = 0;
    bool first_failed_set = false;
    // One sum per target, in the order of the targets.
    std::vector<double> ms_sums;
};

bool all_digits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The end pointer must reach the terminator, so "0.5x" is refused. strtod also accepts "nan" and
// "inf", which leaves the range check to the caller.
bool whole_double(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end != nullptr && *end == '\0';
}

// The result 2 is the exit code for bad arguments, so the parser can return this call directly.
int refuse(const std::string& text) {
    std::cerr << "[replay] " << text << "\n" << kUsage;
    return 2;
}

std::string hex(uint32_t value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", width, value);
    return text;
}

std::string ms_text(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", ms);
    return text;
}

// Parses argv[2...]; returns -1 to go on, else the exit code.
int parse_options(int argc, char** argv, ReplayOptions& o) {
    // The first two arguments are the program and the switch that led here, so the recording and
    // the options begin at index 2.
    if (argc < 3) return refuse("no recording named");
    bool have_path = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and moves the loop past it, even when it
        // begins with a dash. It returns false when the option was the last argument.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage << std::flush;
            // A result of 0 or more makes run() stop with it as the exit code, so help ends the
            // run before a recording is needed.
            return 0;
        } else if (arg == "--quiet") {
            o.quiet = true;
        } else if (arg == "--compare") {
            o.compare = true;
        } else if (arg == "--first-diff") {
            o.first_diff = true;
        } else if (arg == "--backend") {
            if (!value(o.backend)) return refuse("--backend needs a name");
            o.backend_given = true;
        } else if (arg == "--out") {
            if (!value(o.out)) return refuse("--out needs a directory");
        } else if (arg == "--tol") {
            double t = 0;
            // The range test is written as a negation so that NaN, for which both comparisons are
            // false, is refused too. It also comes before the casts to int, which would be
            // undefined for a value out of range. So 3 passes, while 2.5 and 256 are refused.
            if (!value(v) || !whole_double(v, t) || !(t >= 0 && t <= 255) || t != static_cast<double>(static_cast<int>(t)))
                return refuse("--tol takes a whole number from 0 to 255");
            o.tolerance = static_cast<int32_t>(t);
        } else if (arg == "--max-frac") {
            double f = 0;
            if (!value(v) || !whole_double(v, f) || !(f >= 0 && f <= 1))
                return refuse("--max-frac takes a fraction from 0 to 1");
            o.max_fraction = f;
        } else if (arg == "--frames") {
            const char* refusal = "--frames takes A or A-B (frame numbers, A <= B)";
            if (!value(v)) return refuse(refusal);
            // Without a dash both ends are the same number, so "7" means 7 to 7. "3-9" splits at
            // the first dash into 3 and 9; "3-", "-9" and "3-9-12" are refused because one part is
            // then empty or holds a dash.
            const size_t dash = v.find('-');
            const std::string a = dash == std::string::npos ? v : v.substr(0, dash);
            const std::string b = dash == std::string::npos ? v : v.substr(dash + 1);
            if (!all_digits(a) || !all_digits(b)) return refuse(refusal);
            const auto first = static_cast<uint32_t>(std::strtoul(a.c_str(), nullptr, 10));
            const auto last = static_cast<uint32_t>(std::strtoul(b.c_str(), nullptr, 10));
            if (last < first) return refuse(refusal);
            o.first_frame = first;
            o.last_frame = last;
        } else if (arg == "--cut") {
            // Zero is refused because a cut of 0 in the options stands for no cut, and draws are
            // counted from 1.
            if (!value(v) || !all_digits(v) || std::strtoull(v.c_str(), nullptr, 10) == 0)
                return refuse("--cut takes a draw count of 1 or more");
            o.cut = std::strtoull(v.c_str(), nullptr, 10);
        } else if (arg == "--a") {
            if (!value(o.backend_a)) return refuse("--a needs a backend name");
        } else if (arg == "--b") {
            if (!value(o.backend_b)) return refuse("--b needs a backend name");
        } else if (!arg.empty() && arg[0] == '-') {
            return refuse("unknown option " + arg);
        } else if (!have_path) {
            o.recording = arg;
            have_path = true;
        } else {
            return refuse("unexpected argument " + arg);
        }
    }
    if (o.recording.empty()) return refuse("no recording named");
    // The two emptiness tests differ exactly when one name of the pair was given without the
    // other.
    if (o.backend_a.empty() != o.backend_b.empty()) return refuse("--a and --b go together");
    const bool pair = !o.backend_a.empty();
    if (pair && o.backend_given) return refuse("--backend or --a/--b, not both");
    if (!pair && o.first_diff) return refuse("--first-diff needs --a and --b");
    return -1;
}

std::vector<std::string> backend_list(const ReplayOptions& o) {
    if (!o.backend_a.empty()) return {o.backend_a, o.backend_b};
    return {o.backend};
}

std::string names_text(const ReplayOptions& o) {
    return o.backend_a.empty() ? o.backend : o.backend_a + " and " + o.backend_b;
}

// Starts one target per backend; returns false after printing why one cannot run.
bool start_targets(const ReplayContext& c, Targets& targets, std::string* error_out = nullptr) {
    const std::vector<std::string> names = backend_list(c.options);
    for (size_t k = 0; k < names.size(); ++k) {
        // With two targets the label carries the side, as in "a: null", which tells them apart
        // even when both use the same backend.
        const std::string label = names.size() == 1 ? names[k] : (k == 0 ? "a: " : "b: ") + names[k];
        targets.push_back(std::make_unique<ReplayTarget>(label));
        std::string error;
        if (!start_target(*targets.back(), names[k], c.scale, error)) {
            if (error_out != nullptr) *error_out = error;
            else std::cerr << "[replay] backend " << names[k] << " cannot run: " << error << "\n";
            // A failed second backend takes the already started first one down with it, so the
            // caller gets either a full set or an empty list.
            targets.clear();
            return false;
        }
    }
    return true;
}

// Applies a frame's records up to, not including, `end`.
void apply_records(const ReplayContext& c, uint64_t first, uint64_t end, Targets& targets) {
    for (uint64_t r = first; r < end; ++r) apply_record(r, c.recording.records[r], targets);
}

// Judges one frame; appends to `line` and updates the tally.
void judge_frame(const ReplayContext& c, const FrameSpan& frame, uint64_t frame_index, Targets& targets,
                 const std::vector<bool>& captured, const std::vector<std::string>& paths, std::string& line,
                 Tally& tally) {
    const ReplayOptions& o = c.options;
    // A frame that fails counts once among the compared ones, whichever way it fails.
    auto mark_failed = [&] {
        tally.failed = true;
        // Frames are judged in rising order, so keeping the first index gives the bisection the
        // earliest failure.
        if (!tally.first_failed_set) {
            tally.first_failed = frame_index;
            tally.first_failed_set = true;
        }
    };
    // Counts the frame as compared but not passed, which is what makes the exit code 1. The error
    // may be empty, as it is when the capture itself failed and no file was read.
    auto no_picture = [&](size_t k, const std::string& error) {
        line += ", " + targets[k]->label + " presented no picture" + (error.empty() ? "" : ": " + error) + ": FAIL";
        ++tally.compared;
        mark_failed();
    };
    RgbImage first, second;
    std::string error;
    // The captured flag is tested first, so that a picture file is not read when the target
    // reported that it wrote none.
    if (!captured[0] || !read_bmp_file(paths[0], first, error)) return no_picture(0, error);
    if (targets.size() == 2) {
        error.clear();
        if (!captured[1] || !read_bmp_file(paths[1], second, error)) return no_picture(1, error);
    } else {
        // A frame recorded without an image returns before the counts change, so it can neither
        // pass nor fail.
        if (frame.picture == nullptr) {
            line += ", no recorded image: not compared";
            return;
        }
        if (!decode_bmp(frame.picture, frame.picture_length, second, error)) {
            line += ", the recorded image: " + error + ": FAIL";
            ++tally.compared;
            return mark_failed();
        }
    }
    const ImageDiff diff = compare_images(first, second, o.tolerance);
    line += ", " + diff_text(diff, o.tolerance, o.max_fraction);
    // This exemption is for a single target measured against the recording; two targets share the
    // same starting state and are judged anyway. A frame within the limit still counts as passed.
    // The trimming below relies on diff_text ending in " FAIL" whenever the fraction is over the
    // limit.
    if (targets.size() == 1 && !c.recording.whole && diff.fraction > o.max_fraction) {
        // What differs may be what the targets held before the recording: no backend is judged by it.
        line.resize(line.size() - 5);  // " FAIL"
        line += " not judged: the recording cannot replay whole";
        return;
    }
    ++tally.compared;
    if (diff.fraction <= o.max_fraction) ++tally.passed;
    else mark_failed();
    // The strict comparison keeps the earlier frame when two are equally bad.
    if (diff.fraction > tally.worst) {
        tally.worst = diff.fraction;
        tally.worst_frame = frame.number;
    }
}

// Index of the record of the frame's Nth draw.
uint64_t draw_record(const FrameSpan& frame, uint64_t n) { return frame.draws[n - 1]; }

// One step of the first-difference search: the recording up to the failing frame's Nth
// draw into fresh targets a and b. Returns whether the pictures were compared.
bool probe_prefix(const ReplayContext& c, uint64_t frame_index, uint64_t n, bool& differ) {
    // The clock starts before the backends do and is read after they are destroyed, so the printed
    // time is the cost of the whole probe.
    const Clock::time_point start = Clock::now();
    const FrameSpan& frame = c.recording.frames[frame_index];
    CaptureFolder captures;
    const std::string path_a = captures.path("prefix_a");
    const std::string path_b = captures.path("prefix_b");
    std::string error;
    bool compared = false;
    ImageDiff diff;
    {
        // The inner scope ends the targets before this function returns, so the next probe starts
        // its own pair with none of these still alive.
        Targets targets;
        if (start_targets(c, targets, &error)) {
            // The earlier frames are replayed whole, because guest memory and the backends'
            // targets carry over from frame to frame. An empty path asks for no capture.
            for (uint64_t f = 0; f < frame_index; ++f) {
                const FrameSpan& before = c.recording.frames[f];
                apply_records(c, before.first_record, before.end_record, targets);
                for (auto& target : targets) present_target(*target, before.frame_buffer, "", before.next_scale);
            }
            // The end is exclusive, so adding one includes the Nth draw itself, along with the
            // uploads and other records that precede it in the frame.
            apply_records(c, frame.first_record, draw_record(frame, n) + 1, targets);
            const bool a = present_target(*targets[0], frame.frame_buffer, path_a);
            const bool b = present_target(*targets[1], frame.frame_buffer, path_b);
            RgbImage picture_a, picture_b;
            // Both pictures are needed, so one missing capture makes the probe fail instead of
            // counting as a difference.
            if (!a || !b) error = "a backend presented no picture";
            else if (read_bmp_file(path_a, picture_a, error) && read_bmp_file(path_b, picture_b, error)) {
                diff = compare_images(picture_a, picture_b, c.options.tolerance);
                compared = true;
                // Written only when a comparison took place; the caller has to check the return
                // value before it trusts this flag.
                differ = diff.fraction > c.options.max_fraction;
            }
        }
        std::remove(path_a.c_str());
        std::remove(path_b.c_str());
    }
    if (compared) {
        const double ms =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) / 1e6;
        std::cout << "[replay]   " << n << (n == 1 ? " draw: " : " draws: ")
                  << diff_text(diff, c.options.tolerance, c.options.max_fraction) << " (" << ms_text(ms) << " ms)\n";
    } else {
        std::cerr << "[replay] the prefix of " << n << " draws cannot be compared: " << error << "\n";
    }
    return compared;
}

std::string on_off(bool on) { return on ? "on" : "off"; }

// Decodes the draw again from its raw payload, so the record passed in must be a Draw record, as
// those found through a frame's draw list are.
void print_draw_listing(const RecordView& record) {
    gerec::RecordedDraw recorded;
    PayloadReader reader(record.payload, record.length);
    gerec::read_draw(reader, recorded);
    const halvard::gpu::DrawCall& d = recorded.draw;
    // Indexed by the target format; a value of 4 or more is printed as "?" instead of reading past
    // the table.
    static constexpr const char* kTargetFormats[4] = {"5650", "5551", "4444", "8888"};
    std::ostringstream out;
    out << "  primitive " << halvard::gpu::primitive_name(d.primitive) << ", " << d.vertices.size() << " vertices, "
        << d.indices.size() << " indices, " << (d.through ? "through" : "transformed") << ", vertex type "
        << hex(d.vertex_type, 8) << "\n";
    out << "  target " << hex(d.target_address, 8) << " " << (d.target_format < 4 ? kTargetFormats[d.target_format] : "?")
        << " stride " << d.target_stride << ", depth " << hex(d.depth_address, 8) << " stride " << d.depth_stride
        << "\n";
    const auto& t = d.texture;
    if (t.enabled) {
        out << "  texture " << hex(t.address, 8) << " " << halvard::gpu::texture_format_name(t.format) << " " << t.width
            << "x" << t.height << " buffer " << t.buffer_width << (t.swizzled ? " swizzled" : "");
        // Formats 4 to 7 are the palette ones, so the clut fields say something about the draw
        // only for them.
        if (t.format >= 4 && t.format <= 7)
            out << ", clut " << hex(t.clut_address, 8) << " format " << t.clut_format << " shift " << t.clut_shift
                << " mask " << hex(t.clut_mask, 2) << " offset " << t.clut_offset;
        out << ", function " << t.function << (t.use_alpha ? " with texture alpha" : "") << ", filter "
            << t.min_filter << "/" << t.mag_filter << ", wrap " << t.clamp_s << "/" << t.clamp_t << "\n";
    } else {
        out << "  texture off\n";
    }
    out << "  blend " << on_off(d.blend.enabled) << ": source " << d.blend.source << " destination "
        << d.blend.destination << " equation " << d.blend.equation << ", fixed " << hex(d.blend.fixed_a, 6) << "/"
        << hex(d.blend.fixed_b, 6) << "\n";
    out << "  alpha test " << on_off(d.alpha_test.enabled) << ": function " << d.alpha_test.function << " reference "
        << hex(d.alpha_test.reference, 2) << " mask " << hex(d.alpha_test.mask, 2) << "\n";
    const auto& s = d.stencil;
    out << "  stencil " << on_off(s.enabled) << ": function " << s.function << " reference " << hex(s.reference, 2)
        << " mask " << hex(s.mask, 2) << ", ops fail " << s.fail << " depth fail " << s.depth_fail << " pass "
        << s.depth_pass << "\n";
    out << "  clear mode " << on_off(d.clear_mode);
    // The flags are a bit set: 1 for colour, 2 for alpha and stencil, 4 for depth. Flags of 5
    // therefore print colour on, alpha/stencil off and depth on.
    if (d.clear_mode)
        out << ": flags " << d.clear_flags << " (colour " << on_off(d.clear_flags & 1) << ", alpha/stencil "
            << on_off(d.clear_flags & 2) << ", depth " << on_off(d.clear_flags & 4) << ")";
    out << "\n";
    out << "  depth test " << on_off(d.depth.test_enabled) << " function " << d.depth.function << ", write "
        << on_off(d.depth.write_enabled) << ", write masks colour " << hex(d.color_mask, 6) << " alpha "
        << hex(d.alpha_mask, 2) << "\n";
    std::cout << out.str();
}

// Narrows the first failing frame down to its first draw after which a and b differ.
int first_difference(const ReplayContext& c, uint64_t frame_index, int code) {
    const FrameSpan& frame = c.recording.frames[frame_index];
    const ReplayOptions& o = c.options;
    uint64_t draws = frame.draws.size();
    // When the failing frame was itself cut, only its first draws were replayed, so the search
    // stays within them: with a cut of 3 in a frame of 10 draws it looks at 1 to 3.
    if (c.cut_applies && frame_index == c.cut_frame && o.cut < draws) draws = o.cut;
    // Without draws there is no prefix to halve, and the frame's verdict stands as the exit code.
    if (draws == 0) {
        std::cout << "[replay] frame " << frame.number
                  << " has no draws: the difference comes from its uploads, transfers or write-backs\n";
        return code;
    }
    std::cout << "[replay] bisecting frame " << frame.number << " (" << draws << " draws) between " << o.backend_a
              << " and " << o.backend_b << "\n";
    // Prefix lengths count from 1. The halving relies on pictures that differ after some draw
    // still differing after the later ones. With 5 draws and the first difference at draw 4,
    // prefix 3 agrees and lo becomes 4, then prefix 4 differs and hi becomes 4, which ends the
    // loop at 4.
    uint64_t lo = 1, hi = draws;
    bool differ = false;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        // A probe that could not compare gives no direction to search in, so the bisection stops
        // with the code for a backend that cannot run.
        if (!probe_prefix(c, frame_index, mid, differ)) return 2;
        if (differ) hi = mid;
        else lo = mid + 1;
    }
    // The middle is smaller than hi, so the loop never probes the full count. Ending there means
    // only that the shorter prefixes agreed, and the last one has to be tried before a draw is
    // blamed. A frame with a single draw comes straight here.
    if (lo == draws) {
        if (!probe_prefix(c, frame_index, draws, differ)) return 2;
        if (!differ) {
            std::cout << "[replay] frame " << frame.number << ": the pictures agree after all " << draws
                      << " draws; they differ only through the records after the last draw\n";
            return code;
        }
    }
    const uint64_t record = draw_record(frame, lo);
    std::cout << "[replay] first difference in frame " << frame.number << ": draw " << lo << " of " << draws
              << " (record " << record << " of the recording)\n";
    print_draw_listing(c.recording.records[record]);
    return code;
}

int replay_recording(ReplayContext& c) {
    const ReplayOptions& o = c.options;
    const Recording& rec = c.recording;
    // The scale has to be known before the targets start, because it is handed to each of them at
    // that point.
    c.scale = infer_scale(rec);
    Targets targets;
    if (!start_targets(c, targets)) return 2;

    // Stays empty without --out, which later tells the loop to use temporary captures; otherwise
    // it has one entry per target, in the same order.
    std::vector<std::string> folders;
    if (!o.out.empty()) {
        for (size_t k = 0; k < targets.size(); ++k) {
            const fs::path folder = targets.size() == 1 ? fs::path(o.out) : fs::path(o.out) / (k == 0 ? "a" : "b");
            // With an error code in place of an exception, a folder that exists already is no
            // error, and a real failure gets a message naming the folder.
            std::error_code error;
            fs::create_directories(folder, error);
            if (error) {
                std::cerr << "[replay] cannot make " << folder.string() << ": " << error.message() << "\n";
                return 2;
            }
            folders.push_back(folder.string());
        }
    }
    // Two backends are compared with each other whether or not --compare was given; a single one
    // needs the option.
    const bool comparing = targets.size() == 2 || o.compare;
    const std::string names = names_text(o);
    if (!o.quiet) {
        // Parsing refuses a recording without a whole frame, so the first and last frame exist
        // here.
        std::cout << "[replay] " << o.recording << ": frames " << rec.frames.front().number << "-"
                  << rec.frames.back().number << " recorded from " << rec.inner_backend << " (format " << rec.version
                  << ", " << rec.records.size() << " records" << (rec.ended ? "" : ", no End record")
                  << "), replayed into " << names;
        if (c.scale != 0) std::cout << " at " << c.scale << "x";
        std::cout << "\n";
    }
    if (!rec.whole)
        std::cout << "[replay] " << rec.not_whole
                  << ": it cannot replay whole, and frames that differ from its images are not judged\n";
    // Finds the last frame that will be replayed. With frames 10, 11 and 12 and --frames 10-11,
    // the loop leaves cut_frame at index 1. If the first frame already lies beyond the range, no
    // cut applies.
    if (o.cut != 0) {
        for (uint64_t f = 0; f < rec.frames.size() && rec.frames[f].number <= o.last_frame; ++f) {
            c.cut_frame = f;
            c.cut_applies = true;
        }
    }

    CaptureFolder captures;  // removed when this comparison ends, on every way out
    Tally tally;
    tally.ms_sums.assign(targets.size(), 0.0);
    for (uint64_t f = 0; f < rec.frames.size(); ++f) {
        const FrameSpan& frame = rec.frames[f];
        if (frame.number > o.last_frame) break;
        // Cleared before the records are applied, so that the time read below is that of this
        // frame alone.
        for (auto& target : targets) target->frame_ms = 0.0;
        const bool cut_here = c.cut_applies && f == c.cut_frame;
        // A cut beyond the frame's draw count leaves the frame whole. Otherwise, with draws at
        // records 12, 15 and 19, a cut of 2 gives an exclusive end of 16.
        const bool cut_inside = cut_here && o.cut <= frame.draws.size();
        const uint64_t end = cut_inside ? draw_record(frame, o.cut) + 1 : frame.end_record;
        apply_records(c, frame.first_record, end, targets);

        // A path left empty asks for no capture. When frames are compared, each reported frame
        // gets one per target, from --out or from the temporary folder.
        std::vector<std::string> paths(targets.size());
        std::vector<bool> captured(targets.size());
        for (size_t k = 0; k < targets.size(); ++k) {
            if (frame.number >= o.first_frame) {
                if (!folders.empty()) paths[k] = folders[k] + "/frame_" + std::to_string(frame.number) + ".bmp";
                else if (comparing) paths[k] = captures.path(std::to_string(k));
            }
            // Frames before the range are presented as well, since later frames build on their
            // state. A frame cut inside gets scale 0, because the resolution change recorded after
            // its FrameEnd lies beyond the cut.
            captured[k] = present_target(*targets[k], frame.frame_buffer, paths[k], cut_inside ? 0 : frame.next_scale);
        }
        // Silent frames leave before the report and the tally, so their times do not enter the
        // averages.
        if (frame.number < o.first_frame) continue;

        std::string line = "[replay] frame " + std::to_string(frame.number) + ": " + std::to_string(frame.draws.size()) +
                           " draws, " + std::to_string(frame.end_record - frame.first_record) + " records, ";
        if (cut_here) {
            if (cut_inside)
                line += "cut after draw " + std::to_string(o.cut) + " (" + std::to_string(end - frame.first_record) +
                        " records), ";
            else
                line += "--cut " + std::to_string(o.cut) + " reaches past its last draw: whole, ";
        }
        for (size_t k = 0; k < targets.size(); ++k) {
            if (k != 0) line += " + ";
            line += ms_text(targets[k]->frame_ms);
            tally.ms_sums[k] += targets[k]->frame_ms;
        }
        line += " ms";
        if (targets.size() == 2) line += " (" + o.backend_a + " + " + o.backend_b + ")";
        const bool failed_before = tally.failed;
        // Taken before the judging so that the verdict on this one frame can be read from how the
        // totals moved.
        const uint64_t compared_before = tally.compared, passed_before = tally.passed;
        if (comparing) judge_frame(c, frame, f, targets, captured, paths, line, tally);
        // A failure raises compared by one and passed by none; a pass raises both and an unjudged
        // frame neither, so those two give equal differences. This is what lets a failing line
        // through --quiet.
        const bool frame_failed = tally.compared - compared_before != tally.passed - passed_before;
        (void)failed_before;
        if (!o.quiet || frame_failed) std::cout << line << "\n";
        // Compares the counts stored in the FrameEnd with those found by parsing. A mismatch is
        // reported and has no effect on the verdict.
        if (!o.quiet && (frame.recorded_draws != frame.draws.size() ||
                         frame.recorded_records != frame.end_record - frame.first_record))
            std::cout << "[replay] frame " << frame.number << ": its FrameEnd says " << frame.recorded_draws
                      << " draws and " << frame.recorded_records << " records\n";
        ++tally.reported;
    }
    for (const auto& target : targets)
        if (target->bytes_left_out != 0 || target->transfers_left_out != 0)
            std::cout << "[replay] " << target->label << ": " << target->bytes_left_out << " recorded bytes and "
                      << target->transfers_left_out
                      << " block transfers fell outside guest memory and were left out\n";
    std::vector<std::string> labels;
    for (const auto& target : targets) labels.push_back(target->label);
    // The backends are shut down before the bisection, which starts targets of its own.
    targets.clear();

    // Holds for an empty comparison too: with nothing compared both counts are 0 and the code is
    // 0.
    const int code = tally.compared != tally.passed ? 1 : 0;
    std::cout << "[replay] summary: " << tally.reported << (tally.reported == 1 ? " frame" : " frames")
              << " replayed into " << names;
    // Guards the averages below against a division by zero when no frame fell in the range.
    if (tally.reported != 0) {
        std::cout << " (";
        for (size_t k = 0; k < tally.ms_sums.size(); ++k) {
            if (k != 0) std::cout << ", ";
            std::cout << ms_text(tally.ms_sums[k] / static_cast<double>(tally.reported)) << " ms a frame";
            if (tally.ms_sums.size() == 2) std::cout << " in " << (k == 0 ? o.backend_a : o.backend_b);
        }
        std::cout << ")";
    }
    if (comparing) {
        std::cout << ", " << tally.compared << " compared, " << tally.passed << " passed";
        if (tally.worst >= 0) {
            char text[64];
            std::snprintf(text, sizeof text, ", worst diff %.6f (frame %u)", tally.worst, tally.worst_frame);
            std::cout << text;
        }
    }
    if (tally.reported == 0) std::cout << "; no frame of the recording is in --frames";
    std::cout << "; exit " << code << "\n";
    int result = code;
    // The bisection normally hands the same code back, but gives 2 when one of its probes cannot
    // be compared.
    if (o.first_diff && tally.failed) result = first_difference(c, tally.first_failed, code);
    std::cout << std::flush;
    return result;
}

}  // namespace

// The first frame whose size is a whole multiple of 480x272 decides. For 960x544 the width gives
// 2, and 2 times 272 matches the height, so the scale is 2. Frames of another shape are passed
// over, and 0 means that none matched.
uint32_t infer_scale(const Recording& recording) {
    for (const FrameSpan& frame : recording.frames) {
        const uint32_t w = frame.presented_width;
        if (w == 0 || w % 480 != 0) continue;
        const uint64_t scale = w / 480;
        if (uint64_t{frame.presented_height} != scale * 272) continue;
        // A recording that claims a larger picture than any renderer makes infers nothing.
        return scale >= 1 && scale <= 8 ? static_cast<uint32_t>(scale) : 0;
    }
    return 0;
}

void read_recording(const std::string& path, Recording& rec) {
    std::error_code error;
    // An error here is not reported yet: the read below then fails or succeeds by itself and
    // supplies the reason.
    const auto size = fs::file_size(path, error);
    // Checked before reading, so that an oversized file is refused without first being loaded.
    if (!error && size > kLargestRecording) throw BadFile("cannot read " + path + ": larger than 4 GiB");
    std::string why;
    if (!gerec::read_file_bytes(path, rec.bytes, kLargestRecording, &why)) {
        throw BadFile("cannot read " + path + (why == "larger than the limit" ? ": larger than 4 GiB"
                                               : why.empty()                  ? ""
                                                                              : ": " + why));
    }
    if (rec.bytes.size() > kLargestRecording) throw BadFile("cannot read " + path + ": larger than 4 GiB");
    parse_recording(path, rec);
}

// Works in two passes: the bytes are split into records, then the records are grouped into frames.
// Both results point into rec.bytes, so that buffer must not change while they are in use.
void parse_recording(const std::string& path, Recording& rec) {
    const std::vector<uint8_t>& b = rec.bytes;
    // The size is tested first, so that the magic and the version after it are not read past the
    // end of a short file.
    if (b.size() < gerec::kHeaderSize || std::memcmp(b.data(), gerec::kMagic, 8) != 0)
        throw BadFile(path + " is not a GE recording (no HVGEREC magic)");
    PayloadReader header(b.data() + 8, 4);
    rec.version = header.u32();
    if (rec.version == 0) throw BadFile(path + ": format version 0");

    uint64_t offset = gerec::kHeaderSize;
    // Stops at the End record and ignores what follows it. A file that stops on a record boundary
    // without one is accepted, and ended stays false.
    while (offset < b.size() && !rec.ended) {
        if (b.size() - offset < gerec::kRecordHeaderSize)
            throw BadFile(path + ": a record header is cut short at byte " + std::to_string(offset));
        PayloadReader head(b.data() + offset, gerec::kRecordHeaderSize);
        const uint8_t kind = head.u8();
        const uint32_t length = head.u32();
        // The length is compared with what remains instead of being added to the offset, so a huge
        // value cannot wrap around. With 20 bytes left after the header, a length of 20 passes and
        // 21 is refused.
        if (length > b.size() - offset - gerec::kRecordHeaderSize)
            throw BadFile(path + ": record " + std::to_string(rec.records.size()) + " (" +
                          std::string(gerec::kind_name(kind)) + ", " + std::to_string(length) +
                          " bytes) is cut short at byte " + std::to_string(offset));
        rec.records.push_back({kind, b.data() + offset + gerec::kRecordHeaderSize, length});
        offset += gerec::kRecordHeaderSize + length;
        if (kind == static_cast<uint8_t>(RecordKind::End)) rec.ended = true;
    }
    if (rec.records.empty() || rec.records[0].kind != static_cast<uint8_t>(RecordKind::Begin))
        throw BadFile(path + ": no Begin record");
    PayloadReader begin(rec.records[0].payload, rec.records[0].length);
    // Fields are read in order, so these two numbers and the second string are read just to move
    // the reader on to the fields that matter.
    begin.u32();
    begin.u32();
    rec.inner_backend = begin.string();
    begin.string();
    if (begin.failed()) throw BadFile(path + ": the Begin record does not parse");
    // This last field is optional. The failure test above comes before it, so a Begin record that
    // ends here still parses, and its value becomes 0.
    rec.started_after = begin.u64();
    if (begin.failed()) rec.started_after = 0;

    FrameSpan current;
    // Record 0 is the Begin record, so the first frame starts at 1.
    current.first_record = 1;
    for (uint64_t i = 1; i < rec.records.size(); ++i) {
        const RecordView& r = rec.records[i];
        // Stores the position in the record list, which lets a draw number be turned into a record
        // index for cuts and probes.
        if (r.kind == static_cast<uint8_t>(RecordKind::Draw)) current.draws.push_back(i);
        if (r.kind == static_cast<uint8_t>(RecordKind::Resolution)) {
            PayloadReader p(r.payload, r.length);
            const uint32_t width = p.u32(), height = p.u32();
            const auto placement = static_cast<gerec::ResolutionPlacement>(p.u8());
            if (p.failed()) throw BadFile(path + ": the Resolution record " + std::to_string(i) + " does not parse");
            const uint32_t scale = gerec::scale_of_size(width, height);
            // Only the first reason is kept; later odd sizes leave the message as it is.
            if (scale == 0 && rec.whole) {
                rec.whole = false;
                rec.not_whole = "the recording changes its internal resolution to " + std::to_string(width) + "x" +
                                std::to_string(height) + " at record " + std::to_string(i) +
                                ", which is no whole multiple of 480x272";
            }
            // Right after a FrameEnd: the change came between that frame's present and its capture.
            if (placement == gerec::ResolutionPlacement::before_capture && !rec.frames.empty() &&
                i == current.first_record && current.draws.empty())
                rec.frames.back().next_scale = scale;
        }
        // Other kinds simply stay inside the current span; a FrameEnd closes it.
        if (r.kind != static_cast<uint8_t>(RecordKind::FrameEnd)) continue;
        PayloadReader p(r.payload, r.length);
        current.number = p.u32();
        current.frame_buffer = p.u32();
        // The values dropped here and below still have to be read, or the fields after them would
        // be taken from the wrong bytes.
        p.u64();
        p.u64();
        current.recorded_draws = p.u32();
        current.recorded_records = p.u32();
        p.u8();
        current.presented_width = p.u32();
        current.presented_height = p.u32();
        current.picture_length = p.u32();
        const uint8_t* picture = p.bytes(current.picture_length);
        // One test after the last read covers the fields and the picture bytes together, before
        // the frame is stored.
        if (p.failed()) throw BadFile(path + ": the FrameEnd record " + std::to_string(i) + " does not parse");
        // A length of 0 becomes a null picture, which the judging takes as a frame without a
        // recorded image.
        current.picture = current.picture_length != 0 ? picture : nullptr;
        // The end is exclusive and leaves the FrameEnd out. With a first record of 5 and a
        // FrameEnd at 9, the frame applies records 5 to 8, counts 4, and the next one starts at
        // 10.
        current.end_record = i;
        rec.frames.push_back(std::move(current));
        // The span was moved from, so a new one is needed to begin with no draws and default
        // values.
        current = FrameSpan();
        current.first_record = i + 1;
    }
    // Records after the last FrameEnd belong to no frame and are not replayed; a file that has
    // nothing else is refused.
    if (rec.frames.empty()) throw BadFile(path + " holds no whole frame");
    if (rec.started_after != 0) {
        const FrameSpan& first = rec.frames.front();
        // Looks at the records before the first draw, or at the whole frame when it has no draws.
        // An Upload there counts as the recording bringing its starting pictures along.
        const uint64_t end = first.draws.empty() ? first.end_record : first.draws.front();
        bool uploads = false;
        for (uint64_t i = first.first_record; i < end; ++i)
            if (rec.records[i].kind == static_cast<uint8_t>(RecordKind::Upload)) uploads = true;
        // A reason found earlier, such as an odd resolution, is not overwritten.
        if (!uploads && rec.whole) {
            rec.whole = false;
            rec.not_whole = "the recording began after frame " + std::to_string(rec.started_after) +
                            " of its run without the pictures its targets held then";
        }
    }
}

int run(int argc, char** argv) {
    ReplayContext context;
    const int parsed = parse_options(argc, argv, context.options);
    if (parsed >= 0) return parsed;
    int code = 2;
    try {
        // Reading fills the context that the replay then works on, and both may throw BadFile,
        // since payloads are parsed again while they are applied.
        read_recording(context.options.recording, context.recording);
        code = replay_recording(context);
    } catch (const BadFile& bad) {
        // Standard output is flushed before the error is written, so that the frame lines already
        // printed appear ahead of it.
        std::cout << std::flush;
        std::cerr << "[replay] bad recording: " << bad.what() << "\n";
        code = 2;
    } catch (const std::exception& error) {
        std::cout << std::flush;
        std::cerr << "[replay] error: " << error.what() << "\n";
        code = 2;
    }
    std::cout << std::flush;
    return code;
}

}  // namespace skelda::replay
