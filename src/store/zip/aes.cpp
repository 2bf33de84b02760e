/*
 * Encrypts and decrypts zip entries in the WinZip AES layout: salt, password verifier, ciphertext,
 * then a truncated HMAC-SHA1 over the ciphertext. aes_keys() derives the keys, an AesContext holds
 * the cipher and MAC handles, and WinzipCtr turns the cipher into a keystream. AesWriter is
 * started, fed, then asked for its MAC once; AesReader goes the other way, starting on its first
 * read and checking the MAC at the end. A context can pass from one writer to the next but serves
 * one at a time.
 */
#include "store/zip/aes.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <gcrypt.h>

#include <stdexcept>
#include <string>

#include "base/password.h"
#include "store/zip/pbkdf2.h"

namespace qn::zip {

PasswordSource archive_password() {
    return [](const std::function<void(std::span<const std::uint8_t>)>& use) { with_archive_password(use); };
}

void AesKeys::wipe() {
    crypto::wipe(enc.data(), enc.size());
    crypto::wipe(auth.data(), auth.size());
    crypto::wipe(verifier.data(), verifier.size());
}

// One derivation gives 66 bytes: 0-31 the cipher key, 32-63 the MAC key, 64-65 the verifier. The
// password is used only inside the callback, and the joint buffer is wiped once it has been split.
void aes_keys(const PasswordSource& password, std::span<const std::uint8_t> salt, AesKeys& out) {
    std::array<std::uint8_t, 66> derived{};
    password([&](std::span<const std::uint8_t> pw) { pbkdf2_hmac_sha1(pw, salt, kKdfIterations, derived); });
    std::memcpy(out.enc.data(), derived.data(), 32);
    std::memcpy(out.auth.data(), derived.data() + 32, 32);
    std::memcpy(out.verifier.data(), derived.data() + 64, 2);
    crypto::wipe(derived.data(), derived.size());
}

// ---- contexts ----------------------------------------------------------------------

namespace {

void check(gcry_error_t err, const char* what) {
    if (err) throw std::runtime_error(std::string(what) + ": " + gcry_strerror(err));
}

gcry_cipher_hd_t cipher_of(void* h) { return static_cast<gcry_cipher_hd_t>(h); }
gcry_md_hd_t md_of(void* h) { return static_cast<gcry_md_hd_t>(h); }

const std::array<std::uint8_t, 32> kZeroKey{};

}  // namespace

AesContext::AesContext() {
    // libgcrypt is set up by the base crypto layer on its first use.
    static std::once_flag once;
    std::call_once(once, [] { crypto::HmacSha1 setup(kZeroKey); });
    gcry_cipher_hd_t c = nullptr;
    check(gcry_cipher_open(&c, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_ECB, 0), "aes open");
    cipher_ = c;
    gcry_md_hd_t m = nullptr;
    if (auto err = gcry_md_open(&m, GCRY_MD_SHA1, GCRY_MD_FLAG_HMAC)) {
        // A throwing constructor gets no destructor call, so the cipher handle has to be closed by
        // hand.
        gcry_cipher_close(c);
        check(err, "hmac open");
    }
    mac_ = m;
}

AesContext::~AesContext() {
    gcry_cipher_close(cipher_of(cipher_));
    gcry_md_close(md_of(mac_));
}

void AesContext::set_keys(std::span<const std::uint8_t> enc32, std::span<const std::uint8_t> auth32) {
    check(gcry_cipher_setkey(cipher_of(cipher_), enc32.data(), enc32.size()), "aes key");
    // Reading the digest finalizes it, so a reused context needs the reset before it can take the
    // next entry's data.
    gcry_md_reset(md_of(mac_));
    check(gcry_md_setkey(md_of(mac_), auth32.data(), auth32.size()), "hmac key");
}

void AesContext::clear() { set_keys(kZeroKey, kZeroKey); }

// Encrypts in place; ECB works on whole blocks, so the length must be a multiple of 16.
void AesContext::encrypt_blocks(std::span<std::uint8_t> blocks) {
    check(gcry_cipher_encrypt(cipher_of(cipher_), blocks.data(), blocks.size(), nullptr, 0), "aes encrypt");
}

void AesContext::mac_update(std::span<const std::uint8_t> data) { gcry_md_write(md_of(mac_), data.data(), data.size()); }

std::array<std::uint8_t, 20> AesContext::mac_finish() {
    std::array<std::uint8_t, 20> out{};
    std::memcpy(out.data(), gcry_md_read(md_of(mac_), GCRY_MD_SHA1), out.size());
    return out;
}

// ---- counter mode ------------------------------------------------------------------

WinzipCtr::WinzipCtr(std::span<const std::uint8_t> key32) : own_(std::make_unique<AesContext>()), ctx_(own_.get()) {
    own_->set_keys(key32, kZeroKey);
}

WinzipCtr::~WinzipCtr() {
    crypto::wipe(stream_.data(), stream_.size());
    crypto::wipe(counter_.data(), counter_.size());
}

// The position in the keystream survives between calls, so how the data is cut up does not change
// the result. From a fresh start, 40 bytes make (40 + 15) / 16 = 3 blocks, batch limit permitting,
// and use 40 of their 48 bytes; a following call for 20 takes the 8 left over, then makes one
// block for the other 12.
void WinzipCtr::xor_stream(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
    while (n > 0) {
        if (pos_ == avail_) {
            // Only as many blocks as this call still needs, so short entries stay cheap.
            const std::size_t blocks = std::min(kBatchBlocks, (n + 15) / 16);
            for (std::size_t b = 0; b < blocks; ++b) {
                // The counter has its lowest byte first: FF 00 becomes 00 01, and the carry stops
                // at the first byte that does not wrap. WinZip's format needs this order;
                // libgcrypt's own CTR mode counts big-endian and would give another keystream.
                for (std::size_t i = 0; i < 16; ++i) {
                    if (++counter_[i] != 0) break;
                }
                std::memcpy(stream_.data() + 16 * b, counter_.data(), 16);
            }
            ctx_->encrypt_blocks(std::span<std::uint8_t>(stream_.data(), 16 * blocks));
            pos_ = 0;
            avail_ = 16 * blocks;
        }
        const std::size_t take = std::min(n, avail_ - pos_);
        const std::uint8_t* ks = stream_.data() + pos_;
        for (std::size_t i = 0; i < take; ++i) dst[i] = static_cast<std::uint8_t>(src[i] ^ ks[i]);
        pos_ += take;
        src += take;
        dst += take;
        n -= take;
    }
}

// ---- salts ---------------------------------------------------------------------------

namespace {

// Salts come from the random source in batches: on Windows every draw polls the system
// for entropy, which costs more than writing a small entry. Salts are not secret and
// each is handed out once; a forked child draws its own.
class SaltPool {
public:
    // out must not be larger than the pool. A refill happens when too few bytes are left or the
    // process id has changed; without the second test a forked child would hand out the same salts
    // as its parent.
    void take(std::span<std::uint8_t> out) {
        std::lock_guard lock(mu_);
        const long owner = process_id();
        if (pos_ + out.size() > buf_.size() || owner != owner_) {
            crypto::random_bytes(buf_);
            pos_ = 0;
            owner_ = owner;
        }
        std::memcpy(out.data(), buf_.data() + pos_, out.size());
        crypto::wipe(buf_.data() + pos_, out.size());
        pos_ += out.size();
    }

private:
    static long process_id() {
#ifdef _WIN32
        return 0;
#else
        return static_cast<long>(getpid());
#endif
    }
    std::mutex mu_;
    std::array<std::uint8_t, kSaltSize * 256> buf_{};
    std::size_t pos_ = sizeof(buf_);
    long owner_ = -1;
};

}  // namespace

void draw_salt(std::span<std::uint8_t> out) {
    static SaltPool pool;
    pool.take(out);
}

// ---- writer ------------------------------------------------------------------------

AesWriter::AesWriter(Sink& out, std::shared_ptr<AesContext> ctx) : out_(out), ctx_(std::move(ctx)), ctr_(*ctx_) {}

// The context may be shared and outlive this writer, so the entry's keys are replaced here.
// Another writer on the same context must therefore start only after this one is gone.
AesWriter::~AesWriter() { ctx_->clear(); }

// With header_out the salt and verifier go to the caller, who has to place them before the
// ciphertext; without it they are written to out at once. A null ctx gets a new context.
Result<std::unique_ptr<AesWriter>> AesWriter::start(Sink& out, const PasswordSource& password,
                                                    std::shared_ptr<AesContext> ctx,
                                                    std::array<std::uint8_t, kAesHeaderSize>* header_out) {
    if (!ctx) ctx = std::make_shared<AesContext>();
    std::array<std::uint8_t, kAesHeaderSize> header{};
    draw_salt(std::span<std::uint8_t>(header.data(), kSaltSize));
    {
        AesKeys keys;
        aes_keys(password, std::span<const std::uint8_t>(header.data(), kSaltSize), keys);
        std::memcpy(header.data() + kSaltSize, keys.verifier.data(), kVerifierSize);
        ctx->set_keys(keys.enc, keys.auth);
    }  // the key copies are wiped here; the contexts keep what they need
    std::unique_ptr<AesWriter> w(new AesWriter(out, std::move(ctx)));
    if (header_out != nullptr) {
        *header_out = header;
    } else {
        QN_TRY_STATUS(out.write(header));
    }
    return w;
}

// For keys derived beforehand: they must come from this same salt, or a reader deriving its own
// from the header would not match. A salt with its keys may serve one entry only, because each
// writer's counter starts over and a second entry would repeat the keystream. The caller's keys
// are wiped.
Result<std::unique_ptr<AesWriter>> AesWriter::start_keyed(Sink& out, std::span<const std::uint8_t, kSaltSize> salt,
                                                          AesKeys& keys, std::shared_ptr<AesContext> ctx,
                                                          std::array<std::uint8_t, kAesHeaderSize>* header_out) {
    if (!ctx) ctx = std::make_shared<AesContext>();
    std::array<std::uint8_t, kAesHeaderSize> header{};
    std::memcpy(header.data(), salt.data(), kSaltSize);
    std::memcpy(header.data() + kSaltSize, keys.verifier.data(), kVerifierSize);
    ctx->set_keys(keys.enc, keys.auth);
    keys.wipe();
    std::unique_ptr<AesWriter> w(new AesWriter(out, std::move(ctx)));
    if (header_out != nullptr) {
        *header_out = header;
    } else {
        QN_TRY_STATUS(out.write(header));
    }
    return w;
}

Status AesWriter::write(std::span<const std::uint8_t> data) {
    if (data.empty()) return ok();
    std::vector<std::uint8_t>& buf = ctx_->out_buffer();
    if (buf.size() < data.size()) buf.resize(data.size());
    return out_.write(encrypt(data, buf.data()));
}

// The MAC covers the ciphertext, not the plain data, so it is updated after the XOR. The target
// needs room for data.size() bytes.
std::span<const std::uint8_t> AesWriter::encrypt(std::span<const std::uint8_t> data, std::uint8_t* to) {
    ctr_.xor_stream(data.data(), to, data.size());
    std::span<const std::uint8_t> enc(to, data.size());
    ctx_->mac_update(enc);
    return enc;
}

void AesWriter::append(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
    // The resize may move the buffer, so the place is kept as an offset; for the same reason data
    // must not point into out.
    const std::size_t at = out.size();
    out.resize(at + data.size());
    encrypt(data, out.data() + at);
}

// Call once, after the last data, since reading the digest finalizes it. Only the first kMacSize
// of its 20 bytes are stored.
Status AesWriter::write_mac() {
    auto digest = ctx_->mac_finish();
    return out_.write(std::span<const std::uint8_t>(digest.data(), kMacSize));
}

void AesWriter::append_mac(std::vector<std::uint8_t>& out) {
    auto digest = ctx_->mac_finish();
    out.insert(out.end(), digest.begin(), digest.begin() + kMacSize);
}

// ---- reader ------------------------------------------------------------------------

namespace {
const char* const kTooShort = "zip: encrypted entry too short";
}

AesReader::AesReader(Source& src, PasswordSource password) : src_(src), password_(std::move(password)) {}

AesReader::~AesReader() {
    if (!plain_.empty()) crypto::wipe(plain_.data(), plain_.size());
    if (ctx_) ctx_->clear();
}

Status AesReader::start() {
    std::array<std::uint8_t, kAesHeaderSize> header{};
    std::size_t got = 0;
    while (got < header.size()) {
        QN_TRY(std::size_t n, src_.read(std::span<std::uint8_t>(header.data() + got, header.size() - got)));
        if (n == 0) return fail(kTooShort);
        got += n;
    }
    AesKeys keys;
    aes_keys(password_, std::span<const std::uint8_t>(header.data(), kSaltSize), keys);
    // The verifier has two bytes, so about one wrong password in 65536 passes here; the MAC check
    // in fill() then refuses the entry at its end.
    if (!crypto::constant_time_equal(keys.verifier, std::span<const std::uint8_t>(header.data() + kSaltSize, kVerifierSize)))
        return fail("zip: bad password");
    ctx_ = std::make_unique<AesContext>();
    ctx_->set_keys(keys.enc, keys.auth);
    ctr_ = std::make_unique<WinzipCtr>(*ctx_);
    chunk_.resize(kChunk);
    held_.reserve(kChunk + kMacSize);
    plain_.resize(kChunk + kMacSize);
    return ok();
}

// Where the MAC starts is unknown until the source ends, so the last kMacSize bytes read are held
// back. With a 10-byte MAC, 10 held and 100 new bytes make 110: 100 are authenticated and
// decrypted, 10 stay. Plain bytes thus go out before the MAC is checked, and a caller must read to
// the end to learn whether the entry is intact.
Status AesReader::fill() {
    QN_TRY(std::size_t n, src_.read(chunk_));
    if (n == 0) {
        if (held_.size() != kMacSize) return fail(kTooShort);
        auto digest = ctx_->mac_finish();
        if (!crypto::constant_time_equal(std::span<const std::uint8_t>(digest.data(), kMacSize), held_))
            return fail("zip: authentication failed");
        end_ = true;
        return ok();
    }
    held_.insert(held_.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(n));
    if (held_.size() > kMacSize) {
        const std::size_t take = held_.size() - kMacSize;
        ctx_->mac_update(std::span<const std::uint8_t>(held_.data(), take));
        ctr_->xor_stream(held_.data(), plain_.data(), take);
        out_pos_ = 0;
        out_end_ = take;
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return ok();
}

Result<std::size_t> AesReader::read(std::span<std::uint8_t> out) {
    if (!started_) {
        // Set before start() runs, and errors stay in err_, so a failed start or fill is not
        // retried and later reads return the same error.
        started_ = true;
        if (auto s = start(); !s) err_ = s.error();
    }
    while (out_pos_ == out_end_) {
        if (err_) return fail(*err_);
        if (end_) return 0;
        if (out.empty()) return 0;
        if (auto s = fill(); !s) err_ = s.error();
    }
    const std::size_t n = std::min(out.size(), out_end_ - out_pos_);
    std::memcpy(out.data(), plain_.data() + out_pos_, n);
    out_pos_ += n;
    return n;
}

}  // namespace qn::zip
