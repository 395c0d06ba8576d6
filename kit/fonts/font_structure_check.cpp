/*
 * Checks one face of a font file against what stb_truetype would read from it, and returns an
 * empty string when it passes or a short text naming the first problem found.
 * face_structure_problem locates the tables and checks their fixed parts, then runs check_cmap,
 * then hands the outlines to TrueTypeGlyphs if there is a glyf table and to CffGlyphs otherwise.
 * Bytes does no checking in its readers, so a has() test must come before the reads it covers.
 * Both outline classes bound point counts and coordinates, and ask the stop callback between
 * glyphs so that a long check can be abandoned.
 */
#include "kit/fonts/font_structure_check.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

namespace halvard::fonts {

namespace {

// stb_truetype draws at most this many outline points of one glyph here; more
// means a hostile font (its composites copy every point once per component).
constexpr uint64_t max_glyph_vertices = 1u << 16;
// Counted per composite glyph, over its direct components only; nested ones are bounded through
// the depth and the point total.
constexpr uint32_t max_components = 256;
constexpr int max_composite_depth = 16;
// Charstring operators run for one CFF glyph, subroutines included: enough for
// any real glyph, and a bound on subroutines that call each other ten deep.
constexpr uint32_t max_charstring_ops = 1u << 16;
// A glyph reaching further from the origin than this many ems would ask the
// rasteriser (and Dear ImGui's atlas) for a bitmap of absurd size.
constexpr int64_t max_extent_ems = 16;

// A bounded view of bytes; every read is checked by the caller with has().
struct Bytes {
    // Borrowed, never freed here: the caller's file bytes must outlive every view cut from them.
    const uint8_t* data = nullptr;
    uint64_t size = 0;

    // Comparing the offset first keeps the subtraction from wrapping, so huge values taken from
    // the file are handled too. With size 10, offset 8 and length 3, 3 <= 2 fails.
    bool has(uint64_t offset, uint64_t length) const { return offset <= size && length <= size - offset; }
    // Neither from() nor slice() compares its arguments with size; an offset past the end would
    // make the new size wrap to a huge number.
    Bytes from(uint64_t offset) const { return {data + offset, size - offset}; }
    Bytes slice(uint64_t offset, uint64_t length) const { return {data + offset, length}; }
    uint32_t u8(uint64_t o) const { return data[o]; }
    // Font files are big-endian, so the bytes are assembled by hand whatever the host's order.
    uint32_t u16(uint64_t o) const { return (uint32_t{data[o]} << 8) | data[o + 1]; }
    int32_t s16(uint64_t o) const { return static_cast<int16_t>(u16(o)); }
    uint32_t u32(uint64_t o) const { return (u16(o) << 16) | u16(o + 2); }
};

std::string text(const char* what, uint64_t number) { return what + std::to_string(number); }

// ---- cmap ----------------------------------------------------------------

// The subtable stb_truetype picks: the last Windows Unicode (BMP or full) or
// Unicode-platform record, exactly as its loader loops.
std::string check_cmap(Bytes cmap, uint32_t glyphs) {
    // The caller has already checked that this many 8-byte records fit, so the loop reads them
    // without a test of its own.
    const uint32_t records = cmap.u16(2);
    uint64_t chosen = 0;
    bool found = false;
    for (uint32_t i = 0; i < records; ++i) {
        const uint64_t record = 4 + 8 * uint64_t{i};
        const uint32_t platform = cmap.u16(record);
        const uint32_t encoding = cmap.u16(record + 2);
        if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10))) {
            // No break here: a later matching record replaces an earlier one, so only the last
            // match gets checked.
            chosen = cmap.u32(record + 4);
            found = true;
        }
    }
    if (!found) return "no Unicode cmap subtable";
    // Four bytes cover the format and the word after it, which is all that is read before the
    // branch for each format makes its own test.
    if (!cmap.has(chosen, 4)) return "the cmap subtable lies past the end of its table";
    const Bytes sub = cmap.from(chosen);
    auto bad_glyph = [glyphs](uint64_t glyph) { return glyph >= glyphs; };
    const uint32_t format = sub.u16(0);
    if (format == 0) {
        const uint32_t bytes = sub.u16(2);
        // The length includes the 6-byte header: 262 gives 256 codes. A length of 6 or less gives
        // none, where a plain subtraction would wrap.
        const uint64_t codes = bytes > 6 ? bytes - 6 : 0;
        if (!sub.has(6, codes)) return "the cmap format 0 array runs past its table";
        for (uint64_t c = 0; c < codes; ++c)
            if (bad_glyph(sub.u8(6 + c))) return "the cmap maps to a glyph the font lacks";
        return {};
    }
    if (format == 6) {
        if (!sub.has(0, 10)) return "the cmap format 6 header runs past its table";
        const uint32_t count = sub.u16(8);
        if (!sub.has(10, 2 * uint64_t{count})) return "the cmap format 6 array runs past its table";
        for (uint32_t i = 0; i < count; ++i)
            if (bad_glyph(sub.u16(10 + 2 * uint64_t{i}))) return "the cmap maps to a glyph the font lacks";
        return {};
    }
    if (format == 4) {
        if (!sub.has(0, 14)) return "the cmap format 4 header runs past its table";
        // The field holds twice the segment count, so 6 means 3 segments.
        const uint32_t segments = sub.u16(6) >> 1;
        if (segments == 0) return "the cmap format 4 subtable has no segments";
        // Four arrays of 2-byte entries follow the 14-byte header, with one padding word after the
        // first. For 3 segments that is 26 bytes, ending at byte 40.
        if (!sub.has(14, 8 * uint64_t{segments} + 2)) return "the cmap format 4 segments run past its table";
        // stb_truetype's binary search trusts searchRange, entrySelector and
        // rangeShift: the entries it reads and the segment it lands on must be real.
        int64_t range = sub.u16(8) >> 1;
        uint32_t selector = sub.u16(10);
        const int64_t shift = sub.u16(12) >> 1;
        // Follows the search as if every comparison moved it right, the furthest it can go. With 3
        // segments, a stored range of 4, selector 1 and shift 2, highest stays at 1 and position
        // ends at 1, so the search lands on segment 2, the last one.
        int64_t highest = shift;
        int64_t position = shift - 1;
        // Once range is down to 0, further steps no longer move position, so the loop can end
        // before a large selector is used up.
        for (; selector > 0 && range > 0; --selector) {
            range >>= 1;
            highest = std::max(highest, position + range);
            position += range;
        }
        // position + 1 is the segment the search finally lands on, which may lie beyond the
        // highest entry it compared.
        if (highest >= segments || position + 1 >= segments)
            return "the cmap format 4 search runs past its segments";
        // The starts begin at 16 rather than 14 because of the padding word after the ends. For 3
        // segments the four arrays sit at 14, 22, 28 and 34.
        const uint64_t ends = 14, starts = 16 + 2 * uint64_t{segments}, deltas = starts + 2 * uint64_t{segments},
                       offsets = deltas + 2 * uint64_t{segments};
        uint64_t codes = 0;
        for (uint32_t s = 0; s < segments; ++s) {
            const uint32_t end = sub.u16(ends + 2 * s);
            const uint32_t start = sub.u16(starts + 2 * s);
            const uint32_t delta = sub.u16(deltas + 2 * s);
            const uint32_t offset = sub.u16(offsets + 2 * s);
            // A reversed segment holds no codes, and skipping it keeps the count below from
            // wrapping.
            if (start > end) continue;
            const uint64_t count = end - start + 1;
            if (offset == 0) {
                // The delta is added modulo 65536: start 0x41 with delta 0xFFC3 gives glyph 4.
                // Glyph numbers then rise by one per code, so testing the last one covers the
                // segment; a run that would wrap past 0xFFFF is refused.
                const uint64_t first = (start + delta) & 0xFFFF;
                if (first + count - 1 > 0xFFFF || bad_glyph(first + count - 1))
                    return "the cmap maps to a glyph the font lacks";
                continue;
            }
            codes += count;
            // Bounds the work of the loop below, since each of many segments could otherwise claim
            // the full 65536 codes. Segments without an array cost nothing and are not counted.
            if (codes > 0x20000) return "the cmap format 4 segments overlap";
            // The stored offset counts in bytes from its own position. With 3 segments, segment 1
            // and offset 4, the array starts at 34 + 2 + 4 = 40, right after the header arrays.
            const uint64_t array = offsets + 2 * uint64_t{s} + offset;
            if (!sub.has(array, 2 * count)) return "a cmap format 4 glyph array runs past its table";
            for (uint64_t i = 0; i < count; ++i)
                if (bad_glyph(sub.u16(array + 2 * i))) return "the cmap maps to a glyph the font lacks";
        }
        return {};
    }
    if (format == 12 || format == 13) {
        if (!sub.has(0, 16)) return "the cmap group header runs past its table";
        const uint64_t groups = sub.u32(12);
        // The product is formed in 64 bits, so even the largest 32-bit group count cannot wrap and
        // slip through.
        if (!sub.has(16, 12 * groups)) return "the cmap groups run past their table";
        for (uint64_t g = 0; g < groups; ++g) {
            const uint64_t start = sub.u32(16 + 12 * g);
            // Codes beyond the last Unicode code point are left out. A group lying wholly above it
            // then has start > end and is skipped.
            const uint64_t end = std::min<uint64_t>(sub.u32(20 + 12 * g), 0x10FFFF);
            const uint64_t glyph = sub.u32(24 + 12 * g);
            if (start > end) continue;
            // In format 12 the glyph rises with the code, so the last one decides: codes 0x20 to
            // 0x7E from glyph 3 end at glyph 97. In format 13 the whole group shares one glyph.
            if (bad_glyph(format == 12 ? glyph + (end - start) : glyph))
                return "the cmap maps to a glyph the font lacks";
        }
        return {};
    }
    return text("cmap subtable format ", format) + " is not one stb_truetype reads";
}

// ---- glyf ----------------------------------------------------------------

// Where a composite puts one component: the matrix and the offset stb_truetype reads.
struct Placement {
    // The defaults are the identity, used when a component carries no matrix.
    double a = 1, b = 0, c = 0, d = 1;
    double dx = 0, dy = 0;
};

// A placed point must still fit the 16 bits stb_truetype keeps it in.
constexpr double max_coordinate = 32767;

// Works in two passes. The first looks at each glyph by itself, recording points, reach and the
// list of components; the second follows composites through that list and replaces their entries
// with totals. The second needs the first to be complete, because a component may have a higher
// glyph number than its parent.
class TrueTypeGlyphs {
public:
    // The stop callback is kept by reference, so it has to outlive this object.
    TrueTypeGlyphs(Bytes glyf, Bytes loca, bool long_offsets, uint32_t glyphs, int64_t extent, const CheckStop& stop)
        : glyf_(glyf), loca_(loca), long_(long_offsets), glyphs_(glyphs), extent_(extent), stop_(stop) {}

    std::string check() {
        const uint64_t entry = long_ ? 4 : 2;
        // One entry more than there are glyphs, because a glyph's end is the next glyph's start.
        if (!loca_.has(0, entry * (uint64_t{glyphs_} + 1))) return "loca is shorter than its glyph count";
        locations_.resize(uint64_t{glyphs_} + 1);
        uint64_t previous = 0;
        for (uint32_t g = 0; g <= glyphs_; ++g) {
            // Short entries store half the byte offset, so 50 means byte 100.
            const uint64_t at = long_ ? loca_.u32(4 * uint64_t{g}) : 2 * uint64_t{loca_.u16(2 * uint64_t{g})};
            // Offsets that never fall and never pass the end of glyf are what let check_glyph
            // slice between neighbours without another test.
            if (at < previous) return text("loca goes backwards at glyph ", g);
            if (at > glyf_.size) return text("loca points past glyf at glyph ", g);
            locations_[g] = static_cast<uint32_t>(at);
            previous = at;
        }
        vertices_.assign(glyphs_, 0);
        reach_.assign(glyphs_, 0);
        first_child_.assign(uint64_t{glyphs_} + 1, 0);
        for (uint32_t g = 0; g < glyphs_; ++g) {
            // An empty callback is skipped. When it asks to stop, check_stopped is returned in
            // place of a problem text.
            if (stop_ && stop_()) return check_stopped;
            // Components are appended to one shared list, so glyph g owns the entries from
            // first_child_[g] up to first_child_[g + 1]. An equal pair means it has none.
            first_child_[g] = static_cast<uint32_t>(children_.size());
            if (std::string problem = check_glyph(g); !problem.empty()) return problem;
        }
        // Closes the range of the last glyph, which would otherwise have no end.
        first_child_[glyphs_] = static_cast<uint32_t>(children_.size());
        state_.assign(glyphs_, 0);
        height_.assign(glyphs_, 0);
        for (uint32_t g = 0; g < glyphs_; ++g) {
            // Simple and empty glyphs already have their final counts from the first pass.
            if (first_child_[g] == first_child_[g + 1]) continue;  // no composite: nothing to follow
            if (stop_ && stop_()) return check_stopped;
            if (std::string problem = visit(g, 0); !problem.empty()) return problem;
        }
        return {};
    }

private:
    uint64_t location(uint32_t g) const { return locations_[g]; }

    std::string check_glyph(uint32_t g) {
        const uint64_t begin = location(g), end = location(g + 1);
        // A glyph of zero length, such as a space, has no header at all; its point count and reach
        // stay 0.
        if (begin == end) return {};
        const Bytes glyph = glyf_.slice(begin, end - begin);
        if (!glyph.has(0, 10)) return text("glyph header past its data at glyph ", g);
        // The box sizes the bitmap even of a glyph without contours.
        const int32_t x0 = glyph.s16(2), y0 = glyph.s16(4), x1 = glyph.s16(6), y1 = glyph.s16(8);
        // The coordinates are widened to 32 bits, so negating -32768 is fine. The box must be
        // ordered and stay within extent_ on every side.
        if (x0 > x1 || y0 > y1 || std::max({-x0, -y0, x1, y1}) > extent_) return text("bad box of glyph ", g);
        const int32_t contours = glyph.s16(0);
        if (contours == 0) return {};
        return contours > 0 ? check_simple(g, glyph, static_cast<uint32_t>(contours)) : check_composite(g, glyph);
    }

    std::string check_simple(uint32_t g, Bytes glyph, uint32_t contours) {
        const uint64_t ends = 10;
        // The 2 extra bytes are the instruction length, which comes straight after the contour
        // ends.
        if (!glyph.has(ends, 2 * uint64_t{contours} + 2)) return text("contour ends past the data of glyph ", g);
        const uint64_t instructions = glyph.u16(ends + 2 * uint64_t{contours});
        uint64_t pos = ends + 2 * uint64_t{contours} + 2 + instructions;
        if (pos > glyph.size) return text("instructions past the data of glyph ", g);
        // Each entry is the index of a contour's last point, so the final one gives the count:
        // ends 3 and 7 mean 8 points. There is at least one contour here, so the entry exists.
        const uint32_t points = 1 + glyph.u16(ends + 2 * uint64_t{contours} - 2);
        // Leaves room for two vertices per contour beyond its points, since starting and closing a
        // contour can add some.
        const uint64_t vertices = uint64_t{points} + 2 * uint64_t{contours};
        if (vertices > max_glyph_vertices) return text("too many points in glyph ", g);
        vertices_[g] = vertices;
        flags_.resize(points);
        uint32_t flag = 0, repeat = 0;
        uint64_t coordinates = 0;
        for (uint32_t i = 0; i < points; ++i) {
            if (repeat == 0) {
                if (pos >= glyph.size) return text("flags past the data of glyph ", g);
                flag = glyph.u8(pos++);
                // Bit 8 says that the next byte tells how many more points share this flag. A
                // repeat running past the last point is simply cut off by the loop.
                if ((flag & 8) != 0) {
                    if (pos >= glyph.size) return text("flags past the data of glyph ", g);
                    repeat = glyph.u8(pos++);
                }
            } else {
                --repeat;
            }
            flags_[i] = static_cast<uint8_t>(flag);
            // Adds up the coordinate bytes that follow the flags: 1 for a short value, 0 for an
            // unchanged one, else 2. Flag 0x01 takes 2 for x and 2 for y; flag 0x37 takes 1 and 1.
            coordinates += (flag & 2) != 0 ? 1 : (flag & 16) != 0 ? 0 : 2;
            coordinates += (flag & 4) != 0 ? 1 : (flag & 32) != 0 ? 0 : 2;
        }
        if (!glyph.has(pos, coordinates)) return text("coordinates past the data of glyph ", g);
        // reach() reads without tests of its own, relying on the coordinate check just above and
        // on flags_ being filled for this glyph. Its last two arguments are the flag bits for the
        // axis.
        reach_[g] = std::max(reach(glyph, pos, points, 2, 16), reach(glyph, pos + x_bytes(points), points, 4, 32));
        // stb_truetype looks one point ahead when a contour starts off the curve.
        uint32_t next_move = 0, contour = 0;
        for (uint32_t i = 0; i < points; ++i) {
            // Only the first point of each contour matters. The last contour end is points - 1, so
            // after it next_move equals points, the loop finds no more starts, and contour stays
            // inside the array.
            if (i != next_move) continue;
            if ((flags_[i] & 1) == 0) {
                if (i + 1 >= points) return text("last contour of glyph ", g) + " starts off the curve";
                if ((flags_[i + 1] & 1) != 0) ++i;
            }
            next_move = 1 + glyph.u16(ends + 2 * uint64_t{contour});
            ++contour;
        }
        return {};
    }

    // The bytes of the x coordinates, which the y coordinates follow.
    uint64_t x_bytes(uint32_t points) const {
        uint64_t bytes = 0;
        for (uint32_t i = 0; i < points; ++i) bytes += (flags_[i] & 2) != 0 ? 1 : (flags_[i] & 16) != 0 ? 0 : 2;
        return bytes;
    }

    // The largest distance from the origin of one axis's points, summed as stb_truetype sums
    // them (kept in 16 bits); the midpoints it adds lie between them.
    double reach(Bytes glyph, uint64_t pos, uint32_t points, uint32_t short_flag, uint32_t same_flag) const {
        // The point limit keeps a glyph to at most 65534 points, and each step is at most 32768,
        // so this sum fits 32 bits. It is cut to 16 bits only when measured.
        int32_t at = 0;
        double most = 0;
        for (uint32_t i = 0; i < points; ++i) {
            const uint32_t flag = flags_[i];
            if ((flag & short_flag) != 0) {
                const int32_t delta = static_cast<int32_t>(glyph.u8(pos++));
                // The same bit has two meanings: for a short value it is the sign, so a byte 5
                // without it moves by -5; for a long one it means no change and no bytes stored.
                at += (flag & same_flag) != 0 ? delta : -delta;
            } else if ((flag & same_flag) == 0) {
                at += glyph.s16(pos);
                pos += 2;
            }
            most = std::max(most, std::fabs(static_cast<double>(static_cast<int16_t>(at))));
        }
        return most;
    }

    // Reads component records until one lacks the "more components" bit, 32. Only the direct
    // components are noted here; visit() follows them later.
    std::string check_composite(uint32_t g, Bytes glyph) {
        uint64_t pos = 10;
        uint32_t flags = 0;
        uint32_t components = 0;
        do {
            if (!glyph.has(pos, 4)) return text("component past the data of glyph ", g);
            flags = glyph.u16(pos);
            const uint32_t child = glyph.u16(pos + 2);
            pos += 4;
            // Without XY values stb_truetype stops on an assertion and misreads the rest.
            if ((flags & 2) == 0) return text("composite glyph matches points: glyph ", g);
            const uint64_t offsets = pos;
            // Bit 1 selects two 16-bit offsets instead of two single bytes. Bits 8, 64 and 128 add
            // a matrix of one, two or four values, the first of them that is set deciding.
            pos += (flags & 1) != 0 ? 4 : 2;
            const uint64_t matrix = pos;
            if ((flags & 8) != 0)
                pos += 2;
            else if ((flags & 64) != 0)
                pos += 4;
            else if ((flags & 128) != 0)
                pos += 8;
            // Tests the end of the whole record before its offsets and matrix are read below.
            if (pos > glyph.size) return text("component past the data of glyph ", g);
            if (child >= glyphs_) return text("component names a missing glyph in glyph ", g);
            if (++components > max_components) return text("too many components in glyph ", g);
            // children_ and placements_ grow together, one entry each per component, so the same
            // index works for both.
            children_.push_back(child);
            Placement p;
            p.dx = (flags & 1) != 0 ? glyph.s16(offsets) : static_cast<int8_t>(glyph.u8(offsets));
            p.dy = (flags & 1) != 0 ? glyph.s16(offsets + 2) : static_cast<int8_t>(glyph.u8(offsets + 1));
            // The matrix values have 14 fraction bits: 0x4000 is 1.0 and 0x2000 is 0.5.
            auto scale = [&](uint64_t at) { return glyph.s16(at) / 16384.0; };
            if ((flags & 8) != 0) {
                p.a = p.d = scale(matrix);
            } else if ((flags & 64) != 0) {
                p.a = scale(matrix);
                p.d = scale(matrix + 2);
            } else if ((flags & 128) != 0) {
                p.a = scale(matrix);
                p.b = scale(matrix + 2);
                p.c = scale(matrix + 4);
                p.d = scale(matrix + 6);
            }
            placements_.push_back(p);
        } while ((flags & 32) != 0);
        return {};
    }

    // How far a component's points may reach once placed, as stb_truetype places them: the
    // matrix, then the offset, then once more the length of the matrix's column.
    static double placed_reach(const Placement& p, double child) {
        const double m = std::sqrt(p.a * p.a + p.b * p.b), n = std::sqrt(p.c * p.c + p.d * p.d);
        const double x = m * (std::fabs(p.a) * child + std::fabs(p.c) * child + std::fabs(p.dx));
        const double y = n * (std::fabs(p.b) * child + std::fabs(p.d) * child + std::fabs(p.dy));
        return std::max(x, y);
    }

    // Depth and point count of composites, which stb_truetype follows recursively.
    std::string visit(uint32_t g, int depth) {
        if (state_[g] == 2) {
            // A finished glyph can still be too deep where it is now used: at depth 10 with a
            // height of 7, the chain reaches 17.
            if (depth + height_[g] > max_composite_depth) return text("composites nest too deep at glyph ", g);
            return {};
        }
        // State 1 means that the glyph is on the path now being followed, so meeting it again is a
        // cycle.
        if (state_[g] == 1) return text("composite glyph contains itself: glyph ", g);
        if (depth > max_composite_depth) return text("composites nest too deep at glyph ", g);
        state_[g] = 1;
        // A glyph without components starts from its own figures; a composite starts from 0 and
        // gathers its children's.
        uint64_t total = first_child_[g] == first_child_[g + 1] ? vertices_[g] : 0;
        int height = 0;
        double farthest = first_child_[g] == first_child_[g + 1] ? reach_[g] : 0;
        for (uint32_t c = first_child_[g]; c < first_child_[g + 1]; ++c) {
            const uint32_t child = children_[c];
            // The child must be finished first, because its height, point total and reach are read
            // right after.
            if (std::string problem = visit(child, depth + 1); !problem.empty()) return problem;
            height = std::max(height, height_[child] + 1);
            // Counted at each use, as the points are copied each time: a 100-point child placed
            // three times adds 300.
            total += vertices_[child];
            if (total > max_glyph_vertices) return text("too many points in glyph ", g);
            // stb_truetype keeps the placed points in 16 bits: one beyond them is undefined.
            farthest = std::max(farthest, placed_reach(placements_[c], reach_[child]));
            if (farthest >= max_coordinate) return text("a component reaches beyond 16-bit coordinates in glyph ", g);
        }
        vertices_[g] = total;
        reach_[g] = farthest;
        height_[g] = height;
        state_[g] = 2;
        return {};
    }

    Bytes glyf_, loca_;
    bool long_;
    uint32_t glyphs_;
    int64_t extent_;
    // The reference given to the constructor; both passes ask it.
    const CheckStop& stop_;
    std::vector<uint32_t> locations_;
    // After the first pass the glyph's own vertex bound, 0 for a composite; after visit() the
    // total with its components. reach_ changes in the same way.
    std::vector<uint64_t> vertices_;
    std::vector<double> reach_;
    std::vector<uint32_t> first_child_;
    std::vector<uint16_t> children_;
    std::vector<Placement> placements_;
    // 0 for not visited, 1 for on the current path, 2 for finished.
    std::vector<uint8_t> state_;
    // Levels of components below the glyph, 0 when it has none; valid only once state_ is 2.
    std::vector<int> height_;
    // Scratch space holding the expanded flags of the simple glyph being checked, overwritten by
    // the next one.
    std::vector<uint8_t> flags_;
};

// ---- CFF -----------------------------------------------------------------

// An INDEX whose offsets are all checked: every element lies inside the table.
struct Index {
    Bytes bytes;  // the whole INDEX
    uint32_t count = 0;
    // From 1 to 4 bytes, or 0 in an empty INDEX, for which element() must not be called.
    uint32_t offset_size = 0;

    uint64_t offset(uint32_t i) const {
        uint64_t v = 0;
        // The offset array starts at byte 3, after the 2-byte count and the size byte.
        for (uint32_t k = 0; k < offset_size; ++k) v = (v << 8) | bytes.u8(3 + uint64_t{i} * offset_size + k);
        return v;
    }
    Bytes element(uint32_t i) const {
        // Offsets count from the byte before the data, so the first is 1. With count 2 and size 1
        // the offsets fill bytes 3 to 5, base is 5, and offset 1 lands on byte 6.
        const uint64_t base = 2 + (uint64_t{count} + 1) * offset_size;
        return bytes.slice(base + offset(i), offset(i + 1) - offset(i));
    }
};

// The INDEX at `at` of the CFF table, or false when any of it lies outside.
bool read_index(Bytes cff, uint64_t at, Index& index) {
    if (!cff.has(at, 2)) return false;
    const uint32_t count = cff.u16(at);
    if (count == 0) {
        // An empty INDEX is only its 2-byte count, with no size byte, and the length of 2 lets the
        // caller step over it.
        index = {cff.slice(at, 2), 0, 0};
        return true;
    }
    if (!cff.has(at, 3)) return false;
    const uint32_t size = cff.u8(at + 2);
    if (size < 1 || size > 4) return false;
    const uint64_t table = (uint64_t{count} + 1) * size;
    if (!cff.has(at + 3, table)) return false;
    // Covers only the offset array, because the length of the data is unknown until the last
    // offset has been read.
    Index probe{cff.slice(at, 3 + table), count, size};
    // Starting from 1 refuses an offset of 0, and the rising order keeps the length in element()
    // from wrapping.
    uint64_t previous = 1;
    for (uint32_t i = 0; i <= count; ++i) {
        const uint64_t v = probe.offset(i);
        if (v < previous) return false;
        previous = v;
    }
    if (!cff.has(at + 2 + table, previous)) return false;
    // The view spans the INDEX exactly, and CffGlyphs::check() uses its size to find the next one.
    // Count 2, size 1 and offsets 1, 4, 6 give 2 + 3 + 6 = 11 bytes.
    index = {cff.slice(at, 2 + table + previous), count, size};
    return true;
}

// The operands stb_truetype's DICT reader takes for `key`: false when it would
// assert on them (a real number, or the reserved bytes 31 and 255).
struct DictEntry {
    // Tells a missing key from one whose value is 0.
    bool present = false;
    uint32_t values[2] = {0, 0};
};

// Operands come before their operator, so each round skips the operands, reads the operator, and
// goes back to decode only if it matches `key`. The first match wins. `wanted` must not exceed the
// two places in DictEntry.
bool read_dict(Bytes dict, int key, int wanted, DictEntry& out) {
    out = {};
    uint64_t pos = 0;
    // Reads past the end give 0, which is no operand byte, so a truncated DICT ends the skipping
    // loop.
    auto byte = [&](uint64_t at) { return at < dict.size ? dict.u8(at) : 0u; };
    while (pos < dict.size) {
        const uint64_t start = pos;
        bool real = false;
        while (byte(pos) >= 28) {
            const uint32_t b0 = byte(pos);
            if (b0 == 31 || b0 == 255) return false;
            if (b0 == 30) {
                real = true;
                ++pos;
                // A real number is packed in half-bytes and ends at the first one equal to 0xF.
                while (pos < dict.size) {
                    const uint32_t v = dict.u8(pos++);
                    if ((v & 0xF) == 0xF || (v >> 4) == 0xF) break;
                }
            } else {
                pos += b0 == 28 ? 3 : b0 == 29 ? 5 : b0 >= 247 ? 2 : 1;
            }
        }
        // A truncated last operand can push pos beyond the end of the DICT.
        const uint64_t end = std::min(pos, dict.size);
        int op = static_cast<int>(byte(pos++));
        // Byte 12 introduces a two-byte operator, which is given as 0x100 plus its second byte.
        if (op == 12) op = static_cast<int>(byte(pos++)) | 0x100;
        if (op != key) continue;
        out.present = true;
        uint64_t at = start;
        for (int i = 0; i < wanted && at < end; ++i) {
            const uint32_t b0 = byte(at);
            if (real && b0 == 30) return false;
            if (b0 >= 32 && b0 <= 246) {
                // Negative results are held as wrapped unsigned values: byte 139 gives 0, byte 138
                // gives 0xFFFFFFFF.
                out.values[i] = b0 - 139;
                at += 1;
            } else if (b0 >= 247 && b0 <= 250) {
                // Two-byte operands continue where the one-byte range ends: 247 then 0 gives 108,
                // and 250 then 255 gives 1131. The next branch mirrors them as negatives.
                out.values[i] = (b0 - 247) * 256 + byte(at + 1) + 108;
                at += 2;
            } else if (b0 >= 251 && b0 <= 254) {
                out.values[i] = static_cast<uint32_t>(-static_cast<int32_t>((b0 - 251) * 256 + byte(at + 1) + 108));
                at += 2;
            } else if (b0 == 28) {
                out.values[i] = (byte(at + 1) << 8) | byte(at + 2);
                at += 3;
            } else if (b0 == 29) {
                out.values[i] = (byte(at + 1) << 24) | (byte(at + 2) << 16) | (byte(at + 3) << 8) | byte(at + 4);
                at += 5;
            } else {
                return false;
            }
        }
        return true;
    }
    // A missing key is no failure: `present` stays false and the values stay 0, which callers take
    // as absent.
    return true;
}

// The local subroutines a font DICT names through its Private DICT.
bool read_subrs(Bytes cff, Bytes font_dict, Index& subrs) {
    subrs = {};
    DictEntry priv;
    if (!read_dict(font_dict, 18, 2, priv)) return false;
    // Key 18 holds two operands, the size first and then the offset from the start of the CFF
    // table.
    const uint64_t size = priv.values[0], at = priv.values[1];
    if (size == 0 || at == 0) return true;
    if (!cff.has(at, size)) return false;
    DictEntry offset;
    if (!read_dict(cff.slice(at, size), 19, 1, offset)) return false;
    if (offset.values[0] == 0) return true;
    // This offset counts from the Private DICT, not from the table: a DICT at 1000 with offset 50
    // gives 1050. The sum is cut to 32 bits, so a wrapped negative offset steps backwards.
    return read_index(cff, uint64_t{static_cast<uint32_t>(at + offset.values[0])}, subrs);
}

// Reads the CFF layout first, so that the subroutine and charstring INDEXes are checked and in
// place, then interprets each glyph's charstring with run(), which depends on all of them.
class CffGlyphs {
public:
    CffGlyphs(Bytes cff, uint32_t glyphs, int64_t extent, const CheckStop& stop)
        : cff_(cff), glyphs_(glyphs), extent_(extent), stop_(stop) {}

    std::string check() {
        if (!cff_.has(0, 4)) return "CFF header past its table";
        Index names, top, strings;
        // The third header byte is the header's length, where the name INDEX begins. The next
        // three INDEXes follow one another with no offsets of their own, so each must be read to
        // find the one after it.
        uint64_t pos = cff_.u8(2);
        if (!read_index(cff_, pos, names)) return "CFF name INDEX past its table";
        pos += names.bytes.size;
        if (!read_index(cff_, pos, top) || top.count == 0) return "CFF top DICT INDEX broken";
        pos += top.bytes.size;
        if (!read_index(cff_, pos, strings)) return "CFF string INDEX past its table";
        pos += strings.bytes.size;
        if (!read_index(cff_, pos, global_)) return "CFF global subroutine INDEX past its table";
        const Bytes top_dict = top.element(0);
        DictEntry charstrings, type, fd_array, fd_select;
        if (!read_dict(top_dict, 17, 1, charstrings) || !read_dict(top_dict, 0x106, 1, type) ||
            !read_dict(top_dict, 0x124, 1, fd_array) || !read_dict(top_dict, 0x125, 1, fd_select))
            return "CFF top DICT has operands stb_truetype cannot read";
        if (!read_subrs(cff_, top_dict, local_)) return "CFF private DICT or subroutines past the table";
        // A missing type passes, since 2 is the default.
        if (type.present && type.values[0] != 2) return "CFF charstrings are not Type 2";
        if (charstrings.values[0] == 0 || !read_index(cff_, charstrings.values[0], charstrings_))
            return "CFF charstrings INDEX past its table";
        if (charstrings_.count < glyphs_) return "CFF has fewer charstrings than glyphs";
        // A non-zero FDArray marks a font whose glyphs choose among several font DICTs, each with
        // its own local subroutines.
        if (fd_array.values[0] != 0) {
            cid_ = true;
            fd_select_ = fd_select.values[0];
            Index fonts;
            // Also makes sure that font_dict_of() can read the format byte.
            if (fd_select_ == 0 || fd_select_ >= cff_.size) return "CFF FDSelect past its table";
            if (!read_index(cff_, fd_array.values[0], fonts) || fonts.count == 0) return "CFF FDArray broken";
            fd_subrs_.resize(fonts.count);
            for (uint32_t i = 0; i < fonts.count; ++i)
                if (!read_subrs(cff_, fonts.element(i), fd_subrs_[i]))
                    return "CFF font DICT's subroutines past the table";
        }
        for (uint32_t g = 0; g < glyphs_; ++g) {
            if (stop_ && stop_()) return check_stopped;
            if (!run(g)) return text("CFF charstring unsafe to run: glyph ", g);
        }
        return {};
    }

private:
    // stb_truetype's FDSelect lookup for the glyph, read within the table.
    bool font_dict_of(uint32_t glyph, uint32_t& fd) const {
        const Bytes select = cff_.from(fd_select_);
        int64_t found = -1;
        const uint32_t format = select.u8(0);
        if (format == 0) {
            if (!select.has(1 + uint64_t{glyph}, 1)) return false;
            found = select.u8(1 + uint64_t{glyph});
        } else if (format == 3) {
            if (!select.has(0, 5)) return false;
            const uint32_t ranges = select.u16(1);
            uint32_t start = select.u16(3);
            // Each range takes 3 bytes, its first glyph and its DICT, and ends where the next
            // begins. With firsts 0 and 100 and a closing 200, glyph 150 fails the first range and
            // is found in the second.
            for (uint32_t i = 0; i < ranges; ++i) {
                const uint64_t at = 5 + 3 * uint64_t{i};
                if (!select.has(at, 3)) return false;
                const uint32_t end = select.u16(at + 1);
                if (glyph >= start && glyph < end) {
                    found = select.u8(at);
                    break;
                }
                start = end;
            }
        }
        // An unmapped glyph sends stb_truetype to font DICT -1.
        if (found < 0 || found >= static_cast<int64_t>(fd_subrs_.size())) return false;
        fd = static_cast<uint32_t>(found);
        return true;
    }

    static bool subroutine(const Index& index, int32_t n, Bytes& out) {
        const int32_t count = static_cast<int32_t>(index.count);
        // Subroutine numbers are stored with a bias that depends on the count, so that small
        // operands reach more of them: with up to 1239 subroutines, operand -107 means number 0.
        const int32_t bias = count >= 33900 ? 32768 : count >= 1240 ? 1131 : 107;
        n += bias;
        if (n < 0 || n >= count) return false;
        out = index.element(static_cast<uint32_t>(n));
        // An empty subroutine counts as not found, and the caller then ends the glyph.
        return out.size != 0;
    }

    // Also false for NaN, since that comparison fails.
    bool fits(float v) const { return std::fabs(v) <= static_cast<float>(extent_); }

    // Runs the charstring as stb_truetype does, checking every coordinate it
    // turns into an integer and bounding the work; false only for what would
    // harm: an overflowing coordinate, too many operators or points, a lookup
    // past the font's tables. What stb_truetype stops on as an error is fine.
    bool run(uint32_t glyph) {
        struct Frame {
            Bytes bytes;
            uint64_t cursor;
        };
        Frame stack[10];
        int depth = 0, sp = 0, maskbits = 0;
        bool in_header = true, has_subrs = false;
        float s[48];
        float x = 0, y = 0, first_x = 0, first_y = 0;
        uint64_t vertices = 0;
        uint32_t ops = 0;
        // Fonts with several font DICTs replace this at their first local call.
        const Index* subrs = &local_;
        Bytes b = charstrings_.element(glyph);
        uint64_t cursor = 0;
        auto get8 = [&]() -> uint32_t { return cursor < b.size ? b.u8(cursor++) : 0u; };
        auto vertex = [&](std::initializer_list<float> values) {
            ++vertices;
            for (float v : values)
                if (!fits(v)) return false;
            return vertices <= max_glyph_vertices;
        };
        // Adds a line back to the contour's start only if the pen is elsewhere. Before the first
        // move both are at the origin, so nothing is added.
        auto close = [&]() { return first_x == x && first_y == y ? true : vertex({first_x, first_y}); };
        auto move = [&](float dx, float dy) {
            if (!close()) return false;
            first_x = x = x + dx;
            first_y = y = y + dy;
            return vertex({x, y});
        };
        auto line = [&](float dx, float dy) {
            x += dx;
            y += dy;
            return vertex({x, y});
        };
        auto curve = [&](float dx1, float dy1, float dx2, float dy2, float dx3, float dy3) {
            // Each pair of deltas starts from the previous point, not from the curve's start. The
            // control points are checked along with the end point.
            const float cx1 = x + dx1, cy1 = y + dy1, cx2 = cx1 + dx2, cy2 = cy1 + dy2;
            x = cx2 + dx3;
            y = cy2 + dy3;
            return vertex({x, y, cx1, cy1, cx2, cy2});
        };
        while (cursor < b.size) {
            if (++ops > max_charstring_ops) return false;
            int i = 0;
            // Most operators use up the stack. Pushing a number, calling and returning must keep
            // it, as subroutines get their operands there.
            bool clear = true;
            const uint32_t b0 = get8();
            switch (b0) {
            case 0x13:
            case 0x14:
                // Operands still waiting at the first mask are stem hints given without an
                // operator, two numbers each, and they count towards the mask's length.
                if (in_header) maskbits += sp / 2;
                in_header = false;
                // The mask has one bit per hint, rounded up to bytes: 8 hints take 1 byte, 9 take
                // 2. A wrong count here would make mask bytes run as operators.
                cursor = std::min<uint64_t>(cursor + static_cast<uint64_t>((maskbits + 7) / 8), b.size);
                break;
            case 0x01:
            case 0x03:
            case 0x12:
            case 0x17:
                maskbits += sp / 2;
                break;
            case 0x15:
                in_header = false;
                if (sp < 2) return true;
                // Takes the operands from the top of the stack, because the first move may have a
                // glyph width below them.
                if (!move(s[sp - 2], s[sp - 1])) return false;
                break;
            case 0x04:
                in_header = false;
                if (sp < 1) return true;
                if (!move(0, s[sp - 1])) return false;
                break;
            case 0x16:
                in_header = false;
                if (sp < 1) return true;
                if (!move(s[sp - 1], 0)) return false;
                break;
            case 0x05:
                if (sp < 2) return true;
                for (; i + 1 < sp; i += 2)
                    if (!line(s[i], s[i + 1])) return false;
                break;
            case 0x06:
            case 0x07: {
                if (sp < 1) return true;
                bool horizontal = b0 == 0x06;
                for (; i < sp; ++i, horizontal = !horizontal)
                    if (!(horizontal ? line(s[i], 0) : line(0, s[i]))) return false;
                break;
            }
            case 0x1E:
            case 0x1F: {
                if (sp < 4) return true;
                bool vertical_first = b0 == 0x1E;
                for (; i + 3 < sp; i += 4, vertical_first = !vertical_first) {
                    // Only the final curve may have a fifth operand. With 9 operands, the curve at
                    // 0 sees 9 left and gets 0; the one at 4 sees 5 left and takes s[8].
                    const float last = sp - i == 5 ? s[i + 4] : 0.0f;
                    const bool ok = vertical_first ? curve(0, s[i], s[i + 1], s[i + 2], s[i + 3], last)
                                                   : curve(s[i], 0, s[i + 1], s[i + 2], last, s[i + 3]);
                    if (!ok) return false;
                }
                break;
            }
            case 0x08:
                if (sp < 6) return true;
                for (; i + 5 < sp; i += 6)
                    if (!curve(s[i], s[i + 1], s[i + 2], s[i + 3], s[i + 4], s[i + 5])) return false;
                break;
            case 0x18:
                if (sp < 8) return true;
                // Keeps two operands back for the closing line: with 8, one curve uses 0 to 5 and
                // the line uses 6 and 7.
                for (; i + 5 < sp - 2; i += 6)
                    if (!curve(s[i], s[i + 1], s[i + 2], s[i + 3], s[i + 4], s[i + 5])) return false;
                if (i + 1 >= sp) return true;
                if (!line(s[i], s[i + 1])) return false;
                break;
            case 0x19:
                if (sp < 8) return true;
                // The reverse of the case above, lines first with six operands kept for the curve:
                // 8 give one line and one curve.
                for (; i + 1 < sp - 6; i += 2)
                    if (!line(s[i], s[i + 1])) return false;
                if (i + 5 >= sp) return true;
                if (!curve(s[i], s[i + 1], s[i + 2], s[i + 3], s[i + 4], s[i + 5])) return false;
                break;
            case 0x1A:
            case 0x1B: {
                if (sp < 4) return true;
                float f = 0;
                // An odd count puts a sideways step in front, which applies to the first curve
                // only; f is cleared after it.
                if ((sp & 1) != 0) f = s[i++];
                for (; i + 3 < sp; i += 4) {
                    const bool ok = b0 == 0x1B ? curve(s[i], f, s[i + 1], s[i + 2], s[i + 3], 0)
                                               : curve(f, s[i], s[i + 1], s[i + 2], 0, s[i + 3]);
                    if (!ok) return false;
                    f = 0;
                }
                break;
            }
            case 0x0A:
            case 0x1D: {
                // The lookup is done once per glyph and only when a local call occurs, so a glyph
                // that makes none passes even if it has no font DICT.
                if (b0 == 0x0A && !has_subrs) {
                    if (cid_) {
                        uint32_t fd = 0;
                        if (!font_dict_of(glyph, fd)) return false;
                        subrs = &fd_subrs_[fd];
                    }
                    has_subrs = true;
                }
                if (sp < 1) return true;
                const float value = s[--sp];
                // Converting a float outside the int32_t range is undefined, so this comes before
                // the cast below; the negated form refuses NaN as well.
                if (!(std::fabs(value) < 2147483520.0f)) return false;
                if (depth >= 10) return true;
                // The return position must be saved before subroutine() replaces b.
                stack[depth++] = {b, cursor};
                if (!subroutine(b0 == 0x0A ? *subrs : global_, static_cast<int32_t>(value), b)) return true;
                cursor = 0;
                clear = false;
                break;
            }
            case 0x0B:
                if (depth <= 0) return true;
                --depth;
                b = stack[depth].bytes;
                cursor = stack[depth].cursor;
                clear = false;
                break;
            case 0x0E:
                return close();
            case 0x0C: {
                const uint32_t b1 = get8();
                if (b1 == 0x22) {
                    if (sp < 7) return true;
                    // The second curve undoes s[2], so the pair ends at the height where it began.
                    if (!curve(s[0], 0, s[1], s[2], s[3], 0) || !curve(s[4], 0, s[5], -s[2], s[6], 0)) return false;
                } else if (b1 == 0x23) {
                    if (sp < 13) return true;
                    if (!curve(s[0], s[1], s[2], s[3], s[4], s[5]) || !curve(s[6], s[7], s[8], s[9], s[10], s[11]))
                        return false;
                } else if (b1 == 0x24) {
                    if (sp < 9) return true;
                    if (!curve(s[0], s[1], s[2], s[3], s[4], 0) ||
                        !curve(s[5], 0, s[6], s[7], s[8], -(s[1] + s[3] + s[7])))
                        return false;
                } else if (b1 == 0x25) {
                    if (sp < 11) return true;
                    const float dx = s[0] + s[2] + s[4] + s[6] + s[8];
                    const float dy = s[1] + s[3] + s[5] + s[7] + s[9];
                    // The last operand applies to the axis with the larger movement, and the other
                    // axis returns to its start: sums of 60 and 10 give dx6 = s[10] and dy6 = -10.
                    float dx6 = s[10], dy6 = s[10];
                    if (std::fabs(dx) > std::fabs(dy))
                        dy6 = -dy;
                    else
                        dx6 = -dx;
                    if (!curve(s[0], s[1], s[2], s[3], s[4], s[5]) || !curve(s[6], s[7], s[8], s[9], dx6, dy6))
                        return false;
                } else {
                    return true;
                }
                break;
            }
            default: {
                if (b0 != 255 && b0 != 28 && b0 < 32) return true;
                float f = 0;
                if (b0 == 255) {
                    const uint32_t v = (get8() << 24) | (get8() << 16) | (get8() << 8) | get8();
                    // A 32-bit number with 16 fraction bits: 0x00018000 is 1.5.
                    f = static_cast<float>(static_cast<int32_t>(v)) / 0x10000;
                } else if (b0 == 28) {
                    const uint32_t v = (get8() << 8) | get8();
                    f = static_cast<float>(static_cast<int16_t>(v));
                } else if (b0 <= 246) {
                    f = static_cast<float>(static_cast<int32_t>(b0) - 139);
                } else {
                    const int32_t high = static_cast<int32_t>(b0) - (b0 <= 250 ? 247 : 251);
                    // 247 followed by 0 gives 108, and 251 followed by 0 gives -108.
                    const int32_t magnitude = high * 256 + static_cast<int32_t>(get8()) + 108;
                    f = static_cast<float>(b0 <= 250 ? magnitude : -magnitude);
                }
                // Keeps the write inside the 48 places of s.
                if (sp >= 48) return true;
                s[sp++] = f;
                clear = false;
                break;
            }
            }
            if (clear) sp = 0;
        }
        return true;
    }

    Bytes cff_;
    uint32_t glyphs_;
    int64_t extent_;
    const CheckStop& stop_;
    Index global_, local_, charstrings_;
    bool cid_ = false;
    // Offset within the CFF table, meaningful only when cid_ is true.
    uint64_t fd_select_ = 0;
    // Indexed by font DICT and sized before any charstring runs, so the pointer that run() takes
    // into it stays valid.
    std::vector<Index> fd_subrs_;
};

// ---- the face --------------------------------------------------------------

// A table as stb_truetype finds it: the first record with the tag, absent
// when its offset is 0.
struct Table {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool present() const { return offset != 0; }
};

// The caller must already have checked that the whole directory lies inside the file, since the
// records are read here without a test.
Table find_table(Bytes file, uint64_t start, const char* tag) {
    const uint32_t tables = file.u16(start + 4);
    for (uint32_t i = 0; i < tables; ++i) {
        const uint64_t record = start + 12 + 16 * uint64_t{i};
        if (std::memcmp(file.data + record, tag, 4) == 0) return {file.u32(record + 8), file.u32(record + 12)};
    }
    return {};
}

}  // namespace

// `start` is where this face's table directory begins in the file. The order of the steps matters:
// the directory, then the table bounds, then the counts that later checks rely on.
std::string face_structure_problem(std::span<const uint8_t> bytes, uint64_t start, const CheckStop& stop) {
    // stb_truetype keeps offsets in int: nothing it reads may lie beyond 2 GiB.
    const Bytes file{bytes.data(), std::min<uint64_t>(bytes.size(), INT32_MAX)};
    if (!file.has(start, 12) || !file.has(start + 12, 16 * uint64_t{file.u16(start + 4)}))
        return "the table directory runs past the file";
    struct Named {
        const char* tag;
        // Enough bytes for the fixed fields read below without further tests. hmtx has 0 because
        // its need depends on the glyph count and is checked later.
        uint64_t minimum;
        Table table;
    };
    Named cmap{"cmap", 4, {}}, head{"head", 54, {}}, hhea{"hhea", 36, {}}, hmtx{"hmtx", 0, {}}, maxp{"maxp", 6, {}};
    for (Named* named : {&cmap, &head, &hhea, &hmtx, &maxp}) {
        named->table = find_table(file, start, named->tag);
        if (!named->table.present()) return std::string("no ") + named->tag + " table";
        if (!file.has(named->table.offset, named->table.length) || named->table.length < named->minimum)
            return std::string("the ") + named->tag + " table runs past the file";
    }
    auto view = [&](const Table& t) { return file.slice(t.offset, t.length); };
    const Bytes head_bytes = view(head.table), hhea_bytes = view(hhea.table);
    const uint32_t glyphs = view(maxp.table).u16(4);
    if (glyphs == 0) return "the font has no glyphs";
    const uint32_t units = head_bytes.u16(18);
    if (units < 16 || units > 16384) return "units per em out of range";
    // For 1000 units per em the limit is 16000 units from the origin.
    const int64_t extent = max_extent_ems * units;

    const Bytes cmap_bytes = view(cmap.table);
    // check_cmap relies on this test for its loop over the records.
    if (!cmap_bytes.has(4, 8 * uint64_t{cmap_bytes.u16(2)})) return "the cmap encoding records run past its table";
    if (std::string problem = check_cmap(cmap_bytes, glyphs); !problem.empty()) return problem;

    // Line height comes from hhea: a zero or tiny one scales glyphs beyond any bitmap.
    const int32_t line = hhea_bytes.s16(4) - hhea_bytes.s16(6);
    // Asks for at least a quarter of an em: with 1000 units, ascent minus descent must be 250 or
    // more. Descent is normally negative, so 800 and -200 give 1000.
    if (line * 4 < static_cast<int32_t>(units)) return "hhea ascent and descent leave no line height";
    const uint64_t long_metrics = hhea_bytes.u16(34);
    if (long_metrics == 0) return "hhea has no horizontal metrics";
    // The first long_metrics glyphs take 4 bytes each and the rest 2, as they share the last
    // advance width. For 100 glyphs with 40 long entries that is 160 + 120 = 280 bytes.
    const uint64_t metrics_bytes =
        glyphs <= long_metrics ? 4 * uint64_t{glyphs} : 4 * long_metrics + 2 * (glyphs - long_metrics);
    if (hmtx.table.length < metrics_bytes) return "hmtx is shorter than its glyph count";

    const Table glyf = find_table(file, start, "glyf");
    // A glyf table takes precedence, and a CFF table beside it is not looked at.
    if (glyf.present()) {
        const Table loca = find_table(file, start, "loca");
        if (!loca.present()) return "no loca table";
        if (!file.has(glyf.offset, glyf.length) || !file.has(loca.offset, loca.length))
            return "glyf or loca runs past the file";
        const uint32_t format = head_bytes.u16(50);
        // 0 means halved 16-bit loca entries and 1 means 32-bit ones; the comparison passed on
        // below depends on there being no other value.
        if (format > 1) return "head's indexToLocFormat is neither 0 nor 1";
        return TrueTypeGlyphs(view(glyf), view(loca), format == 1, glyphs, extent, stop).check();
    }
    const Table cff = find_table(file, start, "CFF ");
    if (!cff.present()) return "neither glyf nor CFF outlines";
    if (!file.has(cff.offset, cff.length)) return "the CFF table runs past the file";
    return CffGlyphs(view(cff), glyphs, extent, stop).check();
}

}  // namespace halvard::fonts
