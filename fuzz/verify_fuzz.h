#pragma once
// What the archive verifier's fuzzers share: the failure report, the input as a file, the
// test password, and the key derivation every AES entry pays for, remembered per salt.
//
// Each entry derives its keys with PBKDF2 (1000 rounds of HMAC-SHA1). Mutated archives
// mostly keep the salts of their seeds, so the keys are computed once per salt (by
// libgcrypt's PBKDF2, which also holds the writer's own derivation that made the seeds to
// account) and the run spends its time in the reader rather than in SHA-1.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/password.h"
#include "store/zip/aes.h"
#include "store/zip/pbkdf2.h"
#include "verify/zip_read.h"

namespace qn::fuzz {

[[noreturn]] inline void violated(const char* what, const std::string& detail) {
    std::fprintf(stderr, "property violated: %s: %s\n", what, detail.c_str());
    std::abort();
}
#define CHECK(cond, detail) \
    do {                    \
        if (!(cond)) ::qn::fuzz::violated(#cond, detail); \
    } while (0)

inline std::string num(std::uint64_t v) { return std::to_string(v); }

// The repository's test password (tests/data/test-archive-password), which made the seeds.
inline constexpr char kTestPassword[] = "quarrion-TEST-ONLY-archive-password-0001";
static_assert(sizeof kTestPassword - 1 == kArchivePasswordSize);

inline zip::PasswordSource test_password() {
    return [](const std::function<void(std::span<const std::uint8_t>)>& use) {
        use(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kTestPassword),
                                          sizeof kTestPassword - 1));
    };
}

// The input as a read-only file in memory. `data` must outlive the file.
inline std::unique_ptr<verify::ReadFile> memory_file(const std::uint8_t* data, std::size_t size) {
    // fmemopen wants a writable buffer even for reading; "r" never writes to it. An empty
    // input still needs a buffer of its own.
    static std::uint8_t empty[1];
    void* buf = size > 0 ? const_cast<std::uint8_t*>(data) : empty;
    std::FILE* f = fmemopen(buf, size, "r");
    CHECK(f != nullptr, "fmemopen of " + num(size) + " bytes: " + std::strerror(errno));
    auto r = verify::ReadFile::adopt(f, "input");
    CHECK(r.has_value(), r ? "" : r.error().text());
    CHECK((*r)->size() == static_cast<std::int64_t>(size), num(static_cast<std::uint64_t>((*r)->size())));
    return std::move(*r);
}

}  // namespace qn::fuzz

// The archive password of the product is never needed here: every reader is lent the test
// password. Reaching this is a fault of the harness.
void qn::with_archive_password(const std::function<void(std::span<const std::uint8_t>)>&) {
    qn::fuzz::violated("with_archive_password", "the build's archive password was asked for");
}

void qn::zip::pbkdf2_hmac_sha1(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                               unsigned iterations, std::span<std::uint8_t> out) {
    static std::map<std::string, std::vector<std::uint8_t>> known;
    std::string key;
    key.append(reinterpret_cast<const char*>(password.data()), password.size());
    key.push_back('\0');
    key.append(reinterpret_cast<const char*>(salt.data()), salt.size());
    key.push_back('\0');
    key += std::to_string(iterations) + "/" + std::to_string(out.size());
    auto it = known.find(key);
    if (it == known.end()) {
        if (known.size() >= 4096) known.clear();
        std::vector<std::uint8_t> derived(out.size());
        crypto::pbkdf2_sha1(password, salt, iterations, derived);
        it = known.emplace(std::move(key), std::move(derived)).first;
    }
    std::memcpy(out.data(), it->second.data(), out.size());
}
