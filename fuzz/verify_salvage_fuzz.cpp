// The salvage of an archive that has no directory: the walk over its local headers, the
// search for each entry's data descriptor, and the archive written from what was kept.
// Properties besides the sanitizers: the walk over a file in memory reports every problem
// as a note, never as an error; the entries it keeps lie in file order without overlap;
// and the salvaged archive has a directory that lists exactly those entries, each of
// which reads and checks again, and a second walk over it keeps the same entries.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "verify_fuzz.h"

namespace {

constexpr std::size_t kMaxReadBack = 64;

const std::string& out_path() {
    static const std::string path = [] {
        const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(dir) + "/verify_salvage_fuzz." + std::to_string(getpid()) + ".zip";
    }();
    return path;
}

struct Unlink {
    ~Unlink() { std::remove(out_path().c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qn::fuzz::num;
    auto file = qn::fuzz::memory_file(data, size);
    auto password = qn::fuzz::test_password();

    auto walked = qn::verify::WalkLocalHeaders(*file, password);
    CHECK(walked.has_value(), walked ? "" : walked.error().text());
    const qn::verify::Salvaged& s = *walked;

    std::uint64_t prev_end = 0, bytes = 0;
    for (const auto& e : s.entries) {
        CHECK(e.header_offset >= prev_end, e.name + " at " + num(e.header_offset) + " overlaps " + num(prev_end));
        CHECK(e.header_offset + 30 <= e.data_offset && e.data_offset <= e.end_offset && e.end_offset <= size &&
                  e.end_offset - e.data_offset >= e.compressed,
              e.name + ": header " + num(e.header_offset) + ", data " + num(e.data_offset) + "+" + num(e.compressed) +
                  ", end " + num(e.end_offset));
        bytes += e.end_offset - e.header_offset;
        prev_end = e.end_offset;
    }
    CHECK(bytes == s.bytes, num(bytes) + " != " + num(s.bytes));

    Unlink unlink;
    auto written = qn::verify::WriteSalvaged(*file, s, out_path());
    CHECK(written.has_value(), written ? "" : written.error().text());

    auto back = qn::verify::ReadFile::open(out_path());
    CHECK(back.has_value(), back ? "" : back.error().text());
    auto dir = qn::verify::ReadDirectory(**back);
    CHECK(dir.has_value(), dir ? "" : "salvaged archive: " + dir.error().text());
    CHECK(dir->entries.size() == s.entries.size(),
          num(dir->entries.size()) + " entries listed, " + num(s.entries.size()) + " salvaged");
    CHECK(dir->start == s.bytes, num(dir->start) + " != " + num(s.bytes));

    for (std::size_t i = 0; i < dir->entries.size(); ++i) {
        auto& e = dir->entries[i];
        const auto& w = s.entries[i];
        CHECK(e.name == w.name && e.method == w.method && e.flags == w.flags && e.crc == w.crc &&
                  e.compressed == w.compressed && e.uncompressed == w.uncompressed,
              "entry " + num(i) + " listed as " + e.name + ", salvaged as " + w.name);
        if (i >= kMaxReadBack) continue;
        auto local = qn::verify::ReadLocalHeader(**back, e, dir->start);
        CHECK(local.has_value(), e.name + ": " + (local ? "" : local.error().text()));
        auto content = qn::verify::ReadEntry(**back, e, password);
        CHECK(content.has_value(), e.name + ": " + (content ? "" : content.error().text()));
    }

    auto again = qn::verify::WalkLocalHeaders(**back, password);
    CHECK(again.has_value(), again ? "" : again.error().text());
    CHECK(again->entries.size() == s.entries.size(),
          num(again->entries.size()) + " entries salvaged again, " + num(s.entries.size()) + " before");
    for (std::size_t i = 0; i < s.entries.size(); ++i) {
        CHECK(again->entries[i].name == s.entries[i].name, again->entries[i].name);
    }
    return 0;
}
