#include "kit/gpu/named_vertices.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "kit/gpu/vertex_decoder.h"
#include "kit/hle/hle_helpers.h"
#include "runtime/guest_memory.h"

namespace halvard::gpu {

namespace {

inline void copy_run(uint8_t* to, const uint8_t* from, size_t size) {
    if (size > 32) {
        std::memcpy(to, from, size);
        return;
    }
    for (size_t i = 0; i < size; ++i)  // most runs are a vertex or two: no call for those
        to[i] = from[i];
}

// Appends the bytes of the runs of consecutive vertices it is given to scratch.bytes.
class RunCopier {
public:
    RunCopier(const corvane::GuestMemory& memory, uint32_t vertex_address, uint32_t stride, uint32_t lo,
              std::vector<uint8_t>& bytes, size_t at = 0)
        : memory_(memory),
          stride_(stride),
          first_(uint64_t{vertex_address} + uint64_t{lo} * stride),
          bytes_(bytes),
          at_(at) {}

    // When the whole span lies in one memory area, its runs are copied without a check each.
    void view_span(uint64_t span) {
        const uint64_t size = span * stride_;
        if (first_ <= 0xFFFFFFFFu && size <= 0xFFFFFFFFu && memory_.contains(static_cast<uint32_t>(first_), size))
            span_ = memory_.raw_pointer(static_cast<uint32_t>(first_), size);
    }

    // Vertex lo + offset begins a run of `length`, or goes on with the one before it.
    bool add(uint64_t offset, uint64_t length) {
        if (length_ != 0 && offset == start_ + length_) {
            length_ += length;
            return true;
        }
        if (!flush())
            return false;
        start_ = offset;
        length_ = length;
        return true;
    }

    // The span's host view, when view_span found one.
    const uint8_t* span_view() const { return span_; }

    bool flush() {
        if (length_ == 0)
            return true;
        const uint64_t address = first_ + start_ * stride_;
        const uint64_t size = length_ * stride_;
        length_ = 0;
        if (span_ != nullptr) {
            copy_run(bytes_.data() + at_, span_ + (address - first_), size);
            at_ += size;
            return true;
        }
        if (address > 0xFFFFFFFFu || !memory_.contains(static_cast<uint32_t>(address), size))
            return false;
        const auto from = static_cast<uint32_t>(address);
        uint8_t* to = bytes_.data() + at_;
        at_ += size;
        if (const uint8_t* host = memory_.raw_pointer(from, size)) {
            std::memcpy(to, host, size);
        } else {
            // A run across two memory areas has no one host view.
            for (uint64_t i = 0; i < size; ++i)
                to[i] = memory_.load8(from + static_cast<uint32_t>(i));
        }
        return true;
    }

private:
    const corvane::GuestMemory& memory_;
    uint64_t stride_;
    uint64_t first_;
    std::vector<uint8_t>& bytes_;
    uint64_t at_;
    const uint8_t* span_ = nullptr;
    uint64_t start_ = 0;
    uint64_t length_ = 0;
};

bool too_many(uint64_t distinct) {
    if (distinct <= kMaxDrawVertices)
        return false;
    log_once("ge-draw-vertices", "[ge] a draw naming more than " + std::to_string(kMaxDrawVertices) +
                                     " vertices was dropped");
    return true;
}

// A window of at most kMaxDrawVertices vertices from vertex lo: a bit marks each named vertex,
// the marked vertices' bytes are appended to scratch.bytes in order, and a table of the window
// gives each its place, counted on from `place`. offset_of(j) is the window offset of the
// window's number j of n, and set_place(j, p) takes its place. False when a named vertex lies
// outside guest memory.
template <typename OffsetOf, typename SetPlace>
bool gather_window(const corvane::GuestMemory& memory, uint32_t vertex_address, uint32_t stride, uint32_t lo,
                   uint32_t span, uint32_t n, OffsetOf offset_of, SetPlace set_place, uint32_t& place,
                   NamedVertexScratch& scratch) {
    const uint32_t words = (span + 63) / 64;
    std::vector<uint64_t>& marks = scratch.marks;
    marks.assign(words, 0);
    for (uint32_t j = 0; j < n; ++j) {
        const uint32_t offset = offset_of(j);
        marks[offset >> 6] |= uint64_t{1} << (offset & 63);
    }
    uint32_t distinct = 0;
    for (const uint64_t m : marks)
        distinct += static_cast<uint32_t>(std::popcount(m));
    const size_t at = scratch.bytes.size();
    scratch.bytes.resize(at + size_t{distinct} * stride);
    std::vector<uint16_t>& table = scratch.places;
    table.resize(kMaxDrawVertices);
    RunCopier copier(memory, vertex_address, stride, lo, scratch.bytes, at);
    copier.view_span(span);
    const uint8_t* view = copier.span_view();
    const uint32_t first_place = place;
    if (view != nullptr) {
        // A vertex at a time: no branch on the lengths of the runs, which are mostly short.
        uint8_t* to = scratch.bytes.data() + at;
        for (uint32_t w = 0; w < words; ++w) {
            for (uint64_t m = marks[w]; m != 0; m &= m - 1) {
                const uint32_t vertex = w * 64 + static_cast<uint32_t>(std::countr_zero(m));
                const uint8_t* from = view + size_t{vertex} * stride;
                for (uint32_t b = 0; b < stride; ++b)
                    to[b] = from[b];
                to += stride;
                table[vertex] = static_cast<uint16_t>(place++ - first_place);
            }
        }
    } else {
        for (uint32_t w = 0; w < words; ++w) {
            uint64_t m = marks[w];
            while (m != 0) {
                const int bit = std::countr_zero(m);
                const int length = std::countr_one(m >> bit);
                const uint32_t first = w * 64 + static_cast<uint32_t>(bit);
                if (!copier.add(first, static_cast<uint64_t>(length)))
                    return false;
                for (int k = 0; k < length; ++k)
                    table[first + static_cast<uint32_t>(k)] = static_cast<uint16_t>(place++ - first_place);
                m = bit + length >= 64 ? 0 : m & ~(((uint64_t{1} << length) - 1) << bit);
            }
        }
        if (!copier.flush())
            return false;
    }
    for (uint32_t j = 0; j < n; ++j)
        set_place(j, first_place + table[offset_of(j)]);
    return true;
}

// A span within kMaxDrawVertices: one window.
template <typename Number, typename Place>
uint32_t gather_by_marks(const corvane::GuestMemory& memory, uint32_t vertex_address, uint32_t stride, uint32_t lo,
                         uint32_t span, const Number* numbers, Place* places, uint32_t count,
                         NamedVertexScratch& scratch) {
    const Number base = static_cast<Number>(lo);
    uint32_t place = 0;
    scratch.bytes.clear();
    const bool gathered = gather_window(
        memory, vertex_address, stride, lo, span, count,
        [&](uint32_t j) { return static_cast<uint32_t>(static_cast<Number>(numbers[j] - base)); },
        [&](uint32_t j, uint32_t p) { places[j] = static_cast<Place>(p); }, place, scratch);
    return gathered ? place : 0;
}

// A wider span whose windows of kMaxDrawVertices are few beside its indices: the indices are
// sorted by window, a counting sort, and each window that holds any is gathered by marks.
template <typename Place>
uint32_t gather_by_windows(const corvane::GuestMemory& memory, uint32_t vertex_address, uint32_t stride,
                           uint32_t lo, uint64_t span, const uint32_t* numbers, Place* places, uint32_t count,
                           NamedVertexScratch& scratch) {
    const auto windows = static_cast<uint32_t>((span + kMaxDrawVertices - 1) / kMaxDrawVertices);
    std::vector<uint32_t>& starts = scratch.window_starts;
    std::vector<uint32_t>& order = scratch.order;
    std::vector<uint16_t>& offsets = scratch.window_offsets;  // in its window, beside `order`
    starts.assign(windows + 1, 0);
    order.resize(count);
    offsets.resize(count);
    for (uint32_t i = 0; i < count; ++i)
        ++starts[((numbers[i] - lo) >> 16) + 1];
    for (uint32_t w = 0; w < windows; ++w)
        starts[w + 1] += starts[w];
    {
        std::vector<uint32_t>& next = scratch.window_next;
        next.assign(starts.begin(), starts.end() - 1);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t offset = numbers[i] - lo;
            const uint32_t at = next[offset >> 16]++;
            order[at] = i;
            offsets[at] = static_cast<uint16_t>(offset);
        }
    }
    uint32_t place = 0;
    scratch.bytes.clear();
    for (uint32_t w = 0; w < windows; ++w) {
        const uint32_t first = starts[w];
        const uint32_t n = starts[w + 1] - first;
        if (n == 0)
            continue;
        const uint32_t window_lo = lo + w * static_cast<uint32_t>(kMaxDrawVertices);
        const auto window_span = static_cast<uint32_t>(std::min<uint64_t>(kMaxDrawVertices, span - (window_lo - lo)));
        if (!gather_window(
                memory, vertex_address, stride, window_lo, window_span, n,
                [&](uint32_t j) { return uint32_t{offsets[first + j]}; },
                [&](uint32_t j, uint32_t p) { places[order[first + j]] = static_cast<Place>(p); }, place, scratch))
            return 0;
        if (too_many(place))
            return 0;
    }
    return place;
}

// A wider span: the indices sorted by number with their places beside them, a digit at a time.
template <typename Place>
uint32_t gather_by_sort(const corvane::GuestMemory& memory, uint32_t vertex_address, uint32_t stride, uint32_t lo,
                        uint64_t span, const uint32_t* numbers, Place* places, uint32_t count,
                        NamedVertexScratch& scratch) {
    std::vector<uint64_t>& keys = scratch.keys;
    std::vector<uint64_t>& sorted = scratch.sorted;
    keys.resize(count);
    sorted.resize(count);
    for (uint32_t i = 0; i < count; ++i)
        keys[i] = uint64_t{numbers[i] - lo} << 32 | i;
    // Indices in ascending order already (strips, runs) need no sort.
    bool ascending = true;
    for (uint32_t i = 1; i < count && ascending; ++i)
        ascending = keys[i] >> 32 >= keys[i - 1] >> 32;
    if (!ascending && count <= 64) {
        std::sort(keys.begin(), keys.end());  // a few far apart: cheaper than the digits' counts
        ascending = true;
    }
    const int bits = std::bit_width(span - 1);
    const int passes = ascending ? 0 : (bits + 10) / 11;
    const int digit = passes == 0 ? 1 : (bits + passes - 1) / passes;
    const uint64_t digit_mask = (uint64_t{1} << digit) - 1;
    uint32_t buckets[2048];
    for (int pass = 0; pass < passes; ++pass) {
        const int shift = 32 + pass * digit;
        std::fill_n(buckets, digit_mask + 1, 0u);
        for (const uint64_t key : keys)
            ++buckets[(key >> shift) & digit_mask];
        uint32_t sum = 0;
        for (uint64_t b = 0; b <= digit_mask; ++b)
            sum += std::exchange(buckets[b], sum);
        for (const uint64_t key : keys)
            sorted[buckets[(key >> shift) & digit_mask]++] = key;
        keys.swap(sorted);
    }

    uint64_t distinct = 0;
    for (uint32_t i = 0; i < count; ++i)
        distinct += i == 0 || (keys[i] >> 32) != (keys[i - 1] >> 32) ? 1 : 0;
    if (too_many(distinct))
        return 0;
    scratch.bytes.resize(distinct * stride);
    RunCopier copier(memory, vertex_address, stride, lo, scratch.bytes);
    copier.view_span(span);
    uint32_t place = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t offset = keys[i] >> 32;
        if (i == 0 || offset != keys[i - 1] >> 32) {
            place += i == 0 ? 0 : 1;
            if (!copier.add(offset, 1))
                return 0;
        }
        places[static_cast<uint32_t>(keys[i])] = static_cast<Place>(place);
    }
    if (!copier.flush())
        return 0;
    return static_cast<uint32_t>(distinct);
}

}  // namespace

void give_back_named_scratch(NamedVertexScratch& scratch) {
    give_back_outsized(scratch.order);
    give_back_outsized(scratch.window_offsets);
    give_back_outsized(scratch.keys);
    give_back_outsized(scratch.sorted);
    give_back_outsized(scratch.bytes, kKeptVertexBytes);
}

template <typename Number, typename Place>
uint32_t gather_named_vertices(const corvane::GuestMemory& memory, uint32_t vertex_address, uint32_t stride,
                               uint32_t lo, uint64_t span, const Number* numbers, Place* places, uint32_t count,
                               NamedVertexScratch& scratch) {
    if (count == 0 || span == 0)
        return 0;
    if (span <= kMaxDrawVertices)
        return gather_by_marks(memory, vertex_address, stride, lo, static_cast<uint32_t>(span), numbers, places,
                               count, scratch);
    if constexpr (sizeof(Number) == 4) {
        // Marking costs about a word scan of each window; sorting, a few passes over the indices.
        const uint64_t windows = (span + kMaxDrawVertices - 1) / kMaxDrawVertices;
        if (windows * (kMaxDrawVertices / 64) <= count)
            return gather_by_windows(memory, vertex_address, stride, lo, span, numbers, places, count, scratch);
        return gather_by_sort(memory, vertex_address, stride, lo, span, numbers, places, count, scratch);
    }
    return 0;  // 16-bit numbers name no wider span
}

template uint32_t gather_named_vertices(const corvane::GuestMemory&, uint32_t, uint32_t, uint32_t, uint64_t,
                                        const uint16_t*, uint16_t*, uint32_t, NamedVertexScratch&);
template uint32_t gather_named_vertices(const corvane::GuestMemory&, uint32_t, uint32_t, uint32_t, uint64_t,
                                        const uint32_t*, uint16_t*, uint32_t, NamedVertexScratch&);
template uint32_t gather_named_vertices(const corvane::GuestMemory&, uint32_t, uint32_t, uint32_t, uint64_t,
                                        const uint32_t*, uint32_t*, uint32_t, NamedVertexScratch&);

bool decode_named_vertices(const corvane::GuestMemory& memory, uint32_t vertex_address, uint32_t vertex_type,
                           uint32_t stride, std::vector<uint32_t>& numbers, const float* bones,
                           std::vector<Vertex>& out, NamedVertexScratch& scratch) {
    if (numbers.empty())
        return false;
    const auto [low, high] = std::minmax_element(numbers.begin(), numbers.end());
    const uint64_t span = uint64_t{*high} - *low + 1;
    const uint32_t distinct = gather_named_vertices(memory, vertex_address, stride, *low, span, numbers.data(),
                                                    numbers.data(), static_cast<uint32_t>(numbers.size()), scratch);
    if (distinct == 0)
        return false;
    const bool decoded = decode_vertex_bytes(scratch.bytes.data(), vertex_type, distinct, out, bones) != 0 &&
                         out.size() == distinct;
    give_back_named_scratch(scratch);
    return decoded;
}

}  // namespace halvard::gpu
