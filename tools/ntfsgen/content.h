#pragma once
// Deterministic file contents (the same image content on every run) and their digests.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ntfsgen {

// Bytes that do not compress.
std::string noise(std::uint64_t seed, std::size_t n);
// Words and lines that compress well.
std::string prose(std::uint64_t seed, std::size_t n);

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data);
    // Feeds `n` zero bytes (the holes of a sparse file).
    void zeros(std::uint64_t n);
    std::string hex();  // lower case; the object is spent afterwards

private:
    void* h_ = nullptr;
};

std::string sha256(std::string_view data);

}  // namespace ntfsgen
