/*
 * Reads and writes the text list of render pipeline and depth-stencil keys, one record per line.
 * Reading cuts the text into lines, and read_line splits each into words, checks the values
 * against a field table and fills a byte array by table position. read_pipeline_list then copies
 * those bytes into a key, so table order and copy order must change together. Lines that fail the
 * checks are counted and do not stop the read.
 */
#include "game/metal/metal_pipeline_list.h"

#include <map>

#include "game/metal/metal_backend.h"

namespace skelda::gpu::metal_backend {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// An unsigned decimal as strtoul reads one: leading blanks and a sign, digits up to the first
// other character, none giving 0; kept to 32 bits.
uint32_t decimal(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && (blank(text[at]) || text[at] == '\n')) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    uint64_t value = 0;
    bool overflow = false;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 + static_cast<uint64_t>(text[at] - '0');
        // Pinning the value just above 32 bits keeps later digits from overflowing 64 bits,
        // however long the number is.
        if (value > 0xFFFFFFFFull) overflow = true, value = 0xFFFFFFFFull + 1;
    }
    // Out of range reads as the largest value, which no field accepts.
    if (overflow) return 0xFFFFFFFFu;
    uint32_t result = static_cast<uint32_t>(value);
    // A minus sign wraps modulo 2^32, so -1 becomes 4294967295 and fails the limit check.
    return negative ? static_cast<uint32_t>(0u - result) : result;
}

// The limit is inclusive. It must stay at or below 255, because read_line narrows accepted values
// to a byte.
struct Field {
    const char* name;
    uint32_t most;
};

// The fields of each record with the largest value each accepts.
constexpr Field render_fields[] = {{"blend", 1},         {"source", 18},        {"destination", 18},
                                   {"operation", 4},     {"write_mask", 15},    {"alpha_destination", 18},
                                   {"dual_source", 1},   {"textured", 1},       {"alpha_test", 1},
                                   {"color_test", 1},    {"sixteen", 1}};
constexpr Field depth_fields[] = {{"compare", 7}, {"write", 1},      {"stencil", 1},
                                  {"function", 7}, {"fail", 7},      {"depth_fail", 7},
                                  {"pass", 7},     {"compare_mask", 255}, {"write_mask", 255}};

enum class Line { skipped, not_read, render, depth };

// Fills `out` in table order and names the record kind. The caller must provide room for the
// longest table, 11 bytes, and use them only when render or depth is returned, since a refused
// line may have written some already.
Line read_line(std::string_view line, uint8_t* out) {
    std::vector<std::string_view> words;
    for (size_t at = 0; at < line.size();) {
        while (at < line.size() && blank(line[at])) ++at;
        const size_t start = at;
        while (at < line.size() && !blank(line[at])) ++at;
        if (at > start) words.push_back(line.substr(start, at - start));
    }
    // Words are never empty, so reading the first character of words[0] is valid.
    if (words.empty() || words[0][0] == '#') return Line::skipped;
    std::map<std::string_view, uint32_t> values;
    for (size_t i = 1; i < words.size(); ++i) {
        const size_t equals = words[i].find('=');
        // This runs before the record name is looked at, so a line with a bare word after its
        // first is skipped, not counted as unread, whatever its name.
        if (equals == std::string_view::npos) return Line::skipped;
        // A repeated name keeps its last value. Text after the digits is ignored, so blend=1x
        // reads as 1, and blend= reads as 0.
        values[words[i].substr(0, equals)] = decimal(words[i].substr(equals + 1));
    }
    const Field* fields = nullptr;
    size_t count = 0;
    Line kind = Line::not_read;
    if (words[0] == "render") fields = render_fields, count = std::size(render_fields), kind = Line::render;
    else if (words[0] == "depth") fields = depth_fields, count = std::size(depth_fields), kind = Line::depth;
    else return Line::not_read;
    for (size_t i = 0; i < count; ++i) {
        const auto found = values.find(fields[i].name);
        // Fields may come in any order, but each one in the table must be present and in range:
        // source=18 passes and source=19 refuses the line. Names outside the table are ignored.
        if (found == values.end() || found->second > fields[i].most) return Line::not_read;
        out[i] = static_cast<uint8_t>(found->second);
    }
    return kind;
}

}  // namespace

PipelineList read_pipeline_list(std::string_view text) {
    PipelineList list;
    // Using <= lets the pass at text.size() happen, which sees an empty line after a final newline
    // and skips it. A last line without a newline is still read, and at then becomes size + 1 and
    // ends the loop.
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        uint8_t fields[11] = {};
        switch (read_line(text.substr(at, end - at), fields)) {
        case Line::render: {
            RenderKey k;
            k.blend = fields[0], k.source = fields[1], k.destination = fields[2], k.operation = fields[3];
            k.write_mask = fields[4], k.alpha_destination = fields[5], k.dual_source = fields[6];
            k.textured = fields[7], k.alpha_test = fields[8], k.color_test = fields[9], k.sixteen = fields[10];
            // Keys are appended in file order and duplicates are kept.
            list.render.push_back(k);
            break;
        }
        case Line::depth: {
            DepthStencilKey k;
            k.compare = fields[0], k.write = fields[1], k.stencil = fields[2], k.function = fields[3];
            k.fail = fields[4], k.depth_fail = fields[5], k.pass = fields[6], k.compare_mask = fields[7];
            k.write_mask = fields[8];
            list.depth.push_back(k);
            break;
        }
        case Line::not_read: list.not_read += 1; break;
        case Line::skipped: break;
        }
        at = end + 1;
    }
    return list;
}

std::string pipeline_list_text(const std::set<RenderKey>& render, const std::set<DepthStencilKey>& depth) {
    // These header lines start with #, so read_line skips them when the text is read back.
    std::string text =
        "# The Metal backend's render pipelines and depth-stencil states made at start (task 033,\n"
        "# docs/metal-backend.md \"Frame times\"): written by SKELDA_METAL_PIPELINES_OUT=FILE, every key a run's\n"
        "# draws used. A key not listed is still made on first use.\n";
    // The sets iterate in key order, so the same keys give the same order of lines, whatever order
    // they were inserted in.
    for (const auto& key : render) text += key_text(key) + "\n";
    for (const auto& key : depth) text += key_text(key) + "\n";
    return text;
}

}  // namespace skelda::gpu::metal_backend
