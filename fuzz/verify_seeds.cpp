// Writes the seed archives of the verifier's fuzzers with the project's own zip writer and
// the test password, and checks each with the verifier before keeping it:
//
//   cmake --build build/fuzz --target verify_seeds && build/fuzz/verify_seeds fuzz/corpus
//
// fills fuzz/corpus/verify_zip/, verify_salvage/ and verify_json/ (committed; the salts
// are random, so every run writes other bytes).
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/password.h"
#include "base/text.h"
#include "store/zip/aes.h"
#include "store/zip/file.h"
#include "store/zip/writer.h"
#include "verify/json_read.h"
#include "verify/zip_read.h"

namespace fs = std::filesystem;
using namespace qn;

void qn::with_archive_password(const std::function<void(std::span<const std::uint8_t>)>&) {
    std::fprintf(stderr, "verify_seeds: the build's archive password was asked for\n");
    std::abort();
}

namespace {

constexpr char kPassword[] = "quarrion-TEST-ONLY-archive-password-0001";
// 2024-03-05T14:07:09Z: fixed stamps keep the headers alike from one run to the next.
constexpr Time kStamp{1709647629, 0};

zip::PasswordSource password() {
    return [](const std::function<void(std::span<const std::uint8_t>)>& use) {
        use(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kPassword), sizeof kPassword - 1));
    };
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "verify_seeds: %s\n", what.c_str());
    std::exit(1);
}

template <class T>
T need(Result<T> r, const std::string& what) {
    if (!r) die(what + ": " + r.error().text());
    return std::move(*r);
}
void need(const Status& s, const std::string& what) {
    if (!s) die(what + ": " + s.error().text());
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Entry {
    std::string name, content;
};

// The archive as the writer leaves it: closed (whole), or with its last entry ended but
// no directory yet (as a stopped collection leaves it); `hold` keeps room for the close.
struct Written {
    std::string whole;     // after close
    std::string unclosed;  // the file before close
    std::int64_t good = 0;
};

Written write_archive(const fs::path& tmp, const std::vector<Entry>& entries, bool hold = false) {
    auto file = need(zip::create_file(tmp.string()), "create " + tmp.string());
    Written w;
    {
        zip::Writer zw(*file, password());
        zw.hold_room(hold);
        for (const auto& e : entries) {
            auto ew = need(zw.create_modified(e.name, kStamp), "entry " + e.name);
            need(ew->write(e.content), "write " + e.name);
        }
        need(zw.end_open(), "end the last entry");
        w.good = zw.good();
        w.unclosed = read_all(tmp);
        need(zw.close(), "close");
    }
    need(file->close(), "close " + tmp.string());
    w.whole = read_all(tmp);
    return w;
}

// An archive the writer never makes: one entry stored (not deflated) under AES, its sizes
// in the local header and no data descriptor.
std::string stored_archive(const std::string& name, const std::string& content) {
    struct Sink final : zip::Sink {
        std::vector<std::uint8_t> out;
        Status write(std::span<const std::uint8_t> d) override {
            out.insert(out.end(), d.begin(), d.end());
            return ok();
        }
    } sink;
    auto aes = need(zip::AesWriter::start(sink, password()), "aes");
    need(aes->write(crypto::as_bytes(content)), "aes write");
    need(aes->write_mac(), "aes mac");

    zip::FileHeader fh;
    fh.name = name;
    fh.creator_version = fh.reader_version = 51;
    fh.flags = 0x1;  // encrypted
    fh.method = 99;
    fh.set_modified(kStamp);
    const std::uint8_t aes_extra[] = {0x01, 0x99, 7, 0, 0x01, 0x00, 'A', 'E', 3, 0x00, 0x00};  // AE-1, stored
    fh.extra.append(reinterpret_cast<const char*>(aes_extra), sizeof aes_extra);
    fh.crc32 = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                                static_cast<uInt>(content.size())));
    fh.compressed_size = static_cast<std::uint32_t>(sink.out.size());
    fh.compressed_size64 = sink.out.size();
    fh.uncompressed_size = static_cast<std::uint32_t>(content.size());
    fh.uncompressed_size64 = content.size();

    std::vector<std::uint8_t> b;
    auto u16 = [&](unsigned v) { b.push_back(v & 0xFF), b.push_back((v >> 8) & 0xFF); };
    auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    u32(0x04034b50);
    u16(fh.reader_version), u16(fh.flags), u16(fh.method), u16(fh.modified_time), u16(fh.modified_date);
    u32(fh.crc32), u32(fh.compressed_size), u32(fh.uncompressed_size);
    u16(static_cast<unsigned>(name.size())), u16(static_cast<unsigned>(fh.extra.size()));
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), fh.extra.begin(), fh.extra.end());
    b.insert(b.end(), sink.out.begin(), sink.out.end());
    const std::uint64_t dir_start = b.size();
    zip::append_central_header(b, fh, 0);
    zip::append_end_records(b, 1, dir_start, b.size());
    return std::string(b.begin(), b.end());
}

std::string digests_json(const std::string& content) {
    crypto::MultiHash h;
    h.update(crypto::as_bytes(content));
    auto d = h.finish();
    return format(R"({"MD5":"%s","SHA-1":"%s","SHA-256":"%s"})", d.md5, d.sha1, d.sha256);
}

// A small collection's archive: copies, their file records (one a duplicate, one whose
// SHA-1 is wrong, one naming a copy that is not there), a registry record and the record
// of a collection cut short.
std::vector<Entry> collection() {
    const std::string ini = "; for 16-bit app support\r\n[fonts]\r\n[extensions]\r\n[mci extensions]\r\n[files]\r\n";
    const std::string hosts = "127.0.0.1 localhost\r\n::1 localhost\r\n";
    std::string bad = digests_json(hosts);
    bad.replace(bad.find("SHA-1\":\"") + 8, 4, "0000");
    return {
        {"files/C/Windows/win.ini", ini},
        {"artifacts/WindowsIni/file-0001.json",
         format(R"({"id":"file-0001","artifact":"WindowsIni","type":"file","hashes":%s,"size":%d,"name":"win.ini",)"
                R"("origin":{"path":"C:\\Windows\\win.ini"},"export_path":"files/C/Windows/win.ini"})",
                digests_json(ini), ini.size())},
        {"artifacts/IniCopy/file-0002.json",
         format(R"({"id":"file-0002","artifact":"IniCopy","type":"file","hashes":%s,"name":"win.ini",)"
                R"("origin":{"path":"C:\\Windows\\System32\\win.ini"},"export_path":"files/C/Windows/win.ini",)"
                R"("attributes":{"duplicate_of":{"artifact":"WindowsIni","path":"C:\\Windows\\win.ini"}}})",
                digests_json(ini))},
        {"files/C/Windows/System32/drivers/etc/hosts", hosts},
        {"artifacts/Hosts/file-0003.json",
         format(R"({"id":"file-0003","artifact":"Hosts","type":"file","hashes":%s,"name":"hosts",)"
                R"("origin":{"path":"C:\\Windows\\System32\\drivers\\etc\\hosts"},)"
                R"("export_path":"files/C/Windows/System32/drivers/etc/hosts","errors":["\u00e9\ud83d\ude00 \\u"]})",
                bad)},
        {"artifacts/Gone/file-0004.json",
         R"({"id":"file-0004","artifact":"Gone","type":"file","hashes":{"MD5":"00"},"export_path":"files/C/gone.txt"})"},
        {"artifacts/Run/windows-registry-key-0005.json",
         R"({"id":"windows-registry-key-0005","artifact":"Run","type":"windows-registry-key",)"
         R"("path":"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run",)"
         R"("values":[{"name":"x","data":[1,2.5e-3,-0,true,false,null],"data_type":"REG_BINARY"}]})"},
        {"summary/incomplete.json", R"({"reason":"the collection was interrupted by Ctrl-C","stop":"Ctrl-C"})"},
    };
}

// Verifies what the seed is meant to be before it is kept.
void expect_entries(const std::string& bytes, std::size_t want, bool directory) {
    std::FILE* f = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
    if (f == nullptr) die("fmemopen");
    auto rf = need(verify::ReadFile::adopt(f, "seed"), "adopt");
    if (directory) {
        auto d = need(verify::ReadDirectory(*rf), "seed directory");
        if (d.entries.size() != want) die(format("seed has %d entries, not %d", d.entries.size(), want));
        for (auto& e : d.entries) {
            need(verify::ReadLocalHeader(*rf, e, d.start), "seed local header " + e.name);
            need(verify::ReadEntry(*rf, e, password()), "seed entry " + e.name);
        }
    } else {
        auto s = need(verify::WalkLocalHeaders(*rf, password()), "seed walk");
        if (s.entries.size() != want) die(format("seed salvages %d entries, not %d", s.entries.size(), want));
    }
}

void put(const fs::path& dir, const std::string& name, const std::string& bytes) {
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) die("write " + (dir / name).string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <fuzz/corpus>\n", argv[0]);
        return 2;
    }
    const fs::path corpus = argv[1];
    const fs::path zip_dir = corpus / "verify_zip", salvage_dir = corpus / "verify_salvage",
                   json_dir = corpus / "verify_json";
    const fs::path tmp = fs::temp_directory_path() / format("verify_seeds.%d.zip", static_cast<int>(getpid()));

    const auto records = collection();
    auto coll = write_archive(tmp, records);
    expect_entries(coll.whole, records.size(), true);
    put(zip_dir, "collection", coll.whole);
    put(salvage_dir, "collection", coll.whole);
    // Stopped before its directory: every entry can be salvaged.
    const std::string cut = coll.unclosed.substr(0, static_cast<std::size_t>(coll.good));
    expect_entries(cut, records.size(), false);
    put(salvage_dir, "collection-no-directory", cut);
    // Stopped in the middle of its last entry.
    const std::string torn = cut.substr(0, cut.size() - 40);
    expect_entries(torn, records.size() - 1, false);
    put(salvage_dir, "collection-torn", torn);

    // Room held for the close: zeros follow the last entry.
    const std::vector<Entry> small = {{"collect/hello.txt", "hello, world\n"}, {"collect/empty", ""}};
    auto held = write_archive(tmp, small, true);
    expect_entries(held.whole, small.size(), true);
    put(zip_dir, "small", held.whole);
    if (held.unclosed.size() <= static_cast<std::size_t>(held.good) + 512) die("no room was held");
    // The room held is a step of a megabyte; a little of it is the same to the walk.
    const std::string zeros_after = held.unclosed.substr(0, static_cast<std::size_t>(held.good) + 512);
    if (zeros_after.find_first_not_of('\0', static_cast<std::size_t>(held.good)) != std::string::npos) {
        die("the room held is not zeros");
    }
    expect_entries(zeros_after, small.size(), false);
    put(salvage_dir, "small-held-room", zeros_after);

    // Content that inflates well past what the fuzzer keeps (64 KiB) from a few hundred bytes.
    std::string big;
    for (int i = 0; big.size() < 70000; ++i) big += format("line %d of a long log\n", i % 7);
    const std::vector<Entry> log = {{"artifacts/Log/file-0001.json", R"({"type":"file"})"}, {"collect/big.log", big}};
    auto lw = write_archive(tmp, log);
    expect_entries(lw.whole, log.size(), true);
    put(zip_dir, "big-content", lw.whole);

    // Stored under AES with its sizes in the local header.
    const std::string stored = stored_archive("collect/stored.txt", "stored, not deflated\n");
    expect_entries(stored, 1, true);
    expect_entries(stored, 1, false);
    put(zip_dir, "stored", stored);
    put(salvage_dir, "stored", stored);

    // The records themselves for the JSON reader, and a few shapes of its own.
    int n = 0;
    for (const auto& e : records) {
        if (!e.name.ends_with(".json")) continue;
        if (!verify::ParseJson(e.content)) die("record does not parse: " + e.name);
        put(json_dir, format("record-%d", ++n), e.content);
    }
    put(json_dir, "nested", std::string(70, '[') + "1" + std::string(70, ']'));
    put(json_dir, "escapes", R"(["\"\\\/\b\f\n\r\t","\ud800","\udc00\ud800\udc00","\u0000\uFFFF"])");
    put(json_dir, "numbers", " [0,-1,1.5,2e10,3E-4,-0.0e+1] ");
    put(json_dir, "config-list", "[\"a\",\n\t{\"b\":null,\"b\":{}} ]\r\n");

    fs::remove(tmp);
    return 0;
}
