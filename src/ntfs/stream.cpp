// Streams of a file: resident values, plain non-resident runs (sparse and uninitialized
// parts read as zeros) and LZNT1-compressed runs decoded one compression unit at a time.
// A stream is used by one thread at a time; the volume under it is shared.
#include <algorithm>
#include <cstring>

#include "ntfs/volume_impl.h"

namespace qn::ntfs::detail {

namespace {

// Pieces of at most this many bytes go to the volume at once.
constexpr std::size_t kPiece = 1 << 20;

class ResidentStream final : public Stream {
public:
    explicit ResidentStream(std::vector<std::uint8_t> value) : value_(std::move(value)) {}
    std::uint64_t size() const override { return value_.size(); }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
        // Testing the offset first keeps the subtraction below from wrapping and makes the cast to
        // size_t lossless.
        if (offset >= value_.size()) return std::size_t{0};
        const std::size_t n = std::min<std::size_t>(buf.size(), value_.size() - static_cast<std::size_t>(offset));
        if (n > 0) std::memcpy(buf.data(), value_.data() + offset, n);
        return n;
    }

private:
    std::vector<std::uint8_t> value_;
};

class PlainStream final : public Stream {
public:
    PlainStream(std::shared_ptr<VolumeImpl> vol, NonResident nr, Through through)
        : vol_(std::move(vol)), nr_(std::move(nr)), through_(through) {}
    std::uint64_t size() const override { return nr_.size; }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
        if (offset >= nr_.size) return std::size_t{0};
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), nr_.size - offset));
        for (std::size_t done = 0; done < n;) {
            const std::size_t k = std::min(kPiece, n - done);
            QN_TRY_STATUS(vol_->readPlain(nr_, offset + done, buf.subspan(done, k), through_));
            done += k;
        }
        return n;
    }

private:
    std::shared_ptr<VolumeImpl> vol_;
    NonResident nr_;
    Through through_;
};

class CompressedStream final : public Stream {
public:
    CompressedStream(std::shared_ptr<VolumeImpl> vol, NonResident nr, Through through)
        : vol_(std::move(vol)), nr_(std::move(nr)), through_(through), cs_(vol_->info().cluster_size),
          unit_bytes_(static_cast<std::size_t>(nr_.unit_clusters) * cs_) {}
    std::uint64_t size() const override { return nr_.size; }

    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
        if (offset >= nr_.size) return std::size_t{0};
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), nr_.size - offset));
        std::size_t done = 0;
        while (done < n) {
            const std::uint64_t at = offset + done;
            // With 65536-byte units, offset 70000 lies in unit 1 at 4464, and at most 61072 bytes
            // come from that unit before the next pass.
            const std::size_t within = static_cast<std::size_t>(at % unit_bytes_);
            const std::size_t k = std::min(n - done, unit_bytes_ - within);
            if (at >= nr_.initialized) {
                std::memset(buf.data() + done, 0, k);
            } else {
                QN_TRY_STATUS(decode(at / unit_bytes_));
                std::memcpy(buf.data() + done, unit_.data() + within, k);
                // The initialized length may end inside a unit. For a whole unit at 65536 and an
                // initialized length of 100000, the first 34464 bytes are kept and the rest are
                // zeroed.
                if (nr_.initialized - at < k) {
                    const std::size_t keep = static_cast<std::size_t>(nr_.initialized - at);
                    std::memset(buf.data() + done + keep, 0, k - keep);
                }
            }
            done += k;
        }
        return n;
    }

private:
    Status decode(std::uint64_t u) {
        if (have_unit_ && unit_index_ == u) return ok();
        have_unit_ = false;
        unit_.resize(unit_bytes_);
        const std::uint64_t first = u * nr_.unit_clusters;
        // Clusters of the unit in VCN order: which hold data, and whether any is sparse.
        std::size_t stored = 0;
        bool sparse = false;
        for (std::uint64_t v = first; v < first + nr_.unit_clusters;) {
            const Attribute::Run* r = nr_.map.find(v);
            std::uint64_t len = 0;
            if (r == nullptr) {
                len = first + nr_.unit_clusters - v;  // past the runs: not allocated
                sparse = true;
            } else {
                len = std::min(r->vcn + r->clusters - v, first + nr_.unit_clusters - v);
                if (r->lcn) {
                    if (sparse) return fail("compressed stream: data after a sparse part in unit " + std::to_string(u));
                    stored += static_cast<std::size_t>(len);
                } else {
                    sparse = true;
                }
            }
            v += len;
        }
        if (stored == 0) {
            std::fill(unit_.begin(), unit_.end(), 0);
        } else if (!sparse) {
            // A unit that did not shrink is stored as it is.
            QN_TRY_STATUS(vol_->readPlain(mapped(), first * cs_, unit_, through_));
        } else {
            comp_.resize(stored * cs_);
            QN_TRY_STATUS(vol_->readPlain(mapped(), first * cs_, comp_, through_));
            auto got = lznt1Decode(comp_, unit_);
            if (!got) return fail(Error::wrap("compression unit " + std::to_string(u), got.error()));
            std::fill(unit_.begin() + static_cast<std::ptrdiff_t>(*got), unit_.end(), 0);
        }
        unit_index_ = u;
        have_unit_ = true;
        return ok();
    }
    // The runs as a plain layout, for the stored bytes of units.
    const NonResident& mapped() {
        if (!plain_ready_) {
            plain_ = NonResident{nr_.map, 0, 0, 0};
            plain_.size = nr_.map.clusters * cs_;
            plain_.initialized = plain_.size;
            plain_ready_ = true;
        }
        return plain_;
    }

    std::shared_ptr<VolumeImpl> vol_;
    NonResident nr_;
    Through through_;
    std::uint64_t cs_;
    std::size_t unit_bytes_;
    std::vector<std::uint8_t> unit_, comp_;
    std::uint64_t unit_index_ = 0;
    bool have_unit_ = false;
    NonResident plain_;
    bool plain_ready_ = false;
};

}  // namespace

// Repeats short reads until out is full and treats a read of 0 bytes as the end of the stream,
// which is an error here. An empty out succeeds without reading; after a failure out may be partly
// filled.
Status readExactly(Stream& s, std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        QN_TRY(std::size_t n, s.read_at(offset + done, out.subspan(done)));
        if (n == 0) return fail("stream ends at " + std::to_string(offset + done));
        done += n;
    }
    return ok();
}

std::unique_ptr<Stream> residentStream(std::vector<std::uint8_t> value) {
    return std::make_unique<ResidentStream>(std::move(value));
}
std::unique_ptr<Stream> plainStream(std::shared_ptr<VolumeImpl> vol, NonResident nr, Through through) {
    return std::make_unique<PlainStream>(std::move(vol), std::move(nr), through);
}
std::unique_ptr<Stream> compressedStream(std::shared_ptr<VolumeImpl> vol, NonResident nr, Through through) {
    return std::make_unique<CompressedStream>(std::move(vol), std::move(nr), through);
}

}  // namespace qn::ntfs::detail
