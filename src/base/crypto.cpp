/*
 * Wraps libgcrypt behind plain functions and small handle-owning classes. Each entry that uses the
 * library runs init() first, directly or through a constructor, and check() turns the error codes
 * it is given into exceptions. The hash classes open a handle in the constructor, feed it through
 * update(), read the result in finish() and close it in the destructor.
 */
#include "base/crypto.h"

#include <gcrypt.h>

#include "sys/os_random.h"

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace qn::crypto {
namespace {

void init() {
    static std::once_flag once;
    // Other threads wait here until the first has finished the setup. If the setup throws, the
    // flag stays unset and the next call tries again.
    std::call_once(once, [] {
        // Random bytes come from the operating system (sys::os_random), so libgcrypt's own
        // generator stays unseeded: its entropy polls (desktop, network and performance
        // queries on Windows) are slow and can stall, and every handle opened would feed it.
        gcry_control(GCRYCTL_SET_PREFERRED_RNG_TYPE, GCRY_RNG_TYPE_SYSTEM);
        // This call also starts the library's own setup, and returns null when the library loaded
        // is older than the headers built against. Secure memory has to be turned off before
        // initialization is declared finished.
        if (!gcry_check_version(GCRYPT_VERSION)) throw std::runtime_error("libgcrypt version mismatch");
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

void check(gcry_error_t err, const char* what) {
    if (err) throw std::runtime_error(std::string(what) + ": " + gcry_strerror(err));
}

gcry_md_hd_t md(void* h) { return static_cast<gcry_md_hd_t>(h); }

}  // namespace

void random_bytes(MutableBytes out) {
    init();
    // libgcrypt's generator is only the fallback for when the system source reports failure.
    if (sys::os_random(out)) return;
    gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
}

void wipe(void* p, std::size_t n) {
    if (n == 0) return;
    std::memset(p, 0, n);
    // The compiler must assume the zeros are read, so the memset is never dropped as a
    // store to memory about to die.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

bool constant_time_equal(Bytes a, Bytes b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered with no early exit: 0x10 against 0x11 leaves bit 0 set in diff, and
    // no later byte can clear it.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string hex(Bytes b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (auto c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

MultiHash::MultiHash() {
    init();
    gcry_md_hd_t h = nullptr;
    // One handle carries all three algorithms, so a single write feeds each of them.
    check(gcry_md_open(&h, GCRY_MD_MD5, 0), "md open");
    check(gcry_md_enable(h, GCRY_MD_SHA1), "md enable");
    check(gcry_md_enable(h, GCRY_MD_SHA256), "md enable");
    h_ = h;
}
MultiHash::~MultiHash() { gcry_md_close(md(h_)); }
void MultiHash::update(Bytes data) { gcry_md_write(md(h_), data.data(), data.size()); }
void MultiHash::reset() { gcry_md_reset(md(h_)); }
Digests MultiHash::finish() {
    gcry_md_final(md(h_));
    Digests d;
    // The lengths are the fixed digest sizes in bytes. hex copies out of the handle's own buffer,
    // so the texts outlive a reset.
    d.md5 = hex({gcry_md_read(md(h_), GCRY_MD_MD5), 16});
    d.sha1 = hex({gcry_md_read(md(h_), GCRY_MD_SHA1), 20});
    d.sha256 = hex({gcry_md_read(md(h_), GCRY_MD_SHA256), 32});
    return d;
}

Sha256::Sha256() {
    init();
    gcry_md_hd_t h = nullptr;
    check(gcry_md_open(&h, GCRY_MD_SHA256, 0), "md open");
    h_ = h;
}
Sha256::~Sha256() { gcry_md_close(md(h_)); }
void Sha256::update(Bytes data) { gcry_md_write(md(h_), data.data(), data.size()); }
std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> out{};
    // Reading finalizes the hash, so no more data may be fed after this.
    std::memcpy(out.data(), gcry_md_read(md(h_), GCRY_MD_SHA256), out.size());
    return out;
}

std::array<std::uint8_t, 32> sha256(Bytes data) {
    init();
    std::array<std::uint8_t, 32> d{};
    gcry_md_hash_buffer(GCRY_MD_SHA256, d.data(), data.data(), data.size());
    return d;
}

std::string sha256_hex(Bytes data) {
    Sha256 h;
    h.update(data);
    auto d = h.finish();
    return hex(d);
}

HmacSha1::HmacSha1(Bytes key) {
    init();
    gcry_md_hd_t h = nullptr;
    // The flag makes the handle compute HMAC, and the key has to be set before data is written.
    check(gcry_md_open(&h, GCRY_MD_SHA1, GCRY_MD_FLAG_HMAC), "hmac open");
    check(gcry_md_setkey(h, key.data(), key.size()), "hmac key");
    h_ = h;
}
HmacSha1::~HmacSha1() { gcry_md_close(md(h_)); }
void HmacSha1::update(Bytes data) { gcry_md_write(md(h_), data.data(), data.size()); }
std::array<std::uint8_t, 20> HmacSha1::finish() {
    std::array<std::uint8_t, 20> out{};
    std::memcpy(out.data(), gcry_md_read(md(h_), GCRY_MD_SHA1), out.size());
    return out;
}

void pbkdf2_sha1(Bytes password, Bytes salt, unsigned iterations, MutableBytes out) {
    init();
    check(gcry_kdf_derive(password.data(), password.size(), GCRY_KDF_PBKDF2, GCRY_MD_SHA1,
                          salt.data(), salt.size(), iterations, out.size(), out.data()),
          "pbkdf2");
}

Aes256::Aes256(Bytes key32) {
    init();
    // Checked before the handle is opened, so a wrong key length throws with nothing to release.
    if (key32.size() != 32) throw std::invalid_argument("AES-256 needs a 32-byte key");
    gcry_cipher_hd_t h = nullptr;
    check(gcry_cipher_open(&h, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_ECB, 0), "aes open");
    check(gcry_cipher_setkey(h, key32.data(), key32.size()), "aes key");
    h_ = h;
}
Aes256::~Aes256() { gcry_cipher_close(static_cast<gcry_cipher_hd_t>(h_)); }
void Aes256::encrypt_blocks(MutableBytes blocks) {
    if (blocks.size() % 16 != 0) throw std::invalid_argument("AES input is not whole blocks");
    // A null input of length 0 tells libgcrypt to encrypt in place. ECB treats each 16-byte block
    // alone, so equal blocks give equal output and the caller has to keep its counter blocks
    // distinct.
    check(gcry_cipher_encrypt(static_cast<gcry_cipher_hd_t>(h_), blocks.data(), blocks.size(), nullptr, 0),
          "aes encrypt");
}

}  // namespace qn::crypto
