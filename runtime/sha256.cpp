#include "runtime/sha256.h"

#include <nettle/sha2.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "runtime/error.h"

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
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("Cannot open file for SHA-256: " + path.string());
    // Hash in chunks until the stream reports its end: a short read is not the end of the file.
    sha256_ctx ctx;
    sha256_init(&ctx);
    // Not zero-filled: a small file touches only the pages its bytes land in.
    constexpr size_t chunk_size = size_t{1} << 20;
    const std::unique_ptr<char[]> chunk = std::make_unique_for_overwrite<char[]>(chunk_size);
    while (in) {
        in.read(chunk.get(), static_cast<std::streamsize>(chunk_size));
        const std::streamsize got = in.gcount();
        if (got > 0) sha256_update(&ctx, static_cast<size_t>(got), reinterpret_cast<const uint8_t*>(chunk.get()));
    }
    if (in.bad()) throw Error("Cannot read file for SHA-256: " + path.string());
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    return to_hex(digest, sizeof digest);
}

}  // namespace corvane
