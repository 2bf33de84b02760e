/*
 * Derives key bytes from a password and a salt with PBKDF2-HMAC-SHA1, working on up to four
 * 20-byte output blocks at a time. The password is first reduced to two SHA-1 states, one per HMAC
 * pad, and each later HMAC resumes from copies of them. The first iteration of a block goes
 * through the general sha1_continue; the remaining ones go to one of three loops (SHA
 * instructions, SSE2 or portable) that compute the same values and differ in speed. The loop is
 * picked from what the processor reports, optionally lowered by a process-wide override. Buffers
 * that held key-derived words are wiped along the way, and the stack is overwritten last.
 */
#include "store/zip/pbkdf2.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "base/crypto.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Gates both x86 loops, the SSE2 one as well as the SHA one, together with their cases in the
// dispatch switch.
#define QN_SHA_NI 1
#else
#define QN_SHA_NI 0
#endif

namespace qn::zip {
namespace {

using State = std::array<std::uint32_t, 5>;
// The standard SHA-1 starting state, used for the pad blocks and for hashing a long password.
constexpr State kIv = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
// Length, in bits, of an HMAC-SHA1 inner or outer message: one pad block and a digest.
constexpr std::uint32_t kPaddedDigestBits = (64 + 20) * 8;

// `n` must be 1 to 31: with 0 the right shift would be by 32, which is undefined. The rounds use
// 1, 5 and 30.
inline std::uint32_t rol(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// SHA-1 reads its words big-endian, so bytes 01 02 03 04 give 0x01020304 whatever the machine's
// byte order.
inline std::uint32_t load_be(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Rounds of the portable compression: a 16-word rolling schedule, fully unrolled.
#define QN_SHA1_W(i) (w[(i) & 15] = rol(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
// Changes only `e` and `b`. The five variables are not moved; the callers rotate the argument
// names instead, so after five rounds every name is back in its own place. This is why the loops
// step by 5.
#define QN_SHA1_R(a, b, c, d, e, f, k, wi)        \
    e += rol(a, 5) + (f) + (k) + (wi);            \
    b = rol(b, 30);
// F1 takes the bits of c where b is set and those of d elsewhere, F2 is parity and F3 is the
// majority of the three.
#define QN_SHA1_F1(b, c, d) (d ^ (b & (c ^ d)))
#define QN_SHA1_F2(b, c, d) (b ^ c ^ d)
#define QN_SHA1_F3(b, c, d) ((b & c) | (d & (b | c)))

// Advances `st` by one 64-byte block, given as 16 big-endian words already loaded. The words are
// copied because the schedule overwrites them in place, so the caller's block stays as it was.
void compress_portable(State& st, const std::uint32_t block[16]) {
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = block[i];
    std::uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
    int i = 0;
    for (; i < 15; i += 5) {
        QN_SHA1_R(a, b, c, d, e, QN_SHA1_F1(b, c, d), 0x5A827999u, w[i]);
        QN_SHA1_R(e, a, b, c, d, QN_SHA1_F1(a, b, c), 0x5A827999u, w[i + 1]);
        QN_SHA1_R(d, e, a, b, c, QN_SHA1_F1(e, a, b), 0x5A827999u, w[i + 2]);
        QN_SHA1_R(c, d, e, a, b, QN_SHA1_F1(d, e, a), 0x5A827999u, w[i + 3]);
        QN_SHA1_R(b, c, d, e, a, QN_SHA1_F1(c, d, e), 0x5A827999u, w[i + 4]);
    }
    // i == 15
    QN_SHA1_R(a, b, c, d, e, QN_SHA1_F1(b, c, d), 0x5A827999u, w[15]);
    // From round 16 the schedule word is computed as it is used: W(16) mixes slots 13, 8, 2 and 0
    // and lands in slot 0. The macro assigns, so each index must be evaluated exactly once and in
    // ascending order.
    QN_SHA1_R(e, a, b, c, d, QN_SHA1_F1(a, b, c), 0x5A827999u, QN_SHA1_W(16));
    QN_SHA1_R(d, e, a, b, c, QN_SHA1_F1(e, a, b), 0x5A827999u, QN_SHA1_W(17));
    QN_SHA1_R(c, d, e, a, b, QN_SHA1_F1(d, e, a), 0x5A827999u, QN_SHA1_W(18));
    QN_SHA1_R(b, c, d, e, a, QN_SHA1_F1(c, d, e), 0x5A827999u, QN_SHA1_W(19));
    for (i = 20; i < 40; i += 5) {
        QN_SHA1_R(a, b, c, d, e, QN_SHA1_F2(b, c, d), 0x6ED9EBA1u, QN_SHA1_W(i));
        QN_SHA1_R(e, a, b, c, d, QN_SHA1_F2(a, b, c), 0x6ED9EBA1u, QN_SHA1_W(i + 1));
        QN_SHA1_R(d, e, a, b, c, QN_SHA1_F2(e, a, b), 0x6ED9EBA1u, QN_SHA1_W(i + 2));
        QN_SHA1_R(c, d, e, a, b, QN_SHA1_F2(d, e, a), 0x6ED9EBA1u, QN_SHA1_W(i + 3));
        QN_SHA1_R(b, c, d, e, a, QN_SHA1_F2(c, d, e), 0x6ED9EBA1u, QN_SHA1_W(i + 4));
    }
    for (; i < 60; i += 5) {
        QN_SHA1_R(a, b, c, d, e, QN_SHA1_F3(b, c, d), 0x8F1BBCDCu, QN_SHA1_W(i));
        QN_SHA1_R(e, a, b, c, d, QN_SHA1_F3(a, b, c), 0x8F1BBCDCu, QN_SHA1_W(i + 1));
        QN_SHA1_R(d, e, a, b, c, QN_SHA1_F3(e, a, b), 0x8F1BBCDCu, QN_SHA1_W(i + 2));
        QN_SHA1_R(c, d, e, a, b, QN_SHA1_F3(d, e, a), 0x8F1BBCDCu, QN_SHA1_W(i + 3));
        QN_SHA1_R(b, c, d, e, a, QN_SHA1_F3(c, d, e), 0x8F1BBCDCu, QN_SHA1_W(i + 4));
    }
    for (; i < 80; i += 5) {
        QN_SHA1_R(a, b, c, d, e, QN_SHA1_F2(b, c, d), 0xCA62C1D6u, QN_SHA1_W(i));
        QN_SHA1_R(e, a, b, c, d, QN_SHA1_F2(a, b, c), 0xCA62C1D6u, QN_SHA1_W(i + 1));
        QN_SHA1_R(d, e, a, b, c, QN_SHA1_F2(e, a, b), 0xCA62C1D6u, QN_SHA1_W(i + 2));
        QN_SHA1_R(c, d, e, a, b, QN_SHA1_F2(d, e, a), 0xCA62C1D6u, QN_SHA1_W(i + 3));
        QN_SHA1_R(b, c, d, e, a, QN_SHA1_F2(c, d, e), 0xCA62C1D6u, QN_SHA1_W(i + 4));
    }
    // The old state is added back in, as SHA-1 requires. `st` therefore has to hold the input
    // state until here.
    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
    st[4] += e;
}

#undef QN_SHA1_W
#undef QN_SHA1_R
#undef QN_SHA1_F1
#undef QN_SHA1_F2
#undef QN_SHA1_F3

// Overwrites the stack below the caller, where the compressions left key-derived words.
__attribute__((noinline)) void burn_stack() {
    // Volatile keeps the stores from being dropped as dead, and noinline gives the array a frame
    // where the finished calls had theirs. It reaches about 4096 bytes down, no further.
    volatile std::uint8_t scratch[4096];
    for (auto& b : scratch) b = 0;
}

// SHA-1 of `msg` continued from `st`, which has already consumed `done` bytes (a whole
// number of blocks). Used for the pads and the first HMAC round only.
State sha1_continue(State st, std::uint64_t done, std::span<const std::uint8_t> msg) {
    std::vector<std::uint8_t> buf(msg.begin(), msg.end());
    // The length counts the bytes already consumed too: a 20-byte message after one pad block
    // gives (64 + 20) * 8 = 672 bits.
    std::uint64_t bits = (done + msg.size()) * 8;
    // Padding is 0x80, zeros up to 56 modulo 64, then the 8-byte big-endian length. A 20-byte
    // message fills one block; a 60-byte one has no room left for the length and takes two.
    buf.push_back(0x80);
    while (buf.size() % 64 != 56) buf.push_back(0);
    for (int i = 7; i >= 0; --i) buf.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    std::uint32_t w[16];
    for (std::size_t off = 0; off < buf.size(); off += 64) {
        for (int i = 0; i < 16; ++i) w[i] = load_be(&buf[off + 4 * i]);
        compress_portable(st, w);
    }
    crypto::wipe(buf.data(), buf.size());
    crypto::wipe(w, sizeof w);
    return st;
}

// The state after the one block of key XOR pad. The key must be at most 64 bytes, which the caller
// ensures by hashing longer ones; bytes past a shorter key stay equal to the pad, as if the key
// were zero-filled. Keeping this state saves a compression in each HMAC half.
State pad_state(std::span<const std::uint8_t> key, std::uint8_t pad) {
    std::uint8_t block[64];
    std::memset(block, pad, sizeof block);
    for (std::size_t i = 0; i < key.size(); ++i) block[i] ^= key[i];
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be(block + 4 * i);
    State st = kIv;
    compress_portable(st, w);
    crypto::wipe(block, sizeof block);
    crypto::wipe(w, sizeof w);
    return st;
}

// The digest `u` (as words) as the single padded block of the next HMAC half.
inline void digest_block(const State& u, std::uint32_t w[16]) {
    // Five digest words, the 0x80 end marker as word 5 and the bit length in word 15 fit a single
    // block, so each HMAC half costs one compression.
    for (int i = 0; i < 5; ++i) w[i] = u[i];
    w[5] = 0x80000000u;
    for (int i = 6; i < 15; ++i) w[i] = 0;
    w[15] = kPaddedDigestBits;
}

// Iterations 2..n for `lanes` output blocks at once: u holds U1 and t the running XOR.
void iterate_portable(const State& ipad, const State& opad, State* u, State* t, int lanes,
                      unsigned iterations) {
    std::uint32_t w[16];
    // Starts at 1 because U1 is already in both `u` and `t`; with one iteration the loop does
    // nothing and `t` stays U1.
    for (unsigned it = 1; it < iterations; ++it) {
        for (int l = 0; l < lanes; ++l) {
            // A copy, since the compression updates its state in place and the pad state is needed
            // again in the next iteration.
            State x = ipad;
            digest_block(u[l], w);
            compress_portable(x, w);
            State y = opad;
            digest_block(x, w);
            compress_portable(y, w);
            u[l] = y;
            for (int i = 0; i < 5; ++i) t[l][i] ^= y[i];
        }
    }
    crypto::wipe(w, sizeof w);
}

#if QN_SHA_NI

#if defined(__i386__)
// The target attribute allows these instructions in this function alone, so it may run only after
// cpu_has_sha() said yes. On 32-bit x86 the caller may leave the stack aligned to less than the 16
// bytes that spilled vector registers need, hence the realignment.
#define QN_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3"), force_align_arg_pointer))
#else
#define QN_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#endif

// One SHA-1 compression in the SHA instruction layout: abcd holds a in its top word,
// e holds e in its top word and zeros below; m are the four message quarters with the
// first word of each in its top element.
struct NiLane {
    __m128i abcd, e, m[4];
};

// Four rounds for every lane; G runs from 0 to 19, giving the 80 rounds. The two `e` registers
// alternate: one supplies E for this group while the other saves abcd, from whose top word the
// next group derives its own E. Lanes are interleaved within a group so that the processor has
// independent work while an instruction's result is pending.
template <int G, int L>
QN_SHA_TARGET __attribute__((always_inline)) inline void ni_group(NiLane (&x)[L], __m128i (&e)[L][2]) {
    constexpr int cur = G % 2, other = (G + 1) % 2;
    constexpr int mi = G % 4;
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) {
        if constexpr (G == 0) {
            // The first group gets E itself, so it is added plainly; later groups get an earlier
            // A, which sha1nexte rotates by 30 first.
            e[l][0] = _mm_add_epi32(e[l][0], x[l].m[0]);
        } else {
            e[l][cur] = _mm_sha1nexte_epu32(e[l][cur], x[l].m[mi]);
        }
        // Must come before the rounds below overwrite abcd.
        e[l][other] = x[l].abcd;
        // Each new message quarter is built over three groups. Words 16 to 19, for example, form
        // in m[0]: msg1 at G = 1, the XOR at G = 2 and msg2 here at G = 3, just in time for G = 4.
        // The bounds on G leave out steps whose result no group would use.
        if constexpr (G >= 3 && G <= 18) x[l].m[(G + 1) % 4] = _mm_sha1msg2_epu32(x[l].m[(G + 1) % 4], x[l].m[mi]);
        // G / 5 selects the round function and constant, which change every 20 rounds, that is
        // every five groups.
        x[l].abcd = _mm_sha1rnds4_epu32(x[l].abcd, e[l][cur], G / 5);
        if constexpr (G >= 1 && G <= 16) x[l].m[(G + 3) % 4] = _mm_sha1msg1_epu32(x[l].m[(G + 3) % 4], x[l].m[mi]);
        if constexpr (G >= 2 && G <= 17) x[l].m[(G + 2) % 4] = _mm_xor_si128(x[l].m[(G + 2) % 4], x[l].m[mi]);
    }
    if constexpr (G < 19) ni_group<G + 1, L>(x, e);
}

// Compresses one block per lane; x[l].abcd and x[l].e are updated in place.
template <int L>
QN_SHA_TARGET __attribute__((always_inline)) inline void ni_compress(NiLane (&x)[L]) {
    __m128i save_abcd[L], save_e[L], e[L][2];
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) {
        save_abcd[l] = x[l].abcd;
        save_e[l] = x[l].e;
        e[l][0] = x[l].e;
        e[l][1] = _mm_setzero_si128();
    }
    ni_group<0, L>(x, e);
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) {
        // After group 19, e[l][0] holds abcd from before the last four rounds; its top word
        // rotated by 30 is the final E, to which the saved one is added. The lower words come from
        // save_e and so stay zero, which lets iterate_ni OR the padding into them.
        x[l].e = _mm_sha1nexte_epu32(e[l][0], save_e[l]);
        x[l].abcd = _mm_add_epi32(x[l].abcd, save_abcd[l]);
    }
}

// _mm_set_epi32 takes the highest element first, so s[0] ends up in the top word.
QN_SHA_TARGET inline __m128i ni_abcd(const State& s) { return _mm_set_epi32(int(s[0]), int(s[1]), int(s[2]), int(s[3])); }
QN_SHA_TARGET inline __m128i ni_e(const State& s) { return _mm_set_epi32(int(s[4]), 0, 0, 0); }

// The same iterations as iterate_portable for exactly L lanes. Digests stay in the register layout
// from one iteration to the next and are converted only at the start and the end.
template <int L>
QN_SHA_TARGET void iterate_ni(const State& ipad, const State& opad, State* u, State* t, unsigned iterations) {
    const __m128i ipad_abcd = ni_abcd(ipad), ipad_e = ni_e(ipad);
    const __m128i opad_abcd = ni_abcd(opad), opad_e = ni_e(opad);
    // Word 5 of the block, the end marker, sits just below the digest's fifth word in the second
    // quarter; the bit length, word 15, is the lowest element of the last quarter.
    const __m128i pad_word = _mm_set_epi32(0, int(0x80000000u), 0, 0);
    const __m128i len_words = _mm_set_epi32(0, 0, 0, int(kPaddedDigestBits));
    __m128i u_abcd[L], u_e[L], t_abcd[L], t_e[L];
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) {
        u_abcd[l] = ni_abcd(u[l]);
        u_e[l] = ni_e(u[l]);
        t_abcd[l] = ni_abcd(t[l]);
        t_e[l] = ni_e(t[l]);
    }
    NiLane x[L];
    for (unsigned it = 1; it < iterations; ++it) {
    #pragma GCC unroll 4
    // The whole message is set again before each compression, because the schedule has overwritten
    // m.
    for (int l = 0; l < L; ++l) {
            x[l].abcd = ipad_abcd;
            x[l].e = ipad_e;
            x[l].m[0] = u_abcd[l];
            x[l].m[1] = _mm_or_si128(u_e[l], pad_word);
            x[l].m[2] = _mm_setzero_si128();
            x[l].m[3] = len_words;
        }
        ni_compress<L>(x);
    #pragma GCC unroll 4
    for (int l = 0; l < L; ++l) {
            // The inner digest has to move into the message before abcd and e are reloaded with
            // the outer pad state, or it would be lost.
            x[l].m[0] = x[l].abcd;
            x[l].m[1] = _mm_or_si128(x[l].e, pad_word);
            x[l].m[2] = _mm_setzero_si128();
            x[l].m[3] = len_words;
            x[l].abcd = opad_abcd;
            x[l].e = opad_e;
        }
        ni_compress<L>(x);
    #pragma GCC unroll 4
    for (int l = 0; l < L; ++l) {
            u_abcd[l] = x[l].abcd;
            u_e[l] = x[l].e;
            t_abcd[l] = _mm_xor_si128(t_abcd[l], u_abcd[l]);
            t_e[l] = _mm_xor_si128(t_e[l], u_e[l]);
        }
    }
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) {
        alignas(16) std::uint32_t w[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(w), t_abcd[l]);
        // The store puts the lowest element first, so the words come out reversed: w[3] is the
        // digest's first word.
        t[l] = {w[3], w[2], w[1], w[0], static_cast<std::uint32_t>(_mm_extract_epi32(t_e[l], 3))};
        crypto::wipe(w, sizeof w);
    }
    // Key material must not linger in the stack slots the compiler spilled to.
#pragma GCC unroll 4
    for (int l = 0; l < L; ++l) {
        u_abcd[l] = t_abcd[l] = u_e[l] = t_e[l] = _mm_setzero_si128();
        x[l] = NiLane{};
    }
    crypto::wipe(u_abcd, sizeof u_abcd);
    crypto::wipe(t_abcd, sizeof t_abcd);
    crypto::wipe(x, sizeof x);
}

#if defined(__i386__)
#define QN_SSE2_TARGET __attribute__((target("sse2"), force_align_arg_pointer))
#else
#define QN_SSE2_TARGET __attribute__((target("sse2")))
#endif

// Four blocks side by side in the 32-bit lanes of SSE2 registers, for processors without
// the SHA instructions.
QN_SSE2_TARGET __attribute__((always_inline)) inline __m128i v_rol(__m128i x, int n) { return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n)); }

// The round macros again, each now working on four separate blocks, one per 32-bit element.
#define QN_V_F1(b, c, d) _mm_xor_si128(d, _mm_and_si128(b, _mm_xor_si128(c, d)))
#define QN_V_F2(b, c, d) _mm_xor_si128(_mm_xor_si128(b, c), d)
#define QN_V_F3(b, c, d) _mm_or_si128(_mm_and_si128(b, c), _mm_and_si128(d, _mm_or_si128(b, c)))
#define QN_V_W(i)                                                                                            \
    (w[(i) & 15] = v_rol(_mm_xor_si128(_mm_xor_si128(w[((i) + 13) & 15], w[((i) + 8) & 15]),                   \
                                       _mm_xor_si128(w[((i) + 2) & 15], w[(i) & 15])),                          \
                         1))
#define QN_V_R(a, b, c, d, e, f, k, wi)                                                                       \
    e = _mm_add_epi32(_mm_add_epi32(e, v_rol(a, 5)), _mm_add_epi32(_mm_add_epi32(f, k), wi));                 \
    b = v_rol(b, 30);

// Unlike compress_portable, this runs the schedule in the caller's `w`, so all 16 words must be
// filled again before the next call.
QN_SSE2_TARGET __attribute__((always_inline)) inline void sse2_compress(__m128i st[5], __m128i w[16]) {
    __m128i a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
    const __m128i k1 = _mm_set1_epi32(0x5A827999), k2 = _mm_set1_epi32(0x6ED9EBA1),
                  k3 = _mm_set1_epi32(static_cast<int>(0x8F1BBCDCu)), k4 = _mm_set1_epi32(static_cast<int>(0xCA62C1D6u));
    int i = 0;
    for (; i < 15; i += 5) {
        QN_V_R(a, b, c, d, e, QN_V_F1(b, c, d), k1, w[i]);
        QN_V_R(e, a, b, c, d, QN_V_F1(a, b, c), k1, w[i + 1]);
        QN_V_R(d, e, a, b, c, QN_V_F1(e, a, b), k1, w[i + 2]);
        QN_V_R(c, d, e, a, b, QN_V_F1(d, e, a), k1, w[i + 3]);
        QN_V_R(b, c, d, e, a, QN_V_F1(c, d, e), k1, w[i + 4]);
    }
    QN_V_R(a, b, c, d, e, QN_V_F1(b, c, d), k1, w[15]);
    QN_V_R(e, a, b, c, d, QN_V_F1(a, b, c), k1, QN_V_W(16));
    QN_V_R(d, e, a, b, c, QN_V_F1(e, a, b), k1, QN_V_W(17));
    QN_V_R(c, d, e, a, b, QN_V_F1(d, e, a), k1, QN_V_W(18));
    QN_V_R(b, c, d, e, a, QN_V_F1(c, d, e), k1, QN_V_W(19));
    for (i = 20; i < 40; i += 5) {
        QN_V_R(a, b, c, d, e, QN_V_F2(b, c, d), k2, QN_V_W(i));
        QN_V_R(e, a, b, c, d, QN_V_F2(a, b, c), k2, QN_V_W(i + 1));
        QN_V_R(d, e, a, b, c, QN_V_F2(e, a, b), k2, QN_V_W(i + 2));
        QN_V_R(c, d, e, a, b, QN_V_F2(d, e, a), k2, QN_V_W(i + 3));
        QN_V_R(b, c, d, e, a, QN_V_F2(c, d, e), k2, QN_V_W(i + 4));
    }
    for (; i < 60; i += 5) {
        QN_V_R(a, b, c, d, e, QN_V_F3(b, c, d), k3, QN_V_W(i));
        QN_V_R(e, a, b, c, d, QN_V_F3(a, b, c), k3, QN_V_W(i + 1));
        QN_V_R(d, e, a, b, c, QN_V_F3(e, a, b), k3, QN_V_W(i + 2));
        QN_V_R(c, d, e, a, b, QN_V_F3(d, e, a), k3, QN_V_W(i + 3));
        QN_V_R(b, c, d, e, a, QN_V_F3(c, d, e), k3, QN_V_W(i + 4));
    }
    for (; i < 80; i += 5) {
        QN_V_R(a, b, c, d, e, QN_V_F2(b, c, d), k4, QN_V_W(i));
        QN_V_R(e, a, b, c, d, QN_V_F2(a, b, c), k4, QN_V_W(i + 1));
        QN_V_R(d, e, a, b, c, QN_V_F2(e, a, b), k4, QN_V_W(i + 2));
        QN_V_R(c, d, e, a, b, QN_V_F2(d, e, a), k4, QN_V_W(i + 3));
        QN_V_R(b, c, d, e, a, QN_V_F2(c, d, e), k4, QN_V_W(i + 4));
    }
    st[0] = _mm_add_epi32(st[0], a);
    st[1] = _mm_add_epi32(st[1], b);
    st[2] = _mm_add_epi32(st[2], c);
    st[3] = _mm_add_epi32(st[3], d);
    st[4] = _mm_add_epi32(st[4], e);
}

#undef QN_V_F1
#undef QN_V_F2
#undef QN_V_F3
#undef QN_V_W
#undef QN_V_R

// Data is held transposed: uv[i] contains word i of all four digests. `lanes` may be 1 to 4;
// unused lanes start as zeros, are computed along with the rest and are not copied back.
QN_SSE2_TARGET void iterate_sse2(const State& ipad, const State& opad, State* u, State* t, int lanes, unsigned iterations) {
    // _mm_load_si128 and _mm_store_si128 require the 16-byte alignment.
    alignas(16) std::uint32_t lane_words[4];
    __m128i uv[5], tv[5], ip[5], op[5];
    for (int i = 0; i < 5; ++i) {
        for (int l = 0; l < 4; ++l) lane_words[l] = l < lanes ? u[l][i] : 0;
        uv[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(lane_words));
        for (int l = 0; l < 4; ++l) lane_words[l] = l < lanes ? t[l][i] : 0;
        tv[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(lane_words));
        ip[i] = _mm_set1_epi32(static_cast<int>(ipad[i]));
        op[i] = _mm_set1_epi32(static_cast<int>(opad[i]));
    }
    const __m128i pad_word = _mm_set1_epi32(static_cast<int>(0x80000000u));
    const __m128i len_word = _mm_set1_epi32(static_cast<int>(kPaddedDigestBits));
    __m128i w[16], st[5];
    for (unsigned it = 1; it < iterations; ++it) {
        // The first half hashes the previous U from the inner pad state and leaves its digest in
        // uv, which the second half hashes from the outer one. Only the result of both goes into
        // the running XOR.
        for (int half = 0; half < 2; ++half) {
            for (int i = 0; i < 5; ++i) w[i] = uv[i];
            w[5] = pad_word;
            for (int i = 6; i < 15; ++i) w[i] = _mm_setzero_si128();
            w[15] = len_word;
            for (int i = 0; i < 5; ++i) st[i] = half == 0 ? ip[i] : op[i];
            sse2_compress(st, w);
            for (int i = 0; i < 5; ++i) uv[i] = st[i];
        }
        for (int i = 0; i < 5; ++i) tv[i] = _mm_xor_si128(tv[i], uv[i]);
    }
    for (int i = 0; i < 5; ++i) {
        _mm_store_si128(reinterpret_cast<__m128i*>(lane_words), tv[i]);
        for (int l = 0; l < lanes; ++l) t[l][i] = lane_words[l];
    }
    for (int i = 0; i < 5; ++i) uv[i] = tv[i] = st[i] = _mm_setzero_si128();
    for (auto& x : w) x = _mm_setzero_si128();
    crypto::wipe(lane_words, sizeof lane_words);
    crypto::wipe(uv, sizeof uv);
    crypto::wipe(tv, sizeof tv);
    crypto::wipe(w, sizeof w);
    crypto::wipe(st, sizeof st);
}

// SSE2 is part of the x86-64 baseline; on 32-bit x86 it is bit 26 of EDX in CPUID leaf 1.
bool cpu_has_sse2() {
#if defined(__x86_64__)
    return true;
#else
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (d >> 26) & 1;
#endif
}

bool cpu_has_sha() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    // The SHA loop is compiled with SSSE3 and SSE4.1 enabled as well, so the SHA bit alone is not
    // enough.
    const bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
    if (!ssse3 || !sse41) return false;
    // Leaf 7 may be read only if the processor has it; beyond its highest leaf the answer does not
    // describe these features.
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b >> 29) & 1;
}
#else
// With both answers false, best_path() settles on the portable loop.
bool cpu_has_sha() { return false; }
bool cpu_has_sse2() { return false; }
#endif

// Shared by the whole process and atomic, since it may be changed while other threads derive keys.
// Best means no override.
std::atomic<Sha1Path> forced{Sha1Path::Best};

// Detection runs once, at the first call; initialisation of a local static is thread-safe.
Sha1Path best_path() {
    static const Sha1Path best = cpu_has_sha() ? Sha1Path::ShaInstructions : cpu_has_sse2() ? Sha1Path::Sse2 : Sha1Path::Portable;
    return best;
}

}  // namespace

// The override can lower the choice but not raise it above what the processor supports. Forcing
// Sse2 where the best is ShaInstructions is honoured; forcing ShaInstructions where the best is
// Sse2 gives Sse2. Relaxed order is enough because no other data depends on the value.
Sha1Path sha1_path() {
    const Sha1Path want = forced.load(std::memory_order_relaxed);
    const Sha1Path best = best_path();
    if (want == Sha1Path::Best) return best;
    // Only what this processor can run.
    if (want == Sha1Path::ShaInstructions && best != Sha1Path::ShaInstructions) return best;
    if (want == Sha1Path::Sse2 && best == Sha1Path::Portable) return best;
    return want;
}

const char* sha1_path_name(Sha1Path p) {
    switch (p) {
        case Sha1Path::ShaInstructions: return "SHA instructions";
        case Sha1Path::Sse2: return "SSE2, four blocks at once";
        case Sha1Path::Portable: return "portable code";
        case Sha1Path::Best: break;
    }
    // Reached for Best and for a value outside the enumeration.
    return "best";
}

// The path is read anew for each group of up to four blocks, so a derivation already running may
// switch loops midway; its result is the same.
void sha1_force_path(Sha1Path p) { forced.store(p); }

// Fills all of `out`, whatever its length. Block i is the XOR of U1 to Un, where U1 is the HMAC of
// the salt followed by i, and each later U is the HMAC of the one before.
void pbkdf2_hmac_sha1(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                      unsigned iterations, std::span<std::uint8_t> out) {
    if (out.empty()) return;
    // Zero iterations are treated as one, which yields U1.
    if (iterations == 0) iterations = 1;
    // HMAC keys longer than a block are hashed first.
    std::array<std::uint8_t, 20> hashed{};
    std::span<const std::uint8_t> key = password;
    // A password of exactly 64 bytes is still used as it is; 65 bytes are replaced by their
    // 20-byte digest.
    if (password.size() > 64) {
        State h = sha1_continue(kIv, 0, password);
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 4; ++j) hashed[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
        crypto::wipe(h.data(), sizeof h);
        key = hashed;
    }
    State ipad = pad_state(key, 0x36);
    State opad = pad_state(key, 0x5c);
    // `key` may point into `hashed`, so it can be wiped only once both pad states are made.
    crypto::wipe(hashed.data(), hashed.size());

    // Rounded up: 66 bytes need (66 + 19) / 20 = 4 blocks, of whose 80 bytes the last 14 are
    // dropped.
    const std::size_t blocks = (out.size() + 19) / 20;
    std::vector<std::uint8_t> msg(salt.begin(), salt.end());
    // Four bytes after the salt hold the block number, rewritten for each block below.
    msg.resize(salt.size() + 4);
    constexpr int kLanes = 4;
    for (std::size_t first = 0; first < blocks; first += kLanes) {
        // Five blocks, for instance, run as a group of four and then a group of one.
        const int lanes = static_cast<int>(std::min<std::size_t>(kLanes, blocks - first));
        State u[kLanes]{}, t[kLanes]{};
        for (int l = 0; l < lanes; ++l) {
            // PBKDF2 numbers its blocks from 1 and appends the number big-endian.
            const std::uint32_t index = static_cast<std::uint32_t>(first + l + 1);
            for (int j = 0; j < 4; ++j) msg[salt.size() + j] = static_cast<std::uint8_t>(index >> (24 - 8 * j));
            // 64 accounts for the pad block already inside the state; the length in the padding
            // would be wrong without it.
            const State inner = sha1_continue(ipad, 64, msg);
            std::uint8_t inner_bytes[20];
            for (int i = 0; i < 5; ++i)
                for (int j = 0; j < 4; ++j) inner_bytes[4 * i + j] = static_cast<std::uint8_t>(inner[i] >> (24 - 8 * j));
            u[l] = sha1_continue(opad, 64, inner_bytes);
            t[l] = u[l];
            crypto::wipe(inner_bytes, sizeof inner_bytes);
        }
        switch (sha1_path()) {
#if QN_SHA_NI
            case Sha1Path::ShaInstructions:
                switch (lanes) {
                    case 1: iterate_ni<1>(ipad, opad, u, t, iterations); break;
                    case 2: iterate_ni<2>(ipad, opad, u, t, iterations); break;
                    case 3: iterate_ni<3>(ipad, opad, u, t, iterations); break;
                    default: iterate_ni<4>(ipad, opad, u, t, iterations); break;
                }
                break;
            case Sha1Path::Sse2: iterate_sse2(ipad, opad, u, t, lanes, iterations); break;
#endif
            // Handles Portable, and is the only case left where the x86 loops are not compiled in.
            default: iterate_portable(ipad, opad, u, t, lanes, iterations); break;
        }
        for (int l = 0; l < lanes; ++l) {
            for (int i = 0; i < 20; ++i) {
                const std::size_t pos = (first + l) * 20 + i;
                // Words are written out big-endian, and bytes beyond the end are skipped: with 66
                // bytes asked, block 3 stops after its byte 5, as 3 * 20 + 6 = 66.
                if (pos < out.size()) out[pos] = static_cast<std::uint8_t>(t[l][i / 4] >> (24 - 8 * (i % 4)));
            }
        }
        crypto::wipe(u, sizeof u);
        crypto::wipe(t, sizeof t);
    }
    crypto::wipe(msg.data(), msg.size());
    crypto::wipe(ipad.data(), sizeof ipad);
    crypto::wipe(opad.data(), sizeof opad);
    // Has to come after the last compression, since a later one would leave new words on the
    // stack.
    burn_stack();
}

}  // namespace qn::zip
