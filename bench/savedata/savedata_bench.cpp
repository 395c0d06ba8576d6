// The time of writing and loading a 1 MiB mode-1 save (encrypted, hashed, signed,
// staged and swapped in) in a temporary folder, and the protection's throughput.
// Keys are random for the run. Prints its figures; asserts nothing. Goal: under
// 20 ms for each of the write and the load.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/support/command_line.h"
#include "kit/savedata/player_keys.h"
#include "kit/savedata/save_protection.h"
#include "kit/savedata/save_store.h"

namespace {

namespace fs = std::filesystem;
namespace sd = halvard::savedata;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the vector by value, so sorting leaves the caller's order alone. The list must not be
// empty, since index 0 would then be out of range. With 15 values it returns index 7, the true
// middle; with an even count it returns the upper of the two middle values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_savedata",
         "Milliseconds to write and load a 1 MiB protected save, and the protection's throughput."});
    std::random_device device;
    sd::PlayerKeys keys;
    // Every byte of every named key is filled, and the set is installed once before the loop, so
    // all rounds run under the same keys.
    for (const std::string& name : sd::key_names()) {
        for (uint8_t& b : keys[name])
            b = static_cast<uint8_t>(device());
    }
    sd::set_player_keys_for_tests(keys);

    // The process id in the name keeps two runs at the same time out of each other's folder.
    const fs::path root = fs::temp_directory_path() / ("bench-savedata-" + std::to_string(::getpid()));
    const fs::path ms0 = root / "ms0";
    fs::create_directories(ms0);
    sd::SaveFiles files{"ZKXQ40271", "P0000", "DATA.BIN", std::nullopt, true};
    sd::SaveContents contents;
    contents.data.resize(1024 * 1024);
    // The fixed seed gives the same payload in every run; only the keys change.
    std::mt19937 engine(7);
    for (uint8_t& b : contents.data)
        b = static_cast<uint8_t>(engine());
    contents.title = "Glidewake Skelda";

    constexpr int runs = 15;
    std::vector<double> writes;
    std::vector<double> loads;
    // Each round uses the same folder and names, so from the second round on the write meets the
    // save left by the round before.
    for (int i = 0; i < runs; ++i) {
        std::string error;
        const auto start = Clock::now();
        if (!sd::write_save(ms0, files, contents, error)) {
            std::fprintf(stderr, "write_save failed: %s\n", error.c_str());
            return 1;
        }
        writes.push_back(ms_since(start));
        const auto load_start = Clock::now();
        const sd::LoadedSave loaded = sd::load_save(ms0, files);
        loads.push_back(ms_since(load_start));
        // The load time is already taken here, so comparing the full 1 MiB is not counted in it. A
        // load that reports ok but returns different bytes also ends the run.
        if (loaded.status != sd::LoadStatus::ok || loaded.contents.data != contents.data) {
            std::fprintf(stderr, "load_save failed: %s\n", loaded.error.c_str());
            return 1;
        }
    }

    const sd::Block seed{};
    constexpr int crypt_runs = 10;
    const auto crypt_start = Clock::now();
    for (int i = 0; i < crypt_runs; ++i) {
        const std::vector<uint8_t> stored = sd::encrypt_data(contents.data, sd::CryptMode::mode1, nullptr, seed);
        if (stored.size() < 16)
            return 1;
    }
    const double crypt_seconds = ms_since(crypt_start) / 1000.0;
    const auto hash_start = Clock::now();
    for (int i = 0; i < crypt_runs; ++i) {
        const sd::Block hash = sd::data_file_hash(contents.data, sd::CryptMode::mode1, nullptr);
        // Reading the hash gives its result a use, so the optimizer cannot drop the timed work.
        // The space is printed only when the first five bytes are all zero.
        if (hash[0] == 0 && hash[1] == 0 && hash[2] == 0 && hash[3] == 0 && hash[4] == 0)
            std::printf(" ");
    }
    const double hash_seconds = ms_since(hash_start) / 1000.0;
    // With an error code passed in, a failed removal does not throw, and the figures are still
    // printed.
    std::error_code ignored;
    fs::remove_all(root, ignored);

    std::printf("savedata: write_save of a 1 MiB mode-1 save: %.2f ms (median of %d; goal under 20 ms)\n",
                median(writes), runs);
    std::printf("savedata: load_save of a 1 MiB mode-1 save:  %.2f ms (median of %d; goal under 20 ms)\n",
                median(loads), runs);
    // 1 MiB is 1.048576 MB, so ten passes handle 10.48576 MB; in 0.05 s that would print as 210
    // MB/s.
    std::printf("savedata: encryption %.0f MB/s, data-file hash %.0f MB/s\n", crypt_runs * 1.048576 / crypt_seconds,
                crypt_runs * 1.048576 / hash_seconds);
    return 0;
}
