#include "runtime/sha256.h"

#include <nettle/sha2.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "runtime/error.h"
#include "runtime/read_regular_file.h"

namespace corvane {

namespace {

std::string to_hex(const uint8_t* digest, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 15];
    }
    return text;
}

}  // namespace

std::string sha256_bytes(std::span<const unsigned char> bytes) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, bytes.size(), bytes.data());
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    return to_hex(digest, sizeof digest);
}

std::string sha256_bytes(std::span<const std::byte> bytes) {
    return sha256_bytes(std::span<const unsigned char>(
        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::string sha256_file(const std::filesystem::path& path) {
    // Opened without waiting: a FIFO or device is refused rather than read without end.
    RegularFileReader file;
    if (!file.open(path)) throw Error("Cannot open file for SHA-256: " + path.string());
    // Hash in chunks until the file's end: a short read is not the end of the file.
    sha256_ctx ctx;
    sha256_init(&ctx);
    // Not zero-filled: a small file touches only the pages its bytes land in.
    constexpr size_t chunk_size = size_t{1} << 20;
    const std::unique_ptr<char[]> chunk = std::make_unique_for_overwrite<char[]>(chunk_size);
    for (;;) {
        const ssize_t got = ::read(file.fd(), chunk.get(), chunk_size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Error("Cannot read file for SHA-256: " + path.string());
        if (got == 0) break;
        sha256_update(&ctx, static_cast<size_t>(got), reinterpret_cast<const uint8_t*>(chunk.get()));
    }
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    return to_hex(digest, sizeof digest);
}

}  // namespace corvane
