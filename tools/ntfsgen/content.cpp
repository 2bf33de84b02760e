/*
 * Makes repeatable bytes from a seed and computes SHA-256 digests through libgcrypt. noise and
 * prose draw from the same generator, so a seed and a length fix their output. A Sha256 object
 * opens its handle on construction, takes data through update and zeros in byte order, and ends
 * with hex; sha256 does this for one buffer.
 */
#include "content.h"

#include <gcrypt.h>

#include <array>
#include <stdexcept>
#include <vector>

namespace ntfsgen {
namespace {

struct SplitMix {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
};

// libgcrypt wants its version check before other calls. The static initializer runs it once, or
// again on a later call if it threw.
void initGcrypt() {
    static const bool done = [] {
        if (!gcry_check_version(GCRYPT_VERSION)) throw std::runtime_error("libgcrypt version mismatch");
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    (void)done;
}

}  // namespace

std::string noise(std::uint64_t seed, std::size_t n) {
    SplitMix r{seed};
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        // One draw fills 8 bytes, low byte first on any host; for n = 10 the second draw gives 2.
        const std::uint64_t v = r.next();
        for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
    }
    return out;
}

std::string prose(std::uint64_t seed, std::size_t n) {
    static constexpr std::array<const char*, 24> kWords = {
        "volume", "record",  "cluster", "index",   "stream",   "sector",   "attribute", "runlist",
        "the",    "of",      "and",     "a",       "evidence", "registry", "hive",      "prefetch",
        "event",  "journal", "master",  "file",    "table",    "entry",    "sequence",  "bitmap"};
    SplitMix r{seed};
    std::string out;
    // The last word can overshoot n by up to 10 bytes, which the spare 16 hold until resize cuts
    // it.
    out.reserve(n + 16);
    std::size_t line = 0;
    while (out.size() < n) {
        const char* w = kWords[r.next() % kWords.size()];
        out += w;
        line += std::char_traits<char>::length(w) + 1;
        if (line > 70) {
            out += "\r\n";
            line = 0;
        } else {
            out += ' ';
        }
    }
    out.resize(n);
    return out;
}

Sha256::Sha256() {
    initGcrypt();
    gcry_md_hd_t h = nullptr;
    if (gcry_md_open(&h, GCRY_MD_SHA256, 0) != 0) throw std::runtime_error("cannot start SHA-256");
    h_ = h;
}

Sha256::~Sha256() { gcry_md_close(static_cast<gcry_md_hd_t>(h_)); }

void Sha256::update(std::string_view data) {
    gcry_md_write(static_cast<gcry_md_hd_t>(h_), data.data(), data.size());
}

void Sha256::zeros(std::uint64_t n) {
    // A shared 1 MiB block, so a huge hole is hashed without allocating its size.
    static const std::vector<char> kZeros(1 << 20, 0);
    while (n > 0) {
        const std::size_t k = n < kZeros.size() ? static_cast<std::size_t>(n) : kZeros.size();
        gcry_md_write(static_cast<gcry_md_hd_t>(h_), kZeros.data(), k);
        n -= k;
    }
}

std::string Sha256::hex() {
    // Finalizes the digest; the returned bytes belong to the handle.
    const unsigned char* d = gcry_md_read(static_cast<gcry_md_hd_t>(h_), GCRY_MD_SHA256);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) {
        out += kHex[d[i] >> 4];
        out += kHex[d[i] & 15];
    }
    return out;
}

std::string sha256(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.hex();
}

}  // namespace ntfsgen
