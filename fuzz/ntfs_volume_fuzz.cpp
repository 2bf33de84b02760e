// A whole volume: Volume::open over an image in memory, then records, attributes, names,
// directory indexes, path lookups and streams. The input is the image as pieces,
// [u32 offset][u16 length][bytes] each, on zeros (up to 4 MiB), so that seeds cut from a
// real volume stay small. Besides the sanitizers: no hang, memory within bounds (the
// limits below), and answers that agree with the request.
#include <algorithm>
#include <cstring>

#include "ntfs/ntfs.h"
#include "ntfs_fuzz.h"

using namespace qn::fuzz;
namespace ntfs = qn::ntfs;

namespace {

constexpr std::size_t kMaxImage = 4 << 20;
constexpr std::uint64_t kRecords = 48;

// The image, on one buffer kept from run to run: a fresh megabyte for each run costs
// more (in page faults) than all the reading. Only what the last run wrote is cleared.
class ImageDevice final : public ntfs::BlockDevice {
public:
    void load(std::span<const std::uint8_t> in) {
        std::fill(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(size_), 0);
        size_ = 0;
        std::size_t at = 0;
        while (in.size() - at >= 6) {
            const std::size_t offset = le(in, at, 4);
            const std::size_t len = std::min<std::size_t>(le(in, at + 4, 2), in.size() - at - 6);
            at += 6;
            if (offset + len <= kMaxImage) {
                std::memcpy(bytes_.data() + offset, in.data() + at, len);
                size_ = std::max(size_, offset + len);
            }
            at += len;
        }
    }
    qn::Status read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
        if (offset > size_ || buf.size() > size_ - offset) return qn::fail("read beyond the image");
        if (!buf.empty()) std::memcpy(buf.data(), bytes_.data() + offset, buf.size());
        return qn::ok();
    }

private:
    std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(kMaxImage);
    std::size_t size_ = 0;
};

// Reads a stream at its start, around its middle and at its end.
void readStream(ntfs::Stream& s, const std::string& what) {
    static std::vector<std::uint8_t> buf(65536);
    const std::uint64_t size = s.size();
    const std::uint64_t offsets[] = {0, size / 2 + 1, size - std::min<std::uint64_t>(size, 5000), size, size + 1};
    for (std::uint64_t offset : offsets) {
        auto got = s.read_at(offset, buf);
        if (!got) {
            CHECK(!got.error().text().empty(), what + ": an error without a message");
            continue;
        }
        const std::uint64_t left = offset < size ? size - offset : 0;
        CHECK(*got <= std::min<std::uint64_t>(left, buf.size()) && (*got == 0) == (left == 0),
              what + ": " + num(*got) + " bytes at " + num(offset) + " of " + num(size));
    }
}

void openAndRead(ntfs::Volume& vol, std::uint64_t number, const std::u16string& name = {}) {
    auto s = vol.openStream(number, ntfs::kAttrData, name);
    if (s) readStream(**s, "stream of record " + num(number));
}

}  // namespace

// Freed memory is reused sooner than ASan's default allows: fresh pages are what a run
// of this target spends most of its time on.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

// The limits of every run of this target, ahead of the command line's (which win).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static char rss[] = "-rss_limit_mb=512", timeout[] = "-timeout=10";
    static std::vector<char*> args;
    args.assign({(*argv)[0], rss, timeout});
    args.insert(args.end(), *argv + 1, *argv + *argc);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto device = std::make_shared<ImageDevice>();
    device->load({data, size});
    auto opened = ntfs::Volume::open(device, 4096, 4);
    if (!opened) return 0;
    ntfs::Volume& vol = **opened;

    for (std::uint64_t n = 0; n < kRecords; ++n) {
        if (auto r = vol.record(n)) CHECK(r->number == n, "record " + num(n) + " read as " + num(r->number));
        (void)vol.attributes(n);
        (void)vol.fileNames(n);
        (void)vol.standardFlags(n);
        openAndRead(vol, n);
    }

    if (auto root = vol.indexEntries(5)) {
        int dirs = 0;
        for (const auto& e : *root) {
            if (e.last || e.ref.record() == 5 || dirs >= 8) continue;
            if (vol.indexEntries(e.ref.record())) ++dirs;
        }
    }

    static const char* const kPaths[] = {
        "/$MFT", "/$UpCase", "/small.txt", "/SMALL.TXT", "/many/entry_000_with_a_rather_longer_name.txt",
        "/packed/text.txt", "/packed/noise.bin", "/sparse.bin", "/linked.txt", "/missing/x", "/$Extend/$Reparse",
    };
    for (const char* path : kPaths) {
        if (auto n = vol.lookup(path)) openAndRead(vol, *n);
    }
    if (auto n = vol.lookup("/ads.txt:named")) openAndRead(vol, *n, u"named");
    return 0;
}
