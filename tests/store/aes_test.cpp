// WinZip AES of archive entries: key derivation, counter mode, the writer's layout and
// the reader's checks, against independent constructions from libgcrypt primitives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "store/test_files.h"
#include "store/zip/aes.h"
#include "store/zip/pbkdf2.h"

namespace qn::zip {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Repeatable test bytes. The product wraps as unsigned arithmetic, and adding 1 gives seed 0 a
// non-zero start, since an xorshift state of zero never changes.
Bytes pattern(std::size_t n, unsigned seed = 1) { return testing::xorshift_bytes(n, seed * 2654435761u + 1); }

std::string hex(std::span<const std::uint8_t> b) { return crypto::hex(b); }

struct VecSink final : Sink {
    Bytes out;
    Status write(std::span<const std::uint8_t> d) override {
        out.insert(out.end(), d.begin(), d.end());
        return ok();
    }
};

// Hands out its bytes in pieces of `step`.
struct VecSource final : Source {
    Bytes in;
    std::size_t pos = 0, step = 1 << 20;
    std::optional<Error> fail_with;
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        // Fails once half the input has been handed out, and on each later call too, because the
        // position no longer moves. With 200028 bytes read in full steps of 4096, 25 reads succeed
        // (102400 is past 100014) and the next one fails.
        if (fail_with && pos >= in.size() / 2) return fail(*fail_with);
        // The smallest of the room offered, the bytes left and the step. At the end of the input
        // this is 0, which tells the reader that no more will come.
        const std::size_t n = std::min({out.size(), in.size() - pos, step});
        std::memcpy(out.data(), in.data() + pos, n);
        pos += n;
        return n;
    }
};

// Reads to the end and returns all plaintext. On an error QN_TRY returns it at once and the bytes
// decoded so far are dropped, so damage found at the very end still fails the whole call.
Result<Bytes> read_all(AesReader& r, std::size_t buf = 7000) {
    Bytes out, tmp(buf);
    for (;;) {
        QN_TRY(std::size_t n, r.read(tmp));
        if (n == 0) return out;
        out.insert(out.end(), tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

// Encrypts in pieces and returns the complete entry. The piece size should make no difference to
// the layout, which lets tests choose awkward ones such as 3333.
Bytes encrypt(const Bytes& plain, const PasswordSource& pw = archive_password(), std::size_t piece = 4096) {
    VecSink sink;
    auto w = AesWriter::start(sink, pw);
    EXPECT_TRUE(w) << w.error().message();
    // An empty plaintext skips this loop, so the entry then consists of salt, verifier and code
    // alone.
    for (std::size_t off = 0; off < plain.size(); off += piece) {
        const std::size_t n = std::min(piece, plain.size() - off);
        EXPECT_TRUE((*w)->write(std::span<const std::uint8_t>(plain.data() + off, n)));
    }
    // Has to come after the last write, because the code covers all of the ciphertext and ends the
    // entry.
    EXPECT_TRUE((*w)->write_mac());
    return sink.out;
}

Result<Bytes> decrypt(const Bytes& data, const PasswordSource& pw = archive_password(), std::size_t step = 1 << 20) {
    VecSource src;
    src.in = data;
    src.step = step;
    AesReader r(src, pw);
    return read_all(r);
}

// Every compression path this processor can run (a missing one falls back to the best).
constexpr Sha1Path kPaths[] = {Sha1Path::ShaInstructions, Sha1Path::Sse2, Sha1Path::Portable};

TEST(Pbkdf2, MatchesPublishedVectors) {
    // Strings with a zero byte inside are built with an explicit length, 9 and 5, or they would
    // end at that byte.
    struct Case {
        std::string password, salt;
        unsigned iterations;
        std::size_t len;
        std::string want;
    } cases[] = {
        {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (Sha1Path path : kPaths) {
        // The choice is global to the process, so it is set back to Best after the loop for the
        // tests that follow.
        sha1_force_path(path);
        for (const auto& c : cases) {
            Bytes out(c.len);
            pbkdf2_hmac_sha1(bytes_of(c.password), bytes_of(c.salt), c.iterations, out);
            // Prints the path really in use, which may differ from the one asked for when the
            // processor lacks it.
            EXPECT_EQ(hex(out), c.want) << c.password << " " << c.iterations << " " << sha1_path_name(sha1_path());
        }
    }
    sha1_force_path(Sha1Path::Best);
}

// Every shape of input the derivation handles: passwords around the HMAC block size,
// salts that push the first HMAC message into a second block, outputs that end inside
// a block and need more than the four lanes.
TEST(Pbkdf2, MatchesLibgcryptForEveryShape) {
    for (Sha1Path path : kPaths) {
        sha1_force_path(path);
        // Passwords over 64 bytes are hashed first by HMAC, hence 64 and 65. A salt of 60 plus the
        // 4-byte block index, the padding byte and the 8-byte length makes 73, more than one
        // 64-byte block. Output of 81 bytes is one more than four lanes of 20 can give, and 66
        // ends 6 bytes into the fourth.
        for (std::size_t pl : {1, 20, 40, 63, 64, 65, 100})
            for (std::size_t sl : {1, 16, 43, 44, 60, 130})
                for (unsigned it : {1u, 2u, 3u, 1000u})
                    for (std::size_t ol : {1, 19, 20, 21, 66, 81, 100}) {
                        const Bytes pw = pattern(pl, 3), salt = pattern(sl, 5);
                        Bytes got(ol), want(ol);
                        pbkdf2_hmac_sha1(pw, salt, it, got);
                        // The reference result comes from a separate implementation, so an error
                        // in the code under test is not repeated here.
                        crypto::pbkdf2_sha1(pw, salt, it, want);
                        ASSERT_EQ(hex(got), hex(want))
                            << pl << "/" << sl << "/" << it << "/" << ol << " " << sha1_path_name(sha1_path());
                    }
    }
    sha1_force_path(Sha1Path::Best);
}

TEST(WinzipCtr, CountsLittleEndianFromOne) {
    const Bytes key = pattern(32, 9);
    // 300 blocks: the first byte of the counter wraps at block 256 and carries.
    const std::size_t blocks = 300;
    // Starts as zeros, so the upper 14 bytes of each counter block need no further work.
    Bytes want(16 * blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t value = b + 1;
        // Block index 255 holds the value 256 and so the bytes 00 01; the last one, 300, holds 2c
        // 01. A counter that dropped the carry would repeat earlier keystream.
        want[16 * b] = static_cast<std::uint8_t>(value & 0xff);
        want[16 * b + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    crypto::Aes256 aes(key);
    // Encrypts the counters in place, which turns them into the expected keystream.
    aes.encrypt_blocks(want);

    // The keystream is what XOR with zeros gives, however the calls are cut.
    for (std::size_t piece : {std::size_t(1), std::size_t(5), std::size_t(16), std::size_t(17), std::size_t(4096),
                              want.size()}) {
        // A new counter for each piece size, because the object continues its stream from call to
        // call.
        WinzipCtr ctr(key);
        Bytes got(want.size(), 0);
        for (std::size_t off = 0; off < got.size(); off += piece) {
            const std::size_t n = std::min(piece, got.size() - off);
            // Source and destination are the same buffer. Pieces of 5 or 17 end inside a 16-byte
            // block, so the unused keystream of that block must carry over to the next call.
            ctr.xor_stream(got.data() + off, got.data() + off, n);
        }
        EXPECT_EQ(hex(got), hex(want)) << "pieces of " << piece;
    }
}

// The layout of an encrypted entry, rebuilt from the published scheme with the test
// password: salt, verifier from derived bytes 64-65, counter-mode ciphertext, and the
// first 10 bytes of HMAC-SHA1 over the ciphertext.
TEST(AesWriter, WritesTheWinzipLayoutForTheArchivePassword) {
    const Bytes plain = pattern(70000, 2);
    const Bytes out = encrypt(plain);
    // 16 + 2 + 70000 + 10 = 70028 bytes.
    ASSERT_EQ(out.size(), kSaltSize + kVerifierSize + plain.size() + kMacSize);

    const std::string pw = testing::test_password();
    ASSERT_EQ(pw.size(), 40u);
    // 66 derived bytes: 0-31 are the encryption key, 32-63 the key of the authentication code,
    // 64-65 the verifier.
    Bytes derived(66);
    // The salt differs for each entry, so it is taken from the output itself; the keys can't be
    // derived without it.
    crypto::pbkdf2_sha1(bytes_of(pw), std::span<const std::uint8_t>(out.data(), kSaltSize), 1000, derived);
    EXPECT_EQ(out[16], derived[64]);
    EXPECT_EQ(out[17], derived[65]);

    // The ciphertext starts after 16 bytes of salt and 2 of verifier, and is as long as the
    // plaintext because counter mode adds no padding.
    const std::span<const std::uint8_t> cipher(out.data() + 18, plain.size());
    WinzipCtr ctr(std::span<const std::uint8_t>(derived.data(), 32));
    Bytes dec(plain.size());
    ctr.xor_stream(cipher.data(), dec.data(), dec.size());
    EXPECT_TRUE(dec == plain);

    crypto::HmacSha1 mac(std::span<const std::uint8_t>(derived.data() + 32, 32));
    // The code is computed over the ciphertext and not the plaintext, so a reader can check it
    // without a correct decryption.
    mac.update(cipher);
    const auto digest = mac.finish();
    EXPECT_EQ(hex(std::span<const std::uint8_t>(out.data() + 18 + plain.size(), 10)),
              hex(std::span<const std::uint8_t>(digest.data(), 10)));
}

TEST(AesWriter, SameContentTwiceDiffersCompletely) {
    const Bytes plain = pattern(1000, 4);
    const Bytes a = encrypt(plain), b = encrypt(plain);
    ASSERT_EQ(a.size(), b.size());
    // A different salt gives different keys, and this is what keeps equal plaintexts from sharing
    // a keystream.
    EXPECT_NE(hex(std::span(a).first(16)), hex(std::span(b).first(16)));
    std::size_t same = 0;
    // Compares the 1000 ciphertext bytes and the 10 of the code, counting equal positions; about
    // four are expected by chance, far below the limit of 30.
    for (std::size_t i = 18; i < a.size(); ++i) same += a[i] == b[i];
    EXPECT_LT(same, 30u);  // about 1000/256 by chance
}

TEST(AesReader, RoundTripsEverySizeAndReadPattern) {
    // Sizes sit around 10, the length of the code, and around 32768, so that a boundary falls just
    // before, on and just after each.
    for (std::size_t n : {0, 1, 10, 11, 32767, 32768, 32769, 100000}) {
        const Bytes plain = pattern(n, static_cast<unsigned>(n));
        const Bytes data = encrypt(plain, archive_password(), 3333);
        // The reader is not told where the ciphertext ends, so it must hold back the last 10 bytes
        // until the source runs dry. Steps of 1, 9 and 10 split that tail in different ways.
        for (std::size_t step : {std::size_t(1), std::size_t(9), std::size_t(10), std::size_t(4099), std::size_t(1) << 20}) {
            // Leaves out byte-by-byte reading for the 100000-byte entry only; the smaller sizes
            // still cover it.
            if (step == 1 && n > 40000) continue;
            auto got = decrypt(data, archive_password(), step);
            ASSERT_TRUE(got) << n << "/" << step << ": " << got.error().message();
            EXPECT_TRUE(*got == plain) << n << "/" << step;
        }
    }
}

TEST(AesReader, EmptyEntryStillCarriesSaltVerifierAndCode) {
    const Bytes data = encrypt({});
    // 16 + 2 + 0 + 10, the smallest entry the reader accepts; one of 27 bytes is too short.
    EXPECT_EQ(data.size(), 28u);
    auto got = decrypt(data);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->empty());
}

TEST(AesReader, RejectsDamage) {
    const Bytes plain = pattern(5000, 7);
    // 5028 bytes: ciphertext at 18 to 5017 and the code in the last 10, so size() - 11 in the
    // cases below is the last ciphertext byte. Cutting one byte shifts the code into the
    // ciphertext, so it fails authentication and is not called too short.
    const Bytes good = encrypt(plain);
    struct Case {
        const char* what;
        std::function<Bytes()> make;
        const char* want;
    } cases[] = {
        {"nothing", [] { return Bytes{}; }, "zip: encrypted entry too short"},
        {"17 bytes", [&] { return Bytes(good.begin(), good.begin() + 17); }, "zip: encrypted entry too short"},
        {"header only", [&] { return Bytes(good.begin(), good.begin() + 18); }, "zip: encrypted entry too short"},
        {"header and 9", [&] { return Bytes(good.begin(), good.begin() + 27); }, "zip: encrypted entry too short"},
        {"first cipher bit",
         [&] {
             Bytes b = good;
             b[18] ^= 0x01;
             return b;
         },
         "zip: authentication failed"},
        {"last cipher bit",
         [&] {
             Bytes b = good;
             b[b.size() - 11] ^= 0x80;
             return b;
         },
         "zip: authentication failed"},
        {"code bit",
         [&] {
             Bytes b = good;
             b[b.size() - 1] ^= 0x01;
             return b;
         },
         "zip: authentication failed"},
        {"one byte cut", [&] { return Bytes(good.begin(), good.end() - 1); }, "zip: authentication failed"},
        {"verifier",
         [&] {
             Bytes b = good;
             b[16] ^= 0xff;
             return b;
         },
         "zip: bad password"},
    };
    for (const auto& c : cases) {
        // The source hands out 1000 bytes at a time, so the damage has to be found across several
        // reads.
        auto got = decrypt(c.make(), archive_password(), 1000);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().message(), c.want) << c.what;
    }

    // The right length but other content: the error must name the password, as with a changed
    // verifier, and not report damage.
    auto wrong = decrypt(good, testing::password_source(std::string(40, 'x')));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "zip: bad password");
}

TEST(AesReader, PassesSourceErrorsThroughAndStaysFailed) {
    VecSource src;
    src.in = encrypt(pattern(200000, 8));
    src.step = 4096;
    src.fail_with = Error("read archive.zip: input/output error");
    AesReader r(src, archive_password());
    auto got = read_all(r);
    ASSERT_FALSE(got);
    // The source's message arrives unchanged; it must not turn into an authentication failure just
    // because the input stopped early.
    EXPECT_EQ(got.error().message(), "read archive.zip: input/output error");
    Bytes tmp(10);
    // A reader that has failed must fail again. Returning 0 here would look like the normal end of
    // a complete entry.
    auto again = r.read(tmp);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "read archive.zip: input/output error");
}

}  // namespace
}  // namespace qn::zip
