#pragma once
// Thin wrappers over libgcrypt: the digests of a copy in one pass, HMAC-SHA1, PBKDF2,
// the AES-256 block cipher (for counter mode built on top), random bytes, wiping.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qn::crypto {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

inline Bytes as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Fills `out` from the cryptographic random source.
void random_bytes(MutableBytes out);

// Overwrites memory in a way the compiler may not drop.
void wipe(void* p, std::size_t n);

// Compares two byte ranges in time independent of their contents.
bool constant_time_equal(Bytes a, Bytes b);

std::string hex(Bytes b);

struct Digests {
    std::string md5, sha1, sha256;  // lower-case hex
};

// MD5, SHA-1 and SHA-256 over the same bytes, fed once.
class MultiHash {
public:
    MultiHash();
    ~MultiHash();
    MultiHash(const MultiHash&) = delete;
    MultiHash& operator=(const MultiHash&) = delete;
    void update(Bytes data);
    Digests finish();  // the object is spent afterwards, until reset
    // Starts afresh with the same handle: opening one can cost more than a small file's
    // digests (libgcrypt polls the system for entropy on every open once it has drawn any).
    void reset();

private:
    void* h_ = nullptr;
};

// SHA-256 of a whole buffer, lower-case hex.
std::string sha256_hex(Bytes data);
std::array<std::uint8_t, 32> sha256(Bytes data);

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(Bytes data);
    std::array<std::uint8_t, 32> finish();

private:
    void* h_ = nullptr;
};

class HmacSha1 {
public:
    explicit HmacSha1(Bytes key);
    ~HmacSha1();
    HmacSha1(const HmacSha1&) = delete;
    HmacSha1& operator=(const HmacSha1&) = delete;
    void update(Bytes data);
    std::array<std::uint8_t, 20> finish();

private:
    void* h_ = nullptr;
};

// PBKDF2 with HMAC-SHA1; fills `out`.
void pbkdf2_sha1(Bytes password, Bytes salt, unsigned iterations, MutableBytes out);

// AES-256 in ECB over whole blocks: the building block of WinZip's counter mode, which
// encrypts many counter blocks per call.
class Aes256 {
public:
    explicit Aes256(Bytes key32);
    ~Aes256();
    Aes256(const Aes256&) = delete;
    Aes256& operator=(const Aes256&) = delete;
    // In place; size must be a multiple of 16.
    void encrypt_blocks(MutableBytes blocks);

private:
    void* h_ = nullptr;
};

}  // namespace qn::crypto
