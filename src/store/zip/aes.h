#pragma once
// WinZip AES (AE-1, AES-256) for archive entries: the encrypting writer that sits between
// the deflate compressor and the archive file, and the decrypting reader used to read an
// entry back. Each entry has its own salt, so its own keys.
//
// Entry data: salt (16) | password verifier (2) | ciphertext | authentication code (10).
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"

namespace qn::zip {

inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kVerifierSize = 2;
inline constexpr std::size_t kMacSize = 10;
inline constexpr std::size_t kAesHeaderSize = kSaltSize + kVerifierSize;
inline constexpr unsigned kKdfIterations = 1000;

// Lends the password to `use` for one key derivation; the lender wipes its copy after.
// The default is the archive password (with_archive_password); tests lend others.
using PasswordSource = std::function<void(const std::function<void(std::span<const std::uint8_t>)>&)>;
PasswordSource archive_password();

// The keys of one entry. Wiped when destroyed.
struct AesKeys {
    std::array<std::uint8_t, 32> enc{};
    std::array<std::uint8_t, 32> auth{};
    std::array<std::uint8_t, 2> verifier{};
    AesKeys() = default;
    AesKeys(const AesKeys&) = delete;
    AesKeys& operator=(const AesKeys&) = delete;
    ~AesKeys() { wipe(); }
    void wipe();
};

// A fresh salt from the random source (batched; safe from any thread).
void draw_salt(std::span<std::uint8_t> out);

// PBKDF2-HMAC-SHA1 (1000 iterations, 66 bytes) of the password and the salt.
void aes_keys(const PasswordSource& password, std::span<const std::uint8_t> salt, AesKeys& out);

// The AES-256 block cipher and HMAC-SHA1 of one entry, keyed again for every entry
// rather than opened anew: on Windows libgcrypt polls the system for entropy whenever a
// context is opened, which costs more than writing a small entry.
class AesContext {
public:
    AesContext();
    ~AesContext();
    AesContext(const AesContext&) = delete;
    AesContext& operator=(const AesContext&) = delete;

    void set_keys(std::span<const std::uint8_t> enc32, std::span<const std::uint8_t> auth32);
    // Replaces the keys with zeros once an entry is done.
    void clear();
    // In place; whole 16-byte blocks.
    void encrypt_blocks(std::span<std::uint8_t> blocks);
    void mac_update(std::span<const std::uint8_t> data);
    std::array<std::uint8_t, 20> mac_finish();
    // The writers' room for encrypted bytes, kept across entries: ciphertext, never wiped.
    std::vector<std::uint8_t>& out_buffer() { return out_; }

private:
    void* cipher_ = nullptr;
    void* mac_ = nullptr;
    std::vector<std::uint8_t> out_;
};

// WinZip's counter mode: a 16-byte little-endian counter, incremented before each block,
// so the first keystream block encrypts the value 1. Blocks are encrypted in batches.
class WinzipCtr {
public:
    // Over a keyed context (the counter starts afresh).
    explicit WinzipCtr(AesContext& ctx) : ctx_(&ctx) {}
    // With a context of its own.
    explicit WinzipCtr(std::span<const std::uint8_t> key32);
    ~WinzipCtr();
    WinzipCtr(const WinzipCtr&) = delete;
    WinzipCtr& operator=(const WinzipCtr&) = delete;
    // dst = src XOR keystream; encrypts and decrypts alike. dst may equal src.
    void xor_stream(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);

private:
    static constexpr std::size_t kBatchBlocks = 256;
    std::unique_ptr<AesContext> own_;
    AesContext* ctx_;
    std::array<std::uint8_t, 16> counter_{};
    std::array<std::uint8_t, 16 * kBatchBlocks> stream_{};
    std::size_t pos_ = 0;    // next keystream byte
    std::size_t avail_ = 0;  // keystream bytes made
};

// Where encrypted bytes go.
class Sink {
public:
    virtual ~Sink() = default;
    // All of `data`, or an error.
    virtual Status write(std::span<const std::uint8_t> data) = 0;
};

// Where a reader's bytes come from: 0 bytes means the end.
class Source {
public:
    virtual ~Source() = default;
    virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

class AesWriter {
public:
    // Draws the salt, derives the keys, and writes salt and verifier to `out`. `ctx` is
    // keyed for this entry (a new one when none is given) and cleared when it ends.
    static Result<std::unique_ptr<AesWriter>> start(Sink& out, const PasswordSource& password,
                                                    std::shared_ptr<AesContext> ctx = nullptr,
                                                    std::array<std::uint8_t, kAesHeaderSize>* header = nullptr);
    // The same with a salt and the keys derived from it ahead of need; `keys` are wiped.
    // With `header`, salt and verifier are put there for the caller to write instead.
    static Result<std::unique_ptr<AesWriter>> start_keyed(Sink& out, std::span<const std::uint8_t, kSaltSize> salt,
                                                          AesKeys& keys, std::shared_ptr<AesContext> ctx = nullptr,
                                                          std::array<std::uint8_t, kAesHeaderSize>* header = nullptr);
    ~AesWriter();
    AesWriter(const AesWriter&) = delete;
    AesWriter& operator=(const AesWriter&) = delete;

    // Encrypts, authenticates and writes; all of `data` or an error.
    Status write(std::span<const std::uint8_t> data);
    // Encrypts and authenticates `data` onto the end of `out` instead of writing it.
    void append(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);
    // The 10-byte authentication code; once, after the last write.
    Status write_mac();
    // The same, onto the end of `out`.
    void append_mac(std::vector<std::uint8_t>& out);

private:
    AesWriter(Sink& out, std::shared_ptr<AesContext> ctx);
    // Encrypts `data` to `to` and authenticates the result, which it returns.
    std::span<const std::uint8_t> encrypt(std::span<const std::uint8_t> data, std::uint8_t* to);
    Sink& out_;
    std::shared_ptr<AesContext> ctx_;
    WinzipCtr ctr_;
};

// Reads an entry's data back: decrypted bytes, and the end only once the authentication
// code has been checked. Holds back the last 10 bytes it has read, which may be the code.
class AesReader final : public Source {
public:
    AesReader(Source& src, PasswordSource password);
    ~AesReader() override;
    AesReader(const AesReader&) = delete;
    AesReader& operator=(const AesReader&) = delete;

    // Decrypted bytes; 0 at the verified end; errors "zip: encrypted entry too short",
    // "zip: bad password", "zip: authentication failed" or the source's.
    Result<std::size_t> read(std::span<std::uint8_t> out) override;

private:
    static constexpr std::size_t kChunk = 32768;
    Status start();
    Status fill();

    Source& src_;
    PasswordSource password_;
    bool started_ = false;
    std::unique_ptr<AesContext> ctx_;
    std::unique_ptr<WinzipCtr> ctr_;
    std::vector<std::uint8_t> chunk_;
    std::vector<std::uint8_t> held_;
    std::vector<std::uint8_t> plain_;
    std::size_t out_pos_ = 0, out_end_ = 0;  // undelivered bytes of plain_
    std::optional<Error> err_;
    bool end_ = false;
};

}  // namespace qn::zip
