/*
 * Decides whether a file may be read for its SHA-256, reads it at most twice, and turns the
 * outcome into a verdict for the tally, the log and the file's record. HashWithheldFile checks the
 * ceiling and the remaining budget before it opens anything, runs hashUpTo on the ordinary reader
 * and, after a lock violation, once more on the raw one. Both passes add their bytes to the
 * caller's run_bytes, so a failed read still uses up budget. RecordWithheldHash works from the
 * finished verdict and reads nothing itself.
 */
#include "collector/hash_withheld.h"

#include <algorithm>
#include <vector>

#include "base/bytesize.h"
#include "base/crypto.h"
#include "base/text.h"
#include "collector/interrupt.h"
#include "fs/checks.h"
#include "run/log.h"

namespace qn::collector {
namespace {

constexpr std::size_t kPiece = 1 << 20;

// Outcome of one pass over one reader. The sum is filled only when there is no error and longer is
// false, so a digest of a cut-off read never leaves hashUpTo.
struct Attempt {
    std::int64_t bytes = 0;
    bool longer = false;  // more than the limit came
    std::optional<Error> error;
    std::string sum;
    std::string via, check;
};

// Feeds at most `limit` bytes to SHA-256, then probes one byte more.
Attempt hashUpTo(Reader& file, std::int64_t limit, std::vector<std::uint8_t>& buf) {
    Attempt a;
    InterruptReader reader(file);
    crypto::Sha256 sha;
    // With a limit of 2,500,000 and a buffer of 1,048,576 bytes, full reads ask for 1,048,576,
    // 1,048,576 and then 402,848 bytes, so the loop cannot pass the limit.
    while (a.bytes < limit) {
        auto want = static_cast<std::size_t>(std::min<std::int64_t>(limit - a.bytes, static_cast<std::int64_t>(buf.size())));
        auto got = reader.Read(std::span<std::uint8_t>(buf.data(), want));
        if (!got) {
            a.error = got.error();
            break;
        }
        // End of file short of the limit leaves a.bytes below it, which skips the probe and goes
        // straight to the digest.
        if (*got == 0) break;
        sha.update(crypto::Bytes(buf.data(), *got));
        a.bytes += static_cast<std::int64_t>(*got);
    }
    // Reaching the limit does not tell whether the file ends there, so one more byte is asked for.
    // It is counted but not hashed: a limit of 100 on a longer file gives 101 bytes and no sum.
    // With a limit of 0 the probe alone decides, and an empty file still gets its hash.
    if (!a.error && a.bytes == limit) {
        std::uint8_t probe = 0;
        auto got = reader.Read(std::span<std::uint8_t>(&probe, 1));
        if (!got) a.error = got.error();
        else if (*got > 0) {
            a.longer = true;
            a.bytes += 1;
        }
    }
    a.via = reader.ReadVia();
    a.check = reader.ReadViaCheck();
    if (!a.error && !a.longer) a.sum = crypto::hex(sha.finish());
    return a;
}

bool cloudRefusal(const Error& e) { return e.find<fs::CloudOnly>() != nullptr; }

// An interrupt during the read also ends here as "failed", since only a cloud refusal becomes
// "not_read".
WithheldHash fromError(const Error& e, std::int64_t bytes) {
    WithheldHash h;
    h.status = cloudRefusal(e) ? "not_read" : "failed";
    h.reason = e.text();
    h.bytes = bytes;
    return h;
}

}  // namespace

bool IsLockViolation(const Error& e) {
    for (const Error* x = &e; x != nullptr; x = x->cause()) {
        // Win32 codes 32 (sharing violation) and 33 (lock violation); the text match below serves
        // errors that carry the message without the code.
        if (auto c = x->win32(); c && (*c == 32 || *c == 33)) return true;
        if (x->text().find("being used by another process") != std::string::npos ||
            x->text().find("locked a portion of the file") != std::string::npos) {
            return true;
        }
    }
    // NT statuses of the same two refusals, as the native open reports them.
    if (auto s = e.ntstatus(); s && (*s == 0xC0000043u || *s == 0xC0000054u)) return true;
    return false;
}

WithheldHash HashWithheldFile(const std::string& path, std::int64_t size, Time mtime, std::int64_t& run_bytes,
                              const HashAccess& access, std::int64_t ceiling, std::int64_t budget) {
    WithheldHash h;
    if (size > ceiling) {
        h.status = "over_ceiling";
        h.reason = format("larger than the hash_withheld ceiling %s: not read (issue #184)", size_with_count(ceiling));
        return h;
    }
    // The probe byte can push run_bytes one past the budget, so the difference is held at zero or
    // above.
    auto left = [&] { return std::max<std::int64_t>(budget - run_bytes, 0); };
    if (size > left()) {
        h.status = "budget_reached";
        h.reason = format("the collection's hash_withheld budget %s has %d bytes left: not read (issue #184)",
                          size_with_count(budget), left());
        return h;
    }
    auto opened = access.open();
    if (!opened) return fromError(opened.error(), 0);

    std::vector<std::uint8_t> own;
    std::vector<std::uint8_t>& buf = access.buffer ? *access.buffer : own;
    if (buf.size() != kPiece) buf.resize(kPiece);
    std::int64_t total = 0;
    bool budget_bound = false;
    auto attempt = [&](Reader& r) {
        // Worked out afresh for each pass. With a budget of 100 and a first pass that failed after
        // 50 bytes, the second may hash only 50; on a 60-byte file it then ends as longer, with
        // 101 bytes counted in total.
        std::int64_t limit = std::min(left(), ceiling);
        // Must be taken before run_bytes grows below, or it would describe the budget left after
        // the pass instead of the bound that applied to it.
        budget_bound = left() < ceiling;
        Attempt a = hashUpTo(r, limit, buf);
        total += a.bytes;
        run_bytes += a.bytes;
        return a;
    };
    Attempt a = attempt(**opened);
    // Lets go of the first reader before the raw one is opened; the attempt already holds its own
    // copies of the result.
    opened->reset();
    if (a.error && IsLockViolation(*a.error) && access.open_raw) {
        QN_LOG("read %s for hash_withheld failed because of a lock violation (%v), try low level NTFS read", path,
               *a.error);
        auto raw = access.open_raw();
        if (!raw) {
            Error pair(a.error->text() + " (and from the raw volume: " + raw.error().text() + ")", *a.error);
            return fromError(pair, total);
        }
        a = attempt(**raw);
    }
    h.via = a.via;
    h.check = a.check;
    // The bytes are those of both passes, while via and check describe the last one.
    h.bytes = total;
    if (a.error) {
        WithheldHash e = fromError(*a.error, total);
        e.via = h.via;
        e.check = h.check;
        return e;
    }
    if (a.longer) {
        if (budget_bound) {
            h.status = "budget_reached";
            h.reason = format("the collection's hash_withheld budget %s was reached during the read (the file grew, or "
                              "was read twice after a lock violation): no hash (issue #184)",
                              size_with_count(budget));
        } else {
            h.status = "over_ceiling";
            h.reason = format("the file grew past the hash_withheld ceiling %s during the read: no hash (issue #184)",
                              size_with_count(ceiling));
        }
        return h;
    }
    // Set before the change check, so a "changed_while_hashed" verdict still carries the sum along
    // with its reason.
    h.sum = a.sum;
    // The hash stands for the file only if the file stood still.
    std::string changed;
    // Compares the last pass alone, because total would also hold the bytes of a failed first
    // pass. The second stat is taken only when the counts agree.
    if (a.bytes != size) {
        changed = format("%d bytes were read of a file of %d bytes by its stat: the file changed during the read, the "
                         "hash is of the bytes read",
                         a.bytes, size);
    } else if (access.restat) {
        auto after = access.restat();
        if (!after) {
            changed = format("the stat after the read failed (%v): the hash is of the bytes read", after.error());
        } else if (Time now = Time::from(after->mod_time); after->size != size || now != mtime) {
            changed = format("size %d and modification time %s before the read, %d and %s after: the hash is of the "
                             "bytes read",
                             size, rfc3339nano_utc(mtime), after->size, rfc3339nano_utc(now));
        }
    }
    if (!changed.empty()) {
        h.status = "changed_while_hashed";
        h.reason = changed;
        return h;
    }
    h.status = "hashed";
    return h;
}

void RecordWithheldHash(File& f, const std::string& path, const WithheldHash& h, HashTally& tally, double seconds,
                        bool log_it) {
    tally.seconds += seconds;
    tally.bytes += h.bytes;
    // A verdict with `by` set counts as reused whatever its status, so this test has to come
    // first. A status not named in the chain counts as failed.
    if (!h.by.empty()) ++tally.reused;
    else if (h.status == "hashed") ++tally.hashed;
    else if (h.status == "changed_while_hashed") ++tally.changed;
    else if (h.status == "over_ceiling") ++tally.over_ceiling;
    else if (h.status == "budget_reached") ++tally.over_budget;
    else if (h.status == "not_read") ++tally.not_read;
    else ++tally.failed;
    if (log_it) {
        if (!h.sum.empty()) {
            QN_LOG("%s: hash_withheld %s, %d bytes read, nothing stored: sha256 %s", path, h.status, h.bytes, h.sum);
        } else {
            QN_LOG("%s: hash_withheld %s, no hash (%d bytes read): %q", path, h.status, h.bytes, h.reason);
        }
    }
    json::Object o;
    o.add("status", h.status);
    o.add("bytes_hashed", h.bytes);
    if (!h.sum.empty()) o.add("sha256", h.sum);
    if (!h.reason.empty()) o.add("reason", h.reason);
    if (!h.by.empty()) o.add("hashed_by", h.by);
    f.Attributes["hash_withheld"] = json::Value(o);
    if (!h.via.empty()) f.Attributes["read_via"] = h.via;
    if (!h.check.empty()) f.Attributes["read_via_check"] = h.check;
}

}  // namespace qn::collector
