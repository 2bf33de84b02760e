// Writes the benchmark's fragmented file into an NTFS image made by mkntfs, through
// libntfs-3g (tools/ntfsgen's wrapper). Before writing, every free cluster is marked in use
// except holes of 64 KiB to 1 MiB with a few clusters between them, so that the file lies
// in one run per hole: thousands of runs, its runlist over several MFT records. The marks
// are taken back afterwards. The content is the host's /usr/lib files end to end, in name
// order (xorshift bytes where those run out).
//
//   qn_ntfs_bench_image <image> <MiB> [path in the volume, default /data/big.bin]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "image.h"

extern "C" {
#include <ntfs-3g/bitmap.h>
}

namespace {

namespace fs = std::filesystem;

// The next `n` bytes of /usr/lib's regular files, one after the other.
class LibBytes {
public:
    LibBytes() {
        std::error_code ec;
        for (fs::recursive_directory_iterator it("/usr/lib", fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file(ec) && !it->is_symlink(ec)) files_.push_back(it->path());
        }
        std::sort(files_.begin(), files_.end());
    }
    void fill(std::string& out, std::size_t n) {
        out.clear();
        while (out.size() < n) {
            if (!in_.is_open() || !in_) {
                in_.close();
                if (next_ >= files_.size()) {
                    while (out.size() < n) {
                        s_ ^= s_ << 13;
                        s_ ^= s_ >> 7;
                        s_ ^= s_ << 17;
                        out.push_back(static_cast<char>(s_ >> 32));
                    }
                    return;
                }
                in_.open(files_[next_++], std::ios::binary);
                continue;
            }
            const std::size_t at = out.size();
            out.resize(n);
            in_.read(out.data() + at, static_cast<std::streamsize>(n - at));
            out.resize(at + static_cast<std::size_t>(in_.gcount()));
        }
    }

private:
    std::vector<fs::path> files_;
    std::size_t next_ = 0;
    std::ifstream in_;
    std::uint64_t s_ = 0x9e3779b97f4a7c15ull;
};

// Marks free clusters in use but for holes of 16 to 256 clusters (1 to 4 clusters apart)
// holding `need` clusters and some to spare, and room for the MFT to grow; the allocator
// is pointed at the first hole. The runs marked, to be cleared afterwards.
std::vector<std::pair<s64, s64>> leaveHoles(ntfs_volume* vol, s64 need) {
    const s64 clusters = vol->nr_clusters;
    std::vector<u8> bitmap(static_cast<std::size_t>((clusters + 7) / 8));
    if (ntfs_attr_pread(vol->lcnbmp_na, 0, static_cast<s64>(bitmap.size()), bitmap.data()) !=
        static_cast<s64>(bitmap.size()))
        ntfsgen::fail("cannot read $Bitmap");
    auto used = [&](s64 c) { return ntfs_bit_get(bitmap.data(), static_cast<u64>(c)) != 0; };
    s64 mftEnd = 0;
    for (const runlist_element* rl = vol->mft_na->rl; rl && rl->length; ++rl)
        if (rl->lcn >= 0) mftEnd = std::max(mftEnd, rl->lcn + rl->length);
    constexpr s64 kMftRoom = 1024;

    std::mt19937_64 rnd(20250101);
    std::vector<char> keep(static_cast<std::size_t>(clusters), 0);
    for (s64 c = mftEnd; c < std::min(clusters, mftEnd + kMftRoom); ++c) keep[static_cast<std::size_t>(c)] = 1;
    s64 first = -1, held = 0;
    const s64 wanted = need + need / 50 + 256;
    for (s64 c = vol->mft_zone_end; c < clusters && held < wanted;) {
        const s64 hole = 16 + static_cast<s64>(rnd() % 241), gap = 1 + static_cast<s64>(rnd() % 4);
        for (s64 end = std::min(clusters, c + hole); c < end; ++c) {
            if (used(c)) continue;
            keep[static_cast<std::size_t>(c)] = 1;
            ++held;
            if (first < 0) first = c;
        }
        c += gap;
    }
    if (held < wanted)
        throw std::runtime_error("the volume is too small: " + std::to_string(held) + " clusters of holes, " +
                                 std::to_string(wanted) + " wanted");
    std::vector<std::pair<s64, s64>> runs;
    for (s64 c = 0; c < clusters; ++c) {
        if (used(c) || keep[static_cast<std::size_t>(c)]) continue;
        if (!runs.empty() && runs.back().first + runs.back().second == c)
            ++runs.back().second;
        else
            runs.emplace_back(c, 1);
    }
    for (const auto& [at, count] : runs) {
        if (ntfs_bitmap_set_run(vol->lcnbmp_na, at, count) != 0) ntfsgen::fail("cannot write $Bitmap");
        vol->free_clusters -= count;
    }
    vol->data1_zone_pos = first;
    return runs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <image> <MiB> [path in the volume]\n", argv[0]);
        return 2;
    }
    const std::string image = argv[1];
    const std::uint64_t size = std::stoull(argv[2]) << 20;
    const std::string path = argc > 3 ? argv[3] : "/data/big.bin";
    try {
        ntfsgen::Volume v(image, true);
        for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
            if (!v.tryOpen(path.substr(0, at))) v.mkdir(path.substr(0, at));
        v.create(path);
        const std::uint64_t cluster = v.raw()->cluster_size;
        const auto held = leaveHoles(v.raw(), static_cast<s64>((size + cluster - 1) / cluster));
        {
            LibBytes content;
            auto s = v.stream(path);
            std::string piece;
            for (std::uint64_t at = 0; at < size; at += piece.size()) {
                content.fill(piece, static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, size - at)));
                s->write(at, piece);
            }
        }
        for (const auto& [at, count] : held) {
            if (ntfs_bitmap_clear_run(v.raw()->lcnbmp_na, at, count) != 0) ntfsgen::fail("cannot write $Bitmap");
            v.raw()->free_clusters += count;
        }
        v.close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", image.c_str(), e.what());
        return 1;
    }
    return 0;
}
