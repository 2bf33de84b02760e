// A small volume made by hand, in several geometries: boot sector, the MFT in two runs,
// resident, sparse, uninitialized, compressed and encrypted data, an index over two
// levels of nodes, an attribute list; then the same volume damaged in one place at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <utility>
#include <thread>

#include "ntfs/ntfs.h"
#include "ntfs/ntfs_builder.h"

namespace qn::ntfs {
namespace {

using namespace build;

// How the boot sector states its sizes. A negative per_record or per_index means a power of two in
// bytes, -10 being 1024 and -12 being 4096; a positive one counts clusters. The cluster field is
// in bytes and must agree with spc_byte, since Maker lays out the image by the first and the boot
// sector carries the second.
struct Geometry {
    const char* what;
    std::uint32_t cluster;
    std::uint8_t spc_byte;  // as stored: 0xF9 is 2^7 sectors
    std::int8_t per_record;
    std::int8_t per_index;
};

// Rows may differ in cluster size but must come out at the same record and index block size,
// because kRecord and kIndexBlock are fixed: 2 clusters of 512 are 1024 bytes and 8 are 4096.
const Geometry kGeometries[] = {
    {"4 KiB clusters", 4096, 8, -10, 1},
    {"512-byte clusters, records across runs", 512, 1, 2, 8},
    {"1 KiB clusters", 1024, 2, 1, 4},
    {"64 KiB clusters (negative sectors per cluster)", 65536, 0xF9, -10, -12},
};

// One thing broken in the volume.
enum class Break {
    // Maker looks at the chosen value where it builds the part concerned. The values starting with
    // boot_ change the boot sector alone; the ones before them, mft_magic apart, leave a volume
    // that must still open.
    none,
    mft_magic,
    torn_record_17,
    index_loop,
    index_magic,
    foreign_extension,
    run_beyond_volume,
    bad_compressed_unit,
    boot_oem,
    boot_sector_size,
    boot_cluster,
    boot_record_size,
    boot_mft_beyond,
    boot_signature,
};

constexpr std::uint32_t kRecord = 1024;
constexpr std::uint32_t kIndexBlock = 4096;
// The highest number written is 39, the last extension record of woven.bin. A record beyond this
// count could land outside the MFT's runs.
constexpr std::uint32_t kMftRecords = 40;
// One more than the record number, so that no record here has sequence 0, which sameRecord() takes
// as a match for anything.
constexpr std::uint16_t seqOf(std::uint32_t n) { return static_cast<std::uint16_t>(n + 1); }
std::uint64_t refOf(std::uint32_t n) { return ref(n, seqOf(n)); }

std::uint8_t plainByte(std::uint64_t i) { return static_cast<std::uint8_t>(i * 31 + 7); }
std::uint8_t rawUnitByte(std::uint64_t i) { return static_cast<std::uint8_t>(i * 13 + 1); }
std::uint8_t chunkByte(std::uint64_t i) { return static_cast<std::uint8_t>(i * 7); }
std::uint8_t listedByte(std::uint64_t i) { return static_cast<std::uint8_t>(i * 17 + 3); }

// Appends one entry of an attribute list (32 bytes when unnamed).
void appendListEntry(Bytes& list, std::uint32_t type, std::uint64_t lowest, std::uint64_t file_ref, std::uint16_t id,
                     const std::u16string& name = {}) {
    // 26 fixed bytes plus two per character, rounded up to a multiple of 8: 26 becomes 32 without
    // a name, and a three-letter name fills 32 exactly.
    Bytes e(align8(26 + 2 * name.size()), 0);
    put32(e, 0, type);
    put16(e, 4, static_cast<std::uint16_t>(e.size()));
    e[6] = static_cast<std::uint8_t>(name.size());
    e[7] = 26;
    put64(e, 8, lowest);
    put64(e, 16, file_ref);
    put16(e, 24, id);
    putName(e, 26, name);
    list.insert(list.end(), e.begin(), e.end());
}

constexpr std::uint16_t kWovenStreams = 16;
std::u16string wovenName(std::uint16_t k) {
    // Number 12 becomes sb2: the letter counts tens and the digit units, so names sort in the
    // order of k.
    return u"s" + std::u16string(1, static_cast<char16_t>(u'a' + k / 10)) + std::u16string(1, static_cast<char16_t>(u'0' + k % 10));
}
// Length and content both depend on k, so a stream read from the wrong record or with the wrong id
// cannot match.
Bytes wovenValue(std::uint16_t k) { return Bytes(5 + k, static_cast<std::uint8_t>(k)); }

// The volume and what its files must read as.
struct Made {
    Bytes image;
    std::uint32_t cluster = 0;
    // Expected contents as a reader sees them, with zeros for sparse and uninitialized ranges, not
    // as the clusters hold them.
    Bytes plain, packed, listed;
};

// Builds the image in two passes. The first hands out clusters with take() and queues file data
// with write(); once the total is known, the image is sized and the queue copied in. The second
// writes MFT records with rec(), which needs both the image and mft_, then applies the remaining
// damage and puts in the boot sector. An object is good for one make(), because the result is
// moved out.
class Maker {
public:
    // `mft_list`: $MFT's $DATA in two extents, the second in extension record 11, named by
    // an attribute list in record 0.
    Maker(const Geometry& g, Break b, bool mft_list) : g_(g), b_(b), mft_list_(mft_list) {}

    Made make() {
        const std::uint64_t C = g_.cluster;
        // 8192 bytes stay free for the boot area: 2 clusters of 4096 or 16 of 512. With 64 KiB
        // clusters the division gives 0, and the max keeps cluster 0 out of use.
        next_ = std::max<std::uint64_t>(1, 8192 / C);  // after the boot area
        // $MFT in two runs, the first 3 clusters long, so that with small clusters a record
        // spans both.
        const std::uint64_t mft_clusters = std::max<std::uint64_t>(4, (std::uint64_t{kMftRecords} * kRecord + C - 1) / C);
        // The 40 records need 40960 bytes, 80 clusters of 512. Three of those end at byte 1536, in
        // the middle of record 1. With 64 KiB clusters one would do, but the minimum of 4 leaves
        // one for the second run.
        const std::uint64_t mft1 = take(3);
        // Without the gap the runs would be adjacent, and a reader that ignored the second run's
        // LCN would still find the right bytes.
        take(1);  // a gap
        const std::uint64_t mft2 = take(mft_clusters - 3);
        // mftByte(), and through it rec(), depends on this. The runlist below tells the reader the
        // same thing, with the second LCN as a delta of 4.
        mft_ = {{mft1, 3}, {mft2, mft_clusters - 3}};
        const auto mft_runs = runlist({{3, static_cast<std::int64_t>(mft1)},
                                       {mft_clusters - 3, static_cast<std::int64_t>(mft2 - mft1)}});

        // $UpCase: identity but a-z.
        const std::uint64_t up_clusters = (131072 + C - 1) / C;
        const std::uint64_t up = take(up_clusters);
        Bytes table(131072);
        for (std::uint32_t c = 0; c < 65536; ++c) {
            const std::uint32_t u = (c >= 'a' && c <= 'z') ? c - 32 : c;
            put16(table, 2 * c, static_cast<std::uint16_t>(u));
        }
        write(up, table);

        // plain.bin: 2 clusters, a sparse one, 1 cluster; initialized up to 50 bytes into
        // the last cluster, whose remaining bytes on disk are not zeros.
        const std::uint64_t p1 = take(2);
        take(3);
        const std::uint64_t p2 = take(1);
        // resize() fills with zeros, which already gives the right answer for the sparse cluster
        // and for what lies past the initialized size. Below, just the first two clusters and 50
        // bytes of the last one are filled in.
        made_.plain.resize(4 * C - 100);
        for (std::uint64_t i = 0; i < 2 * C; ++i) made_.plain[i] = plainByte(i);
        Bytes first(2 * C);
        for (std::uint64_t i = 0; i < 2 * C; ++i) first[i] = plainByte(i);
        write(p1, first);
        // The whole cluster is 0xEE on disk though 50 bytes count as initialized, so a reader that
        // overlooks the initialized size returns 0xEE where zeros are expected.
        write(p2, Bytes(C, 0xEE));
        for (std::uint64_t i = 3 * C; i < 3 * C + 50; ++i) made_.plain[i] = 0xEE;
        std::int64_t p2_delta = static_cast<std::int64_t>(p2 - p1);
        // Far past the last cluster in any of the geometries. The record itself stays well formed,
        // so the volume opens and the error comes up when the stream is used.
        if (b_ == Break::run_beyond_volume) p2_delta = 1 << 30;
        const auto plain_runs = runlist({{2, static_cast<std::int64_t>(p1)}, {1, std::nullopt}, {1, p2_delta}});

        // packed.bin: units of 16 clusters. Unit 0 compressed (a compressed chunk of
        // "abc" repeated, a stored chunk, the end); unit 1 stored as it is; unit 2 sparse.
        const std::uint64_t U = 16 * C;
        Bytes unit0;
        {
            // Bit 3 of the flag byte 0x08 marks the fourth item as a reference, the first three
            // being literals. The reference is 0x2FFA, low byte first: at this position its top 4
            // bits are the distance less one, 2 + 1 = 3, and the lower 12 the length less three,
            // 4090 + 3 = 4093. With the literals that is a full chunk of 4096.
            Bytes c1{0x08, 'a', 'b', 'c', 0xFA, 0x2F};  // 3 literals, then 3 back for 4093
            // 0xFFFF asks for 16 bytes back when there are three.
            if (b_ == Break::bad_compressed_unit) c1[4] = 0xFF, c1[5] = 0xFF;  // reference before the chunk
            // Chunk header 0xB005, low byte first: the top bit says compressed, the low 12 bits
            // hold the body size less one.
            unit0 = {static_cast<std::uint8_t>(c1.size() - 1), 0xB0};
            unit0.insert(unit0.end(), c1.begin(), c1.end());
            // Header 0x3FFF has the top bit clear, so the 0xFFF + 1 = 4096 bytes that follow are
            // taken as they stand.
            unit0.push_back(0xFF);
            unit0.push_back(0x3F);
            for (std::uint64_t i = 0; i < 4096; ++i) unit0.push_back(chunkByte(i));
            // A zero header ends the chunks. The unit may be longer than the 8192 bytes decoded,
            // as it is with 4 KiB clusters, where it has 65536; the remainder reads as zeros.
            unit0.push_back(0);
            unit0.push_back(0);
        }
        // unit0 has 2 + 6 + 2 + 4096 + 2 = 4108 bytes: 2 clusters of 4096, 9 of 512. The count has
        // to stay below 16, because the sparse rest of the unit is what marks it as compressed.
        const std::uint64_t stored = (unit0.size() + C - 1) / C;
        const std::uint64_t k0 = take(stored);
        write(k0, unit0);
        // All 16 clusters are present, so this unit is read without decoding even though the
        // stream is flagged compressed.
        const std::uint64_t k1 = take(16);
        Bytes raw(U);
        for (std::uint64_t i = 0; i < U; ++i) raw[i] = rawUnitByte(i);
        write(k1, raw);
        // The zeros stand for the tail of unit 0 and for unit 2; the size ends 10 bytes short of a
        // full unit, so the last read is cut.
        made_.packed.assign(3 * U - 10, 0);
        for (std::uint64_t i = 0; i < 4096; ++i) made_.packed[i] = "abc"[i % 3];
        for (std::uint64_t i = 0; i < 4096; ++i) made_.packed[4096 + i] = chunkByte(i);
        for (std::uint64_t i = 0; i < U; ++i) made_.packed[U + i] = rawUnitByte(i);
        const auto packed_runs = runlist({{stored, static_cast<std::int64_t>(k0)},
                                          {16 - stored, std::nullopt},
                                          {16, static_cast<std::int64_t>(k1 - k0)},
                                          {16, std::nullopt}});

        const std::uint64_t secret = take(1);

        // Dir's index: two nodes of 4096 bytes.
        const std::uint64_t alloc_clusters = (2 * kIndexBlock + C - 1) / C;
        const std::uint64_t ia = take(alloc_clusters);
        // An index VCN counts clusters unless the block is smaller than a cluster, when it counts
        // 512-byte units. The second node is thus VCN 1 with 4 KiB clusters, 4 with 1 KiB, and 8
        // both with 512 bytes and with 64 KiB.
        const std::uint64_t vcn_unit = kIndexBlock >= C ? C : 512;
        const std::uint64_t node1 = kIndexBlock / vcn_unit;  // the second node's VCN
        const std::uint64_t dir = refOf(20);
        // A node ends with an entry that has no name. The children of Dir are split so that a.txt
        // and b.txt lie here, x.txt in the other node and m.txt in the root between them.
        Bytes n0 = indexBlock(kIndexBlock, 0,
                              {indexEntry(refOf(23), fileName(dir, u"a.txt"), std::nullopt),
                               indexEntry(refOf(24), fileName(dir, u"b.txt"), std::nullopt),
                               indexEntry(0, std::nullopt, std::nullopt)});
        // index_loop gives the end entry a child pointer to its own node, which sends a walk round
        // for ever unless it notes the nodes it has visited.
        Bytes n1 = indexBlock(kIndexBlock, node1,
                              {indexEntry(refOf(25), fileName(dir, u"x.txt"), std::nullopt),
                               indexEntry(0, std::nullopt, b_ == Break::index_loop ? std::optional(node1) : std::nullopt)});
        if (b_ == Break::index_magic) n1[0] = 'J';
        Bytes nodes = n0;
        nodes.insert(nodes.end(), n1.begin(), n1.end());
        write(ia, nodes);

        // listed.bin: $DATA in two extension records.
        const std::uint64_t l1 = take(2);
        take(1);
        const std::uint64_t l2 = take(1);
        made_.listed.resize(3 * C - 5);
        for (std::uint64_t i = 0; i < made_.listed.size(); ++i) made_.listed[i] = listedByte(i);
        Bytes ld(3 * C);
        std::copy(made_.listed.begin(), made_.listed.end(), ld.begin());
        write(l1, Bytes(ld.begin(), ld.begin() + static_cast<std::ptrdiff_t>(2 * C)));
        write(l2, Bytes(ld.begin() + static_cast<std::ptrdiff_t>(2 * C), ld.end()));

        // Fixes the image size, so a take() after this point would hand out clusters that may not
        // exist.
        const std::uint64_t total_clusters = next_ + 2;
        // Zeros throughout, so a record number that gets no rec() call has no FILE magic and reads
        // as unused.
        made_.image.assign(total_clusters * C, 0);
        made_.cluster = g_.cluster;
        for (const auto& [lcn, bytes] : writes_) {
            std::copy(bytes.begin(), bytes.end(), made_.image.begin() + static_cast<std::ptrdiff_t>(lcn * C));
        }

        // Records.
        const std::uint64_t root = refOf(5);
        const std::uint64_t mft_bytes = std::uint64_t{kMftRecords} * kRecord;
        if (!mft_list_) {
            rec(0, {resident(0x10, u"", standardInformation(0x6), 0), resident(0x30, u"", fileName(root, u"$MFT"), 1),
                    nonResident({.runs = mft_runs, .lowest = 0, .highest = mft_clusters - 1,
                                 .allocated = mft_clusters * C, .data = mft_bytes, .initialized = mft_bytes, .id = 2})});
        } else {
            Bytes mlist;
            auto add = [&](std::uint32_t type, std::uint64_t lowest, std::uint32_t in, std::uint16_t id) {
                appendListEntry(mlist, type, lowest, refOf(in), id);
            };
            add(0x10, 0, 0, 0);
            add(0x30, 0, 0, 1);
            add(0x80, 0, 0, 2);
            // The second extent: first VCN 3, in record 11, where its id is 0. These have to agree
            // with the attribute written to that record below.
            add(0x80, 3, 11, 0);
            rec(0, {resident(0x10, u"", standardInformation(0x6), 0), resident(0x20, u"", mlist, 3),
                    resident(0x30, u"", fileName(root, u"$MFT"), 1),
                    nonResident({.runs = runlist({{3, static_cast<std::int64_t>(mft1)}}), .lowest = 0, .highest = 2,
                                 .allocated = mft_clusters * C, .data = mft_bytes, .initialized = mft_bytes, .id = 2})});
            // Runs in a new extent count from LCN 0 again, so mft2 stands here in full and not as
            // a delta. Sizes are left out because the first extent carries them. With 4 KiB
            // clusters the first extent holds records 0 to 11, so this record can be read before
            // the second extent is known; one with a higher number could not.
            rec(11, {nonResident({.runs = runlist({{mft_clusters - 3, static_cast<std::int64_t>(mft2)}}), .lowest = 3,
                                  .highest = mft_clusters - 1, .id = 0})},
                1, refOf(0));
        }
        // Entries follow NTFS name order, which goes by upper-case letters: Resident.txt sorts
        // between plain.bin and secret.bin. Flags 3 mean in use and a directory. woven.bin has no
        // entry, and its test opens it by record number.
        rec(5,
            {resident(0x30, u"", fileName(root, u"."), 1),
             resident(0x90, u"$I30",
                      indexRoot(kIndexBlock,
                                {entry(10, u"$UpCase"), entry(20, u"Dir"), entry(26, u"listed.bin"),
                                 entry(18, u"packed.bin"), entry(17, u"plain.bin"), entry(16, u"Resident.txt"),
                                 entry(19, u"secret.bin"), indexEntry(0, std::nullopt, std::nullopt)},
                                false),
                      2)},
            3);
        rec(10, {resident(0x10, u"", standardInformation(0x6), 0), resident(0x30, u"", fileName(root, u"$UpCase"), 1),
                 nonResident({.runs = runlist({{up_clusters, static_cast<std::int64_t>(up)}}), .lowest = 0,
                              .highest = up_clusters - 1, .allocated = up_clusters * C, .data = 131072,
                              .initialized = 131072, .id = 2})});
        // The streams two and TWO differ only in case, which lets the test tell an exact match
        // from a folded one.
        rec(16, {resident(0x10, u"", standardInformation(0x20), 0), resident(0x30, u"", fileName(root, u"Resident.txt"), 1),
                 resident(0x80, u"", ascii16("hello, resident world\n"), 2), resident(0x80, u"ads", ascii16("named"), 3),
                 resident(0x80, u"two", ascii16("lower"), 4), resident(0x80, u"TWO", ascii16("upper"), 5)});
        rec(17, {resident(0x10, u"", standardInformation(0x220), 0), resident(0x30, u"", fileName(root, u"plain.bin"), 1),
                 nonResident({.runs = plain_runs, .lowest = 0, .highest = 3, .allocated = 4 * C, .data = 4 * C - 100,
                              .initialized = 3 * C + 50, .id = 2, .flags = 0x8000})});
        // Compression unit 4 is an exponent, 2^4 = 16 clusters; three such units give VCNs 0 to
        // 47.
        rec(18, {resident(0x10, u"", standardInformation(0x820), 0), resident(0x30, u"", fileName(root, u"packed.bin"), 1),
                 nonResident({.runs = packed_runs, .lowest = 0, .highest = 47, .allocated = 3 * U, .data = 3 * U - 10,
                              .initialized = 3 * U - 10, .id = 2, .flags = 0x1, .compression_unit = 4})});
        rec(19, {resident(0x10, u"", standardInformation(0x4020), 0), resident(0x30, u"", fileName(root, u"secret.bin"), 1),
                 nonResident({.runs = runlist({{1, static_cast<std::int64_t>(secret)}}), .lowest = 0, .highest = 0,
                              .allocated = C, .data = 100, .initialized = 100, .id = 2, .flags = 0x4000})});
        // The root node holds m.txt, whose child is the node at VCN 0, and an end entry whose
        // child is node1. Names below m.txt have to be in the first and names above it in the
        // second, or the index is out of order.
        rec(20,
            {resident(0x10, u"", standardInformation(0x10), 0), resident(0x30, u"", fileName(root, u"Dir"), 1),
             resident(0x90, u"$I30",
                      indexRoot(kIndexBlock, {indexEntry(refOf(22), fileName(dir, u"m.txt"), 0), indexEntry(0, std::nullopt, node1)},
                                true),
                      2),
             nonResident({.type = 0xA0, .name = u"$I30", .runs = runlist({{alloc_clusters, static_cast<std::int64_t>(ia)}}),
                          .lowest = 0, .highest = alloc_clusters - 1, .allocated = alloc_clusters * C,
                          .data = 2 * kIndexBlock, .initialized = 2 * kIndexBlock, .id = 3})},
            3);
        for (std::uint32_t n : {22u, 23u, 24u, 25u}) {
            const char16_t* names[] = {u"m.txt", u"a.txt", u"b.txt", u"x.txt"};
            const std::u16string name = names[n - 22];
            rec(n, {resident(0x10, u"", standardInformation(0x20), 0), resident(0x30, u"", fileName(dir, name), 1),
                    resident(0x80, u"", Bytes(name.begin(), name.end()), 2)});
        }
        // listed.bin's list: $STANDARD_INFORMATION and $FILE_NAME here, $DATA in 27 and 28.
        Bytes list;
        auto listEntry = [&](std::uint32_t type, std::uint64_t lowest, std::uint32_t in, std::uint16_t id) {
            appendListEntry(list, type, lowest, refOf(in), id);
        };
        listEntry(0x10, 0, 26, 0);
        listEntry(0x30, 0, 26, 1);
        listEntry(0x80, 0, 27, 0);
        // The second extent begins at VCN 2, after the two clusters held in record 27. Ids are
        // counted per record, so both extents have 0.
        listEntry(0x80, 2, 28, 0);
        rec(26, {resident(0x10, u"", standardInformation(0x20), 0), resident(0x20, u"", list, 3),
                 resident(0x30, u"", fileName(root, u"listed.bin"), 1)});
        // The first extent states the sizes for the whole stream of three clusters although it
        // maps two.
        rec(27, {nonResident({.runs = runlist({{2, static_cast<std::int64_t>(l1)}}), .lowest = 0, .highest = 1,
                              .allocated = 3 * C, .data = 3 * C - 5, .initialized = 3 * C - 5, .id = 0})},
            1, refOf(26));
        // foreign_extension makes this record name 25 as its base while the list of 26 still
        // points here.
        rec(28, {nonResident({.runs = runlist({{1, static_cast<std::int64_t>(l2)}}), .lowest = 2, .highest = 2, .id = 0})},
            1, b_ == Break::foreign_extension ? refOf(25) : refOf(26));

        // woven.bin: named streams spread over extension records 30-39, its list naming
        // them in turn, one record after another.
        {
            Bytes wlist;
            auto wentry = [&](std::uint32_t type, const std::u16string& name, std::uint32_t in, std::uint16_t id) {
                appendListEntry(wlist, type, 0, refOf(in), id, name);
            };
            wentry(0x10, u"", 29, 0);
            wentry(0x30, u"", 29, 1);
            std::vector<std::vector<Bytes>> held(10);
            for (std::uint16_t k = 0; k < kWovenStreams; ++k) {
                // Stream 0 goes to record 30, 9 to 39 and 10 back to 30, so neighbouring list
                // entries lie in different records. The tens digit serves as id, which keeps ids
                // distinct within a record: 0 and 10 get ids 0 and 1.
                const std::uint32_t in = 30 + k % 10;
                const std::u16string name = wovenName(k);
                const std::uint16_t id = static_cast<std::uint16_t>(k / 10);
                wentry(0x80, name, in, id);
                held[in - 30].push_back(resident(0x80, name, wovenValue(k), id));
            }
            // 18 entries of 32 bytes make a list of 576 bytes, small enough to be resident in the
            // 1024-byte record. More streams or longer names could break that.
            rec(29, {resident(0x10, u"", standardInformation(0x20), 0), resident(0x20, u"", wlist, 3),
                     resident(0x30, u"", fileName(refOf(5), u"woven.bin"), 1)});
            for (std::uint32_t in = 30; in < 40; ++in) rec(in, held[in - 30], 1, refOf(29));
        }

        // Flips a bit in the last two bytes of record 17 as stored, so they no longer equal the
        // update sequence number. It has to come after rec(), which would overwrite the damage.
        if (b_ == Break::torn_record_17) made_.image[mftByte(17 * kRecord + 1022)] ^= 0x40;
        if (b_ == Break::mft_magic) made_.image[mftByte(0)] = 'X';

        BootSpec boot;
        boot.sectors_per_cluster = g_.spc_byte;
        boot.total_sectors = made_.image.size() / 512;
        boot.mft_lcn = mft1;
        boot.clusters_per_record = g_.per_record;
        boot.clusters_per_index = g_.per_index;
        Bytes bs = bootSector(boot);
        if (b_ == Break::boot_oem) bs[3] = 'X';
        if (b_ == Break::boot_sector_size) put16(bs, 0x0B, 768);
        if (b_ == Break::boot_cluster) bs[0x0D] = 3;
        if (b_ == Break::boot_record_size) bs[0x40] = 0;
        if (b_ == Break::boot_mft_beyond) put64(bs, 0x30, 1ULL << 40);
        if (b_ == Break::boot_signature) bs[511] = 0;
        std::copy(bs.begin(), bs.end(), made_.image.begin());
        return std::move(made_);
    }

private:
    std::uint64_t take(std::uint64_t clusters) {
        const std::uint64_t at = next_;
        next_ += clusters;
        return at;
    }
    // Only queued: the image has no size until make() has handed out the last cluster.
    void write(std::uint64_t lcn, Bytes b) { writes_.emplace_back(lcn, std::move(b)); }
    // The byte of the image holding byte `off` of the MFT (laid out in its two runs).
    std::uint64_t mftByte(std::uint64_t off) const {
        // With 512-byte clusters the first run holds 1536 bytes, so MFT byte 2000 is byte 464 of
        // the second run.
        const std::uint64_t C = g_.cluster, first = mft_[0].second * C;
        return off < first ? mft_[0].first * C + off : mft_[1].first * C + (off - first);
    }
    void rec(std::uint32_t n, std::vector<Bytes> attrs, std::uint16_t flags = 1, std::uint64_t base = 0) {
        RecordSpec s;
        s.number = n;
        s.sequence = seqOf(n);
        s.flags = flags;
        s.base = base;
        s.attributes = std::move(attrs);
        const Bytes r = record(s);
        // Byte by byte, because a record may lie across the two runs and mftByte() maps single
        // bytes. record() has to return at least kRecord bytes.
        for (std::uint32_t i = 0; i < kRecord; ++i) made_.image[mftByte(std::uint64_t{n} * kRecord + i)] = r[i];
    }
    Bytes entry(std::uint32_t n, const std::u16string& name) {
        return indexEntry(refOf(n), fileName(refOf(5), name), std::nullopt);
    }

    Geometry g_;
    Break b_;
    bool mft_list_;
    std::uint64_t next_ = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> mft_;  // (lcn, clusters)
    std::vector<std::pair<std::uint64_t, Bytes>> writes_;
    Made made_;
};

Made makeVolume(const Geometry& g, Break b = Break::none, bool mft_list = false) { return Maker(g, b, mft_list).make(); }

// Returns the stream in full, read in pieces; the default of 5000 is no multiple of a sector,
// chunk or cluster, so reads cross their boundaries. Failures are reported with EXPECT, as ASSERT
// cannot be used in a function that returns a value, and leave zeros or an empty result.
Bytes readAll(Volume& v, std::uint64_t n, const std::u16string& stream = {}, std::size_t piece = 5000) {
    auto s = v.openStream(n, kAttrData, stream);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    if (!s) return {};
    Bytes out(static_cast<std::size_t>((*s)->size()));
    std::size_t done = 0;
    while (done < out.size()) {
        auto k = (*s)->read_at(done, std::span(out).subspan(done, std::min(piece, out.size() - done)));
        EXPECT_TRUE(k) << (k ? "" : k.error().text());
        if (!k || *k == 0) break;
        done += *k;
    }
    return out;
}

std::shared_ptr<Volume> open(const Made& m, std::size_t page = 1 << 20, std::size_t pages = 64) {
    auto v = Volume::open(memoryDevice(m.image), page, pages);
    EXPECT_TRUE(v) << (v ? "" : v.error().text());
    return v ? *v : nullptr;
}

TEST(HandMadeVolume, ReadsInEveryGeometry) {
    for (const auto& g : kGeometries) {
        SCOPED_TRACE(g.what);
        const Made m = makeVolume(g);
        auto v = open(m);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->info().cluster_size, g.cluster);
        EXPECT_EQ(v->info().record_size, kRecord);
        EXPECT_EQ(v->info().index_block_size, kIndexBlock);
        EXPECT_EQ(v->info().bytes_per_sector, 512u);
        EXPECT_EQ(v->info().serial, 0x1122334455667788ULL);

        auto resident_txt = v->lookup("/Resident.txt");
        ASSERT_TRUE(resident_txt) << resident_txt.error().text();
        EXPECT_EQ(*resident_txt, 16u);
        EXPECT_EQ(readAll(*v, 16), ascii16("hello, resident world\n"));
        EXPECT_EQ(readAll(*v, 16, u"ads"), ascii16("named"));
        EXPECT_EQ(readAll(*v, 16, u"ADS"), ascii16("named")) << "stream names compare as NTFS compares names";
        // Two streams whose names differ only in case: each by its exact name, neither by a third.
        EXPECT_EQ(readAll(*v, 16, u"two"), ascii16("lower"));
        EXPECT_EQ(readAll(*v, 16, u"TWO"), ascii16("upper"));
        // The name Two fits both streams after folding and neither exactly; the reader must report
        // that instead of picking one.
        auto neither = v->openStream(16, 0x80, u"Two");
        ASSERT_FALSE(neither);
        EXPECT_NE(neither.error().text().find("several streams have this name apart from case"), std::string::npos)
            << neither.error().text();
        EXPECT_EQ(readAll(*v, 17), m.plain);
        EXPECT_EQ(readAll(*v, 18), m.packed);
        EXPECT_EQ(readAll(*v, 18, {}, 100000), m.packed);
        EXPECT_EQ(readAll(*v, 26), m.listed);

        // Every record of the MFT reads, including those across its two runs.
        for (std::uint32_t n = 0; n < kMftRecords; ++n) {
            auto r = v->record(n);
            ASSERT_TRUE(r) << n << ": " << r.error().text();
            if (r->magic_ok) {
                EXPECT_EQ(r->header_number, n);
                EXPECT_EQ(r->sequence, seqOf(n));
            }
        }
        auto beyond = v->record(kMftRecords);
        ASSERT_FALSE(beyond);
        EXPECT_TRUE(beyond.error().is_not_exist());
    }
}

// Records past the MFT's first extent are found through the extension record its
// attribute list names.
TEST(HandMadeVolume, MftInTwoRecords) {
    const Made m = makeVolume(kGeometries[0], Break::none, true);
    auto v = open(m);
    ASSERT_TRUE(v);
    auto attrs = v->attributes(0);
    ASSERT_TRUE(attrs) << attrs.error().text();
    std::vector<std::uint64_t> data_in;
    for (const auto& a : *attrs) {
        if (a.type == kAttrData) data_in.push_back(a.record);
    }
    EXPECT_EQ(data_in, (std::vector<std::uint64_t>{0, 11}));
    for (std::uint32_t n : {16u, 17u, 18u, 20u, 26u, 27u, 28u}) {
        auto r = v->record(n);
        ASSERT_TRUE(r) << n << ": " << r.error().text();
        EXPECT_TRUE(r->magic_ok) << n;
    }
    EXPECT_EQ(readAll(*v, 17), m.plain);
    EXPECT_EQ(readAll(*v, 26), m.listed);
    // The MFT's stream is the records as stored, update sequences included.
    const Bytes mft = readAll(*v, 0);
    ASSERT_EQ(mft.size(), std::size_t{kMftRecords} * kRecord);
    for (std::uint32_t n : {0u, 11u, 17u, 26u}) {
        Bytes one(mft.begin() + n * kRecord, mft.begin() + (n + 1) * kRecord);
        // The stride still ends in the update sequence number, so the stream was handed out
        // without fixups; parseRecord then has to accept the copy.
        EXPECT_EQ(one[1022] | (one[1023] << 8), 0x0A0B) << n;
        auto r = parseRecord(one, 512, n);
        ASSERT_TRUE(r) << n;
        EXPECT_EQ(r->header_number, n);
    }
}

// An attribute list that alternates between ten extension records: every attribute is
// found in its own record, in the list's order, and each stream reads its own value.
TEST(HandMadeVolume, AttributeListWovenOverManyRecords) {
    for (const auto& g : kGeometries) {
        SCOPED_TRACE(g.what);
        auto v = open(makeVolume(g));
        ASSERT_TRUE(v);
        auto attrs = v->attributes(29);
        ASSERT_TRUE(attrs) << attrs.error().text();
        std::vector<std::pair<std::u16string, std::uint64_t>> got, want;
        for (const auto& a : *attrs) {
            if (a.type == kAttrData) got.emplace_back(a.name, a.record);
        }
        for (std::uint16_t k = 0; k < kWovenStreams; ++k) want.emplace_back(wovenName(k), 30 + k % 10);
        EXPECT_EQ(got, want);
        ASSERT_GE(attrs->size(), 3u);
        EXPECT_EQ((*attrs)[0].type, 0x10u);
        EXPECT_EQ((*attrs)[1].type, 0x20u);  // the list itself keeps its place by type
        EXPECT_EQ((*attrs)[2].type, 0x30u);
        // 0 and 10 share record 30 under different ids, 9 is alone in 39 and 15 is the second in
        // 35.
        for (std::uint16_t k : {0, 9, 10, 15}) EXPECT_EQ(readAll(*v, 29, wovenName(k)), wovenValue(k)) << k;
    }
}

TEST(HandMadeVolume, IndexNodesWalkInOrder) {
    for (const auto& g : kGeometries) {
        SCOPED_TRACE(g.what);
        auto v = open(makeVolume(g));
        ASSERT_TRUE(v);
        auto e = v->indexEntries(20);
        ASSERT_TRUE(e) << e.error().text();
        std::vector<std::u16string> names;
        for (const auto& x : *e) names.push_back(x.file_name.name);
        // Two names from the first node, then the root's own entry, then the second node: a child
        // is walked before the entry that points to it.
        EXPECT_EQ(names, (std::vector<std::u16string>{u"a.txt", u"b.txt", u"m.txt", u"x.txt"}));
        EXPECT_EQ((*e)[3].ref.record(), 25u);
        EXPECT_EQ((*e)[3].ref.sequence(), seqOf(25));
        auto x = v->lookup("/dir/X.TXT");
        ASSERT_TRUE(x) << x.error().text();
        EXPECT_EQ(*x, 25u);
        auto a = v->lookup("/Dir/a.txt");
        ASSERT_TRUE(a);
        EXPECT_EQ(*a, 23u);
    }
}

TEST(HandMadeVolume, RecordsAttributesAndNames) {
    auto v = open(makeVolume(kGeometries[0]));
    ASSERT_TRUE(v);
    // listed.bin: record() holds the base only; attributes() follows the list.
    auto base = v->record(26);
    ASSERT_TRUE(base);
    for (const auto& a : base->attributes) EXPECT_NE(a.type, kAttrData);
    auto all = v->attributes(26);
    ASSERT_TRUE(all) << all.error().text();
    std::vector<std::pair<std::uint32_t, std::uint64_t>> got;
    for (const auto& a : *all) got.emplace_back(a.type, a.record);
    const std::vector<std::pair<std::uint32_t, std::uint64_t>> want{
        {0x10, 26}, {0x20, 26}, {0x30, 26}, {0x80, 27}, {0x80, 28}};
    EXPECT_EQ(got, want);
    auto names = v->fileNames(26);
    ASSERT_TRUE(names);
    ASSERT_EQ(names->size(), 1u);
    EXPECT_EQ((*names)[0].name, u"listed.bin");
    EXPECT_EQ((*names)[0].parent.value, refOf(5));
    EXPECT_EQ((*names)[0].name_space, 1);
    auto flags = v->standardFlags(17);
    ASSERT_TRUE(flags);
    EXPECT_EQ(*flags, 0x220u);
    auto ext = v->record(27);
    ASSERT_TRUE(ext);
    EXPECT_EQ(ext->base.value, refOf(26));
}

TEST(HandMadeVolume, LookupOfNamesAndStreams) {
    auto v = open(makeVolume(kGeometries[0]));
    ASSERT_TRUE(v);
    struct Case {
        const char* path;
        std::optional<std::uint64_t> want;
    };
    // The result is the file's record number even when the path names a stream, but the stream
    // must exist and be of type $DATA. The empty path is the root, both slashes separate, and dot
    // names and doubled slashes are resolved.
    const Case cases[] = {
        {"/", 5},
        {"", 5},
        {"/PLAIN.BIN", 17},
        {"\\Dir\\b.txt", 24},
        {"/Dir/../plain.bin", 17},
        {"/./Dir//m.txt", 22},
        {"/Resident.txt:ads", 16},
        {"/resident.txt:ads:$DATA", 16},
        {"/Resident.txt::$DATA", 16},
        {"/Resident.txt:nosuch", std::nullopt},
        {"/Resident.txt:ads:$INDEX_ALLOCATION", std::nullopt},
        {"/missing", std::nullopt},
        {"/plain.bin/below", std::nullopt},
        {"/Dir/y.txt", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = v->lookup(c.path);
        if (c.want) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*r, *c.want);
        } else {
            EXPECT_FALSE(r);
        }
    }
}

TEST(HandMadeVolume, EncryptedStreamIsRefused) {
    auto v = open(makeVolume(kGeometries[0]));
    ASSERT_TRUE(v);
    auto s = v->openStream(19);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find("encrypted"), std::string::npos) << s.error().text();
}

TEST(HandMadeVolume, ReadsPastTheEndAndAtOddOffsets) {
    const Made m = makeVolume(kGeometries[0]);
    auto v = open(m);
    ASSERT_TRUE(v);
    for (std::uint64_t n : {17u, 18u, 26u}) {
        SCOPED_TRACE(n);
        auto s = v->openStream(n);
        ASSERT_TRUE(s);
        const Bytes& want = n == 17 ? m.plain : n == 18 ? m.packed : m.listed;
        EXPECT_EQ((*s)->size(), want.size());
        // 4096 is where packed.bin's first chunk ends, and 65535 is the last byte of its first
        // unit, so that read goes on into the stored one. plain.bin and listed.bin are shorter
        // than 65535 and skip it.
        for (std::uint64_t off : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4095}, std::uint64_t{4096},
                                  std::uint64_t{want.size() - 1}, std::uint64_t{65535}}) {
            if (off >= want.size()) continue;
            // Filled with 0x99 so that ranges read as zeros must really be written by read_at().
            Bytes b(9000, 0x99);
            auto k = (*s)->read_at(off, b);
            ASSERT_TRUE(k) << k.error().text();
            const std::size_t expect = std::min<std::size_t>(b.size(), want.size() - off);
            ASSERT_EQ(*k, expect);
            EXPECT_TRUE(std::equal(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(expect),
                                   want.begin() + static_cast<std::ptrdiff_t>(off)))
                << off;
        }
        Bytes b(10);
        auto k = (*s)->read_at(want.size(), b);
        ASSERT_TRUE(k);
        EXPECT_EQ(*k, 0u);
        // Adding even the 10-byte length to this offset would wrap.
        k = (*s)->read_at(~0ULL, b);
        ASSERT_TRUE(k);
        EXPECT_EQ(*k, 0u);
    }
}

TEST(HandMadeVolume, TinyCacheSharedByThreads) {
    const Made m = makeVolume(kGeometries[0]);
    // One page of 4096 bytes for six threads, so that they keep displacing each other's data while
    // reading.
    auto v = open(m, 4096, 1);
    ASSERT_TRUE(v);
    std::vector<Bytes> got(6);
    std::vector<std::thread> t;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // i is captured by value as the loop goes on changing it; a thread writes to its own
        // element of got, which needs no lock.
        t.emplace_back([&, i] { got[i] = readAll(*v, i % 3 == 0 ? 17 : i % 3 == 1 ? 18 : 26, {}, 777); });
    }
    for (auto& x : t) x.join();
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], i % 3 == 0 ? m.plain : i % 3 == 1 ? m.packed : m.listed) << i;
    }
}

// Counts what the reader asks of the device.
class CountingDevice final : public BlockDevice {
public:
    explicit CountingDevice(std::shared_ptr<BlockDevice> inner) : inner_(std::move(inner)) {}
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
        std::lock_guard lock(mu_);
        sizes_.push_back(buf.size());
        return inner_->read_at(offset, buf);
    }
    std::vector<std::size_t> take() {
        std::lock_guard lock(mu_);
        return std::exchange(sizes_, {});
    }

private:
    std::shared_ptr<BlockDevice> inner_;
    std::mutex mu_;
    std::vector<std::size_t> sizes_;
};

TEST(HandMadeVolume, FileDataIsReadPastThePagesMetadataThroughThem) {
    // One page of 128 KiB: the MFT's records are in the first, the files' data beyond it.
    constexpr std::size_t kPage = 128 << 10;
    const Made m = makeVolume(kGeometries[0]);
    const std::uint64_t held_before = pageCacheUse().bytes;
    auto dev = std::make_shared<CountingDevice>(memoryDevice(m.image));
    auto v = Volume::open(dev, kPage, 1);
    ASSERT_TRUE(v) << v.error().text();
    ASSERT_TRUE((*v)->record(17));
    dev->take();
    ASSERT_TRUE((*v)->record(17));
    EXPECT_TRUE(dev->take().empty()) << "a record asked again comes from its page";

    // Plain with a sparse run, compressed, and spread over records by an attribute list.
    EXPECT_EQ(readAll(**v, 17, {}, 777), m.plain);
    EXPECT_EQ(readAll(**v, 18, {}, 777), m.packed);
    EXPECT_EQ(readAll(**v, 26, {}, 777), m.listed);
    std::size_t data_bytes = 0;
    for (std::size_t n : dev->take()) {
        EXPECT_NE(n, kPage) << "a file's data was read as a whole page";
        data_bytes += n;
    }
    // No more than the files hold (the sparse run and the compressed units read less).
    EXPECT_LE(data_bytes, m.plain.size() + m.packed.size() + m.listed.size());

    // The page of records is still there.
    ASSERT_TRUE((*v)->record(17));
    EXPECT_TRUE(dev->take().empty()) << "reading the files' data pushed the records' page out";
    auto found = (*v)->lookup("/plain.bin");
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, 17u);

    // The one page is all the volume holds, and it goes with the volume.
    EXPECT_EQ(pageCacheUse().bytes, held_before + kPage);
    EXPECT_GE(pageCacheUse().peak, held_before + kPage);
    v->reset();
    EXPECT_EQ(pageCacheUse().bytes, held_before);

    // A metadata stream ($UpCase, which every raw lookup reads) goes through the pages: asked
    // again, it costs the device nothing.
    auto w = Volume::open(dev, kPage, 4);
    ASSERT_TRUE(w) << w.error().text();
    for (int round = 0; round < 2; ++round) {
        auto up = (*w)->openMetadataStream(10);
        ASSERT_TRUE(up) << up.error().text();
        Bytes table((*up)->size());
        ASSERT_TRUE((*up)->read_at(0, table));
        EXPECT_EQ(table[2 * 'a'], 'A');
        const auto asked = dev->take();
        if (round == 1) {
            EXPECT_TRUE(asked.empty()) << "$UpCase read again from the device";
        }
    }
}

TEST(HandMadeVolume, BadCacheSettingsAreRefused) {
    const Made m = makeVolume(kGeometries[0]);
    EXPECT_FALSE(Volume::open(memoryDevice(m.image), 1000, 4));
    EXPECT_FALSE(Volume::open(memoryDevice(m.image), 0, 4));
    EXPECT_FALSE(Volume::open(memoryDevice(m.image), 4096, 0));
    EXPECT_FALSE(Volume::open(nullptr));
}

TEST(HandMadeVolume, ThroughAnImageFile) {
    const Made m = makeVolume(kGeometries[0]);
    const auto path = std::filesystem::temp_directory_path() / "qn-ntfs-handmade.img";
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(m.image.data()), static_cast<std::streamsize>(m.image.size()));
    }
    auto dev = openImageFile(path.string());
    ASSERT_TRUE(dev) << dev.error().text();
    auto v = Volume::open(*dev, 65536, 4);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(readAll(**v, 17), m.plain);
    EXPECT_EQ(readAll(**v, 18), m.packed);
    // Reads past the end of the file fail rather than return short.
    Bytes b(4096);
    EXPECT_FALSE((*dev)->read_at(m.image.size(), b));
    // Volume and device are released before the file is removed, since Windows may refuse to
    // delete a file that is open.
    v->reset();
    dev->reset();
    std::filesystem::remove(path);
}

struct Broken {
    const char* what;
    Break b;
    const char* says;  // part of the error
};

TEST(HandMadeVolume, DamagedVolumeDoesNotOpen) {
    const Broken cases[] = {
        {"record 0 without its magic", Break::mft_magic, "$MFT"},
        {"OEM id", Break::boot_oem, "not an NTFS volume"},
        {"bytes per sector", Break::boot_sector_size, "bytes per sector"},
        {"sectors per cluster", Break::boot_cluster, "sectors per cluster"},
        {"clusters per record", Break::boot_record_size, "MFT record"},
        {"MFT beyond the volume", Break::boot_mft_beyond, "beyond"},
        {"boot signature", Break::boot_signature, "signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Made m = makeVolume(kGeometries[0], c.b);
        auto v = Volume::open(memoryDevice(m.image));
        ASSERT_FALSE(v);
        EXPECT_NE(v.error().text().find(c.says), std::string::npos) << v.error().text();
    }
    auto tiny = Volume::open(memoryDevice(Bytes(100)));
    EXPECT_FALSE(tiny);
}

TEST(HandMadeVolume, DamageFailsOnlyWhatItTouches) {
    struct Case {
        const char* what;
        Break b;
        // A std::function and not a pointer, because readStream returns lambdas that capture the
        // record number.
        std::function<Status(Volume&)> fails;
        const char* says;
    };
    auto readStream = [](std::uint64_t n) {
        return [n](Volume& v) -> Status {
            QN_TRY(auto s, v.openStream(n));
            Bytes b(static_cast<std::size_t>(s->size()));
            QN_TRY(std::size_t k, s->read_at(0, b));
            (void)k;
            return ok();
        };
    };
    const Case cases[] = {
        {"torn record", Break::torn_record_17, [](Volume& v) -> Status { QN_TRY_STATUS(v.record(17)); return ok(); },
         "update sequence mismatch"},
        {"torn record's stream", Break::torn_record_17, readStream(17), "update sequence mismatch"},
        {"index node pointing to itself", Break::index_loop,
         [](Volume& v) -> Status { QN_TRY_STATUS(v.indexEntries(20)); return ok(); }, "reached twice"},
        {"index node without its magic", Break::index_magic,
         [](Volume& v) -> Status { QN_TRY_STATUS(v.indexEntries(20)); return ok(); }, "INDX"},
        {"lookup through a bad index", Break::index_magic,
         [](Volume& v) -> Status { QN_TRY_STATUS(v.lookup("/Dir/x.txt")); return ok(); }, "INDX"},
        {"extension record of another file", Break::foreign_extension,
         [](Volume& v) -> Status { QN_TRY_STATUS(v.attributes(26)); return ok(); }, "not one of its extension records"},
        {"run beyond the volume", Break::run_beyond_volume, readStream(17), "beyond the end of the volume"},
        {"compressed unit that does not decode", Break::bad_compressed_unit, readStream(18), "LZNT1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Made m = makeVolume(kGeometries[0], c.b);
        auto v = open(m);
        // The volume has to open in spite of the damage, which must come up only when the damaged
        // part is used.
        ASSERT_TRUE(v);
        auto st = c.fails(*v);
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().text().find(c.says), std::string::npos) << st.error().text();
        // The rest of the volume still reads.
        EXPECT_EQ(readAll(*v, 16), ascii16("hello, resident world\n"));
    }
}

}  // namespace
}  // namespace qn::ntfs
