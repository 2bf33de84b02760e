/*
 * Checks the hashes, HMAC, PBKDF2 and AES-256 against fixed known answers, along with small
 * helpers for comparing, wiping, hex output and random bytes. Inputs are fed whole and in pieces
 * where the interface allows it, since the result must depend only on the bytes joined together.
 * The last tests cover with_archive_password, which lends the password to a callback as a span of
 * bytes.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/password.h"

namespace qn::crypto {
namespace {

// Reads two digits per byte, so "00ff" gives 0x00, 0xff. An unpaired last digit is ignored, and a
// pair that does not start with a hex digit makes stoi throw.
std::vector<std::uint8_t> unhex(std::string_view h) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// The parentheses matter: they select the constructor taking a count and a value, where braces
// would mean a list of two elements.
std::vector<std::uint8_t> repeat(std::uint8_t b, std::size_t n) { return std::vector<std::uint8_t>(n, b); }

TEST(MultiHash, KnownDigests) {
    struct Case {
        std::string input;
        const char* md5;
        const char* sha1;
        const char* sha256;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    MultiHash reused;  // reset after each finish, as the copy's digests are
    for (const auto& c : cases) {
        reused.update(as_bytes(c.input));
        auto r = reused.finish();
        EXPECT_EQ(r.md5, c.md5) << "reused handle, " << c.input.size() << " bytes";
        EXPECT_EQ(r.sha1, c.sha1) << "reused handle, " << c.input.size() << " bytes";
        EXPECT_EQ(r.sha256, c.sha256) << "reused handle, " << c.input.size() << " bytes";
        reused.reset();
        // Fed whole and in uneven pieces: the digests must not depend on the chunking.
        for (std::size_t chunk : {c.input.size() + 1, std::size_t{1}, std::size_t{4097}}) {
            // One-byte pieces would mean a million update calls for the longest input, so only the
            // short inputs are split that finely.
            if (chunk == 1 && c.input.size() > 1000) continue;
            MultiHash h;
            // For the empty input the loop never runs, so finish must give the right digests
            // without any update. With 4097-byte pieces, the million bytes take 244 full pieces
            // and one of 332, and the cuts drift across the hashes' 64-byte blocks.
            for (std::size_t off = 0; off < c.input.size(); off += chunk)
                h.update(as_bytes(std::string_view(c.input).substr(off, chunk)));
            auto d = h.finish();
            EXPECT_EQ(d.md5, c.md5) << c.input.size() << " bytes, chunk " << chunk;
            EXPECT_EQ(d.sha1, c.sha1) << c.input.size() << " bytes, chunk " << chunk;
            EXPECT_EQ(d.sha256, c.sha256) << c.input.size() << " bytes, chunk " << chunk;
        }
        EXPECT_EQ(sha256_hex(as_bytes(c.input)), c.sha256);
    }
}

TEST(Sha256, RawDigestMatchesHex) {
    Sha256 h;
    h.update(as_bytes("ab"));
    h.update(as_bytes("c"));
    auto d = h.finish();
    EXPECT_EQ(hex(d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HmacSha1, Rfc2202) {
    struct Case {
        std::vector<std::uint8_t> key;
        std::vector<std::uint8_t> data;
        const char* mac;
    };
    // Copies the characters only; the literal's closing zero is not part of the key or data.
    auto str = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    // The 80-byte keys exceed SHA-1's 64-byte block, so HMAC must hash them down to 20 bytes
    // before use.
    Case cases[] = {
        {repeat(0x0b, 20), str("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {str("Jefe"), str("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {repeat(0xaa, 20), repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {repeat(0xaa, 80), str("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {repeat(0xaa, 80), str("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto& c : cases) {
        HmacSha1 h(c.key);
        // Two updates, to check that the MAC covers the concatenation.
        std::size_t half = c.data.size() / 2;
        h.update(Bytes(c.data).first(half));
        h.update(Bytes(c.data).subspan(half));
        EXPECT_EQ(hex(h.finish()), c.mac);
    }
}

TEST(Pbkdf2Sha1, Rfc6070) {
    struct Case {
        std::string password, salt;
        unsigned iterations;
        std::size_t length;
        const char* key;
    } cases[] = {
        {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const auto& c : cases) {
        // The size of out sets how much key is derived. SHA-1 gives 20 bytes per block, so 25
        // needs a second block cut to 5 bytes, and 16 cuts the first one short.
        std::vector<std::uint8_t> out(c.length);
        pbkdf2_sha1(as_bytes(c.password), as_bytes(c.salt), c.iterations, out);
        EXPECT_EQ(hex(out), c.key) << c.iterations << " iterations";
    }
}

TEST(Aes256, Fips197AppendixC3) {
    auto key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    Aes256 aes(key);
    // Three blocks in one call: equal plaintext blocks give equal ciphertext (ECB), and
    // a batch encrypts each block on its own.
    auto blocks = unhex("00112233445566778899aabbccddeeff"
                        "00000000000000000000000000000000"
                        "00112233445566778899aabbccddeeff");
    // Encrypts in place, so blocks holds the ciphertext afterwards.
    aes.encrypt_blocks(blocks);
    // Each 16-byte block is 32 hex digits, so the three blocks start at 0, 32 and 64.
    std::string h = hex(blocks);
    EXPECT_EQ(h.substr(0, 32), "8ea2b7ca516745bfeafc49904b496089");
    EXPECT_EQ(h.substr(64, 32), "8ea2b7ca516745bfeafc49904b496089");
    EXPECT_NE(h.substr(32, 32), h.substr(0, 32));

    // 17 bytes is not a whole number of 16-byte blocks and must be refused, as must the 16-byte
    // key below, half of what AES-256 takes.
    std::vector<std::uint8_t> odd(17);
    EXPECT_THROW(aes.encrypt_blocks(odd), std::invalid_argument);
    EXPECT_THROW(Aes256(Bytes(key).first(16)), std::invalid_argument);
}

TEST(Crypto, Helpers) {
    std::array<std::uint8_t, 4> a{1, 2, 3, 4}, b{1, 2, 3, 4}, c{1, 2, 3, 5};
    EXPECT_TRUE(constant_time_equal(a, b));
    EXPECT_FALSE(constant_time_equal(a, c));
    // Spans of different length are unequal even though the first three bytes agree.
    EXPECT_FALSE(constant_time_equal(a, Bytes(b).first(3)));
    EXPECT_EQ(hex(std::array<std::uint8_t, 3>{0x00, 0xab, 0xff}), "00abff");

    std::array<std::uint8_t, 8> secret{9, 9, 9, 9, 9, 9, 9, 9};
    wipe(secret.data(), secret.size());
    EXPECT_EQ(secret, (std::array<std::uint8_t, 8>{}));
}

TEST(Crypto, RandomBytesDiffer) {
    std::array<std::uint8_t, 32> x{}, y{};
    random_bytes(x);
    random_bytes(y);
    // Two honest 32-byte draws are equal with a chance of 1 in 2^256. Both arrays start zeroed, so
    // the next check catches a call that left its buffer untouched.
    EXPECT_NE(x, y);
    EXPECT_NE(x, (std::array<std::uint8_t, 32>{}));
}

TEST(ArchivePassword, IsTheConfiguredFortyBytes) {
    std::string expected;
    // If the file cannot be opened, expected stays empty and the comparison at the end is skipped,
    // not failed.
    if (FILE* f = std::fopen(QN_TEST_DATA "/test-archive-password", "rb")) {
        char buf[64];
        // The length comes from fread, so zero bytes are kept and a line end in the file would
        // count as part of the password. At most 64 bytes are read.
        expected.assign(buf, std::fread(buf, 1, sizeof buf, f));
        std::fclose(f);
    }
    std::string got;
    // The callback copies the bytes out so that they can be compared after the call has returned.
    with_archive_password([&](std::span<const std::uint8_t> pw) { got.assign(pw.begin(), pw.end()); });
    // Stands before the skip, so the size is checked even where the file is unavailable.
    ASSERT_EQ(got.size(), kArchivePasswordSize);
    if (expected.empty()) GTEST_SKIP() << "test password file not reachable from this process";
    EXPECT_EQ(got, expected);
}

TEST(ArchivePassword, ExceptionsPassThrough) {
    // The callback's exception must reach the caller with its type intact.
    EXPECT_THROW(with_archive_password([](std::span<const std::uint8_t>) { throw std::runtime_error("x"); }),
                 std::runtime_error);
}

}  // namespace
}  // namespace qn::crypto
