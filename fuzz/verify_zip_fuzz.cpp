// The verifier's reading of an untrusted archive: its directory, each entry's local header
// and content (AES authentication, inflate, CRC-32, digests), the JSON of what it keeps,
// and the whole check as the analyst runs it. Besides the sanitizers, what is read is
// held against the file: every entry's data lies before the directory, and an entry that
// checks has exactly its declared size, CRC-32 and digests.
#include <gcrypt.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <optional>
#include <string>

#include "verify/json_read.h"
#include "verify/verify.h"
#include "verify_fuzz.h"

namespace {

constexpr std::size_t kMaxEntries = 64;
constexpr std::size_t kKeep = 64 * 1024;

std::string hex_digest(int algo, const std::string& data) {
    unsigned char out[64];
    gcry_md_hash_buffer(algo, out, data.data(), data.size());
    std::string s;
    static const char* digits = "0123456789abcdef";
    for (unsigned i = 0; i < gcry_md_get_algo_dlen(algo); ++i) {
        s += digits[out[i] >> 4];
        s += digits[out[i] & 15];
    }
    return s;
}

// The archive check as the analyst runs it, over the same bytes as a file.
void check_whole(const std::uint8_t* data, std::size_t size, std::optional<std::size_t> entries) {
    static int fd = -1;
    if (fd < 0) {
        fd = memfd_create("verify_zip_fuzz", 0);
        CHECK(fd >= 0, std::strerror(errno));
    }
    CHECK(ftruncate(fd, 0) == 0, std::strerror(errno));
    for (std::size_t done = 0; done < size;) {
        ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        CHECK(n > 0, std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    auto r = qn::verify::VerifyArchive("/proc/self/fd/" + std::to_string(fd), qn::fuzz::test_password());
    if (entries) {
        CHECK(r.entries == static_cast<int>(*entries), qn::fuzz::num(static_cast<std::uint64_t>(r.entries)));
    } else {
        CHECK(r.entries == 0 && !r.problems.empty(), "a report without a directory");
    }
    CHECK(r.records <= r.entries, qn::verify::SummaryLine(r));
    CHECK(!qn::verify::ReportText(r).empty(), "");
    CHECK(!qn::verify::ReportJson(r).empty(), "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qn::fuzz::num;
    auto file = qn::fuzz::memory_file(data, size);
    auto password = qn::fuzz::test_password();

    auto dir = qn::verify::ReadDirectory(*file);
    if (!dir) {
        CHECK(!dir.error().text().empty(), "an error without text");
        check_whole(data, size, std::nullopt);
        return 0;
    }
    CHECK(dir->start <= size, num(dir->start));

    std::size_t n = 0;
    for (auto& e : dir->entries) {
        if (n++ == kMaxEntries) break;
        if (!qn::verify::ReadLocalHeader(*file, e, dir->start)) continue;
        CHECK(e.data_offset >= e.header_offset + 30 && e.data_offset <= dir->start &&
                  dir->start - e.data_offset >= e.compressed,
              e.name + ": data at " + num(e.data_offset) + ", " + num(e.compressed) + " bytes, directory at " +
                  num(dir->start));

        std::string kept;
        auto got = qn::verify::ReadEntry(*file, e, password, &kept, kKeep);
        if (!got) {
            CHECK(!got.error().text().empty(), e.name);
            continue;
        }
        CHECK(e.method == 99 && e.aes && e.aes_strength == 3, e.name);
        CHECK(got->size == e.uncompressed && kept.size() == got->size,
              e.name + ": " + num(got->size) + " bytes read, " + num(kept.size()) + " kept, " + num(e.uncompressed) +
                  " declared");
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(kept.data()), static_cast<uInt>(kept.size())));
        CHECK(got->crc == crc, e.name);
        CHECK(e.aes_version == 2 || crc == e.crc, e.name);
        CHECK(got->digests.md5 == hex_digest(GCRY_MD_MD5, kept), e.name);
        CHECK(got->digests.sha1 == hex_digest(GCRY_MD_SHA1, kept), e.name);
        CHECK(got->digests.sha256 == hex_digest(GCRY_MD_SHA256, kept), e.name);

        auto doc = qn::verify::ParseJson(kept);
        if (doc) (void)doc->string_at("type");
    }
    check_whole(data, size, dir->entries.size());
    return 0;
}
