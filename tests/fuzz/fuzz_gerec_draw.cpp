// deps: skelda_game_replay halvard_gpu
// Arbitrary bytes as one Draw payload: a payload that parses is written again and reads
// back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "game/replay/gerec_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> payload(data, data + size);
    skelda::gerec::PayloadReader reader(payload.data(), payload.size());
    skelda::gerec::RecordedDraw first;
    skelda::gerec::read_draw(reader, first);
    if (reader.failed()) return 0;
    std::vector<uint8_t> written;
    skelda::gerec::write_draw(written, first.draw);
    skelda::gerec::PayloadReader again(written.data(), written.size());
    skelda::gerec::RecordedDraw second;
    skelda::gerec::read_draw(again, second);
    if (again.failed() || again.remaining() != 0) std::abort();
    std::vector<uint8_t> rewritten;
    skelda::gerec::write_draw(rewritten, second.draw);
    if (rewritten != written) std::abort();
    return 0;
}
