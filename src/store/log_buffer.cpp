/*
 * Keeps log text compressed in memory and plays it back later. append() feeds a running deflate
 * stream whose output gathers in packed_; drain() finishes that stream, inflates it piece by piece
 * into the callback and readies a stream for the next round. text_bytes_ and lost_bytes_ count
 * what went into the stream and what came while it was unusable, so that drain() can report how
 * much is missing.
 */
#include "store/log_buffer.h"

#include <zlib.h>

#include <algorithm>

#include "base/text.h"

namespace qn::store {

struct LogBuffer::Streams {
    z_stream def{};
    bool def_ok = false;
};

namespace {
// Raw deflate, a small window and few buffers: the buffer's own cost stays near 64 KiB.
bool start_deflate(z_stream& z) { return deflateInit2(&z, 6, Z_DEFLATED, -12, 5, Z_DEFAULT_STRATEGY) == Z_OK; }
}  // namespace

LogBuffer::LogBuffer() : z_(std::make_unique<Streams>()) { z_->def_ok = start_deflate(z_->def); }

LogBuffer::~LogBuffer() {
    if (z_->def_ok) deflateEnd(&z_->def);
}

void LogBuffer::deflate_more(int flush) {
    unsigned char out[16384];
    for (;;) {
        z_->def.next_out = out;
        z_->def.avail_out = sizeof out;
        const int rc = deflate(&z_->def, flush);
        packed_.append(reinterpret_cast<const char*>(out), sizeof out - z_->def.avail_out);
        if (rc == Z_STREAM_ERROR) {
            z_->def_ok = false;
            return;
        }
        // Room left in out means zlib has taken all the input it was given. Z_FINISH must go on to
        // Z_STREAM_END, or the stream would lack its end and could not be inflated whole.
        if (z_->def.avail_out != 0 && (flush != Z_FINISH || rc == Z_STREAM_END)) return;
    }
}

void LogBuffer::append(std::string_view text) {
    if (text.empty()) return;
    if (!z_->def_ok) {
        lost_bytes_ += text.size();
        return;
    }
    text_bytes_ += text.size();
    while (!text.empty() && z_->def_ok) {
        // avail_in is 32 bits wide.
        const std::size_t n = std::min<std::size_t>(text.size(), 1u << 30);
        z_->def.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        z_->def.avail_in = static_cast<uInt>(n);
        deflate_more(Z_NO_FLUSH);
        text.remove_prefix(n);
    }
}

Status LogBuffer::drain(const std::function<Status(std::string_view)>& to) {
    std::string piece;
    std::size_t given = 0;
    bool whole = z_->def_ok;
    // Even with no text held this leaves a short, valid stream; it inflates to nothing and the
    // callback is not called.
    if (whole) deflate_more(Z_FINISH);
    whole = whole && z_->def_ok;
    Status st = ok();
    if (whole && !packed_.empty()) {
        z_stream inf{};
        if (inflateInit2(&inf, -12) != Z_OK) {
            whole = false;
        } else {
            piece.resize(1u << 20);
            inf.next_in = reinterpret_cast<Bytef*>(packed_.data());
            inf.avail_in = static_cast<uInt>(packed_.size());
            int rc = Z_OK;
            while (st && rc != Z_STREAM_END) {
                inf.next_out = reinterpret_cast<Bytef*>(piece.data());
                inf.avail_out = static_cast<uInt>(piece.size());
                rc = inflate(&inf, Z_NO_FLUSH);
                const std::size_t got = piece.size() - inf.avail_out;
                given += got;
                if (got > 0) st = to(std::string_view(piece.data(), got));
                if (rc != Z_OK && rc != Z_STREAM_END) {
                    whole = false;
                    break;
                }
            }
            inflateEnd(&inf);
        }
    }
    // If 100 bytes went into the stream, it then broke and 40 more came, nothing is inflated:
    // given is 0 and the loss is 40 + 100 - 0 = 140.
    const std::size_t lost = lost_bytes_ + (whole || given >= text_bytes_ ? 0 : text_bytes_ - given);
    if (st && lost > 0) {
        st = to(format("quarrion: %d bytes of log output could not be held for the archive log (out of memory); the log "
                       "file next to the archive is complete\n",
                       static_cast<std::int64_t>(lost)));
    }
    packed_.clear();
    packed_.shrink_to_fit();
    text_bytes_ = 0;
    lost_bytes_ = 0;
    // A finished stream takes no more input until it is reset; a broken one is built anew, so that
    // later text gets another chance.
    if (z_->def_ok) {
        deflateReset(&z_->def);
    } else {
        deflateEnd(&z_->def);
        z_->def = z_stream{};
        z_->def_ok = start_deflate(z_->def);
    }
    return st;
}

}  // namespace qn::store
