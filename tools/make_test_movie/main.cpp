// make_test_movie OUTPUT [--frames N] [--size WxH] [--colours Y,Cb,Cr;...] [--noise]
//   [--yuv422] [--full-range] [--no-delimiters] [--audio-frames N] [--bit-rate BPS]
// Writes a small PSMF movie for tests and the guest disc.

#include <cstdio>
#include <exception>
#include <string>

#include "tools/make_test_movie/test_movie.h"

namespace {

const char* const kUsage =
    "usage: make_test_movie OUTPUT [--frames N] [--size WxH] [--colours Y,Cb,Cr;...] [--noise] [--yuv422]\n"
    "       [--full-range] [--no-delimiters] [--audio-frames N] [--bit-rate BPS]\n"
    "Writes a small PSMF movie (H.264 video, made-up audio frames) for tests and the guest disc.\n";

}  // namespace

int main(int argc, char** argv) {
    try {
        test_movie::MovieSpec spec;
        const char* output = nullptr;
        for (int i = 1; i < argc; ++i) {
            const std::string option = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc)
                    throw std::runtime_error("make_test_movie: " + option + " needs a value");
                return argv[++i];
            };
            if (option == "-h" || option == "--help") {
                std::fputs(kUsage, stdout);
                return 0;
            } else if (option.size() < 2 || option[0] != '-') {
                if (output) {
                    std::fprintf(stderr, "make_test_movie: unexpected argument %s\n%s", argv[i], kUsage);
                    return 2;
                }
                output = argv[i];
            } else if (option == "--frames") {
                spec.frames = static_cast<uint32_t>(std::stoul(value()));
            } else if (option == "--size") {
                const std::string v = value();
                spec.width = static_cast<uint32_t>(std::stoul(v));
                spec.height = static_cast<uint32_t>(std::stoul(v.substr(v.find('x') + 1)));
            } else if (option == "--colours") {
                spec.colours.clear();
                const std::string v = value();
                for (size_t at = 0; at < v.size();) {
                    const size_t end = std::min(v.find(';', at), v.size());
                    const std::string one = v.substr(at, end - at);
                    const size_t c1 = one.find(','), c2 = one.find(',', c1 + 1);
                    spec.colours.push_back({static_cast<uint8_t>(std::stoul(one)),
                                            static_cast<uint8_t>(std::stoul(one.substr(c1 + 1))),
                                            static_cast<uint8_t>(std::stoul(one.substr(c2 + 1)))});
                    at = end + 1;
                }
            } else if (option == "--noise") {
                spec.colours.clear();
            } else if (option == "--yuv422") {
                spec.yuv422 = true;
            } else if (option == "--full-range") {
                spec.full_range = true;
            } else if (option == "--no-delimiters") {
                spec.delimiters = false;
            } else if (option == "--audio-frames") {
                spec.audio_frames = static_cast<uint32_t>(std::stoul(value()));
            } else if (option == "--bit-rate") {
                spec.bit_rate = static_cast<uint32_t>(std::stoul(value()));
            } else {
                std::fprintf(stderr, "make_test_movie: unknown option %s\n%s", argv[i], kUsage);
                return 2;
            }
        }
        if (!output) {
            std::fprintf(stderr, "make_test_movie: no OUTPUT file named\n%s", kUsage);
            return 2;
        }
        const test_movie::Movie movie = test_movie::make_movie(spec);
        test_movie::write_movie_file(output, movie.file);
        std::printf("make_test_movie: %s: %zu bytes, %zu video units, %zu audio frames\n", output, movie.file.size(),
                    movie.video.size(), movie.audio.size());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
