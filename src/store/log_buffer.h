#pragma once
// The log held for the archive until it is moved in, deflated as it comes: log text
// shrinks to a tenth or less, and a part may be 16 MiB of text.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qn::store {

class LogBuffer {
public:
    LogBuffer();
    ~LogBuffer();
    LogBuffer(const LogBuffer&) = delete;
    LogBuffer& operator=(const LogBuffer&) = delete;

    void append(std::string_view text);
    // Bytes of text held.
    std::size_t size() const { return text_bytes_; }
    // Bytes of memory the held text takes now.
    std::size_t held() const { return packed_.size(); }
    // Hands the text on in order, in pieces of at most 1 MiB, and empties the buffer; stops
    // at the first piece `to` fails. Text that cannot be held (the compressor failing, which
    // only a lack of memory makes it do) is replaced by a line that says so.
    Status drain(const std::function<Status(std::string_view)>& to);

private:
    struct Streams;
    void deflate_more(int flush);
    std::unique_ptr<Streams> z_;
    std::string packed_;
    std::size_t text_bytes_ = 0;
    std::size_t lost_bytes_ = 0;
};

}  // namespace qn::store
