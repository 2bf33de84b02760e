/*
 * Checks an archive from its directory down to the digests its records claim, and gathers what is
 * wrong as problems in a Report instead of stopping at the first. VerifyArchive makes two passes:
 * the first reads each entry, keeps its digests and turns the file records into claims; the second
 * compares the claims with the digests, which has to wait because a record may name an entry that
 * is listed after it. An unreadable file or directory, or a password that opens nothing, ends the
 * check early. The remaining functions supply the password and render the Report as text or JSON.
 */
#include "verify/verify.h"

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "base/json.h"
#include "base/text.h"
#include "verify/json_read.h"
#include "verify/zip_read.h"

namespace qn::verify {
namespace {

// 16 MiB, the most memory one kept record may take; ReadEntry reports a longer one as an error.
constexpr std::size_t kMaxRecordBytes = 16 << 20;
constexpr const char* kIncompleteEntry = "summary/incomplete.json";

bool is_record(const std::string& name) {
    // The search starts at 10, the length of "artifacts/", so a further folder is required:
    // "artifacts/a/b.json" is a record, "artifacts/b.json" is not.
    return name.starts_with("artifacts/") && name.ends_with(".json") && name.find('/', 10) != std::string::npos;
}

// What a file record says about its content, kept until every entry has been read.
struct RecordClaim {
    std::string record;  // the record's entry
    std::string export_path;
    std::map<std::string, std::string> hashes;  // "MD5", "SHA-1", "SHA-256"
    // Together the key that is looked up among the file records when duplicate is set.
    std::string dup_artifact, dup_path;
    bool duplicate = false;
    bool copy_failed = false;  // the entry holds what was read before the copy failed
};

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

Result<zip::PasswordSource> PasswordFromFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(format("cannot read the password file %s", path));
    // Binary mode keeps the bytes as they are. All line breaks at the end are then dropped, but
    // not spaces: "ab \r\n" gives "ab ".
    std::string pw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
    if (pw.empty()) return fail(format("the password file %s is empty", path));
    // Shared, so that copies of the closure use one string, which lives as long as the last of
    // them. The span passed to use points into it.
    auto held = std::make_shared<std::string>(std::move(pw));
    return zip::PasswordSource([held](const std::function<void(std::span<const std::uint8_t>)>& use) {
        use(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(held->data()), held->size()));
    });
}

Report VerifyArchive(const std::string& path, const zip::PasswordSource& password) {
    Report r;
    auto problem = [&](std::string entry, std::string text) { r.problems.push_back({std::move(entry), std::move(text)}); };
    auto file = ReadFile::open(path);
    if (!file) {
        problem(path, file.error().text());
        return r;
    }
    ReadFile& f = **file;
    auto dir = ReadDirectory(f);
    if (!dir) {
        problem(path, dir.error().text());
        return r;
    }
    r.entries = static_cast<int>(dir->entries.size());

    std::map<std::string, EntryContent> content;  // entries that checked
    std::set<std::string> seen;
    std::vector<RecordClaim> claims;
    std::set<std::pair<std::string, std::string>> file_records;  // (artifact, origin path)
    int bad_password = 0, aes_entries = 0;
    std::string first_bad_password;

    for (auto& e : dir->entries) {
        // Later checks look entries up by name, so just the first of a repeated name is read and
        // the others are only reported.
        if (!seen.insert(e.name).second) {
            problem(e.name, "the name appears more than once in the directory");
            continue;
        }
        // Must come before ReadEntry, which reads from the data offset that this call stores in e.
        if (auto s = ReadLocalHeader(f, e, dir->start); !s) {
            problem(e.name, s.error().text());
            continue;
        }
        const bool keep = is_record(e.name) || e.name == kIncompleteEntry;
        std::string kept;
        // Counted before the entry is read, so that the total includes those that fail and can be
        // compared with bad_password.
        if (e.method == 99) ++aes_entries;
        auto got = ReadEntry(f, e, password, keep ? &kept : nullptr, kMaxRecordBytes);
        if (!got) {
            // This case is recognised by its message alone, here and after the loop, so the
            // wording has to stay equal to the one ReadEntry passes on.
            if (got.error().text() == "zip: bad password") {
                if (bad_password++ == 0) first_bad_password = e.name;
            }
            problem(e.name, got.error().text());
            continue;
        }
        // Stored before the JSON is parsed: the bytes have checked, so a claim on this entry can
        // be compared even if its text does not parse.
        content.emplace(e.name, *got);
        if (!keep) continue;
        auto doc = ParseJson(kept);
        if (!doc) {
            problem(e.name, doc.error().text());
            continue;
        }
        if (doc->kind != JsonValue::Kind::Object) continue;  // the configuration's lists
        if (e.name == kIncompleteEntry) {
            std::string reason = doc->string_at("reason");
            // The record's presence marks the run as incomplete, so a missing reason still sets
            // the field.
            r.incomplete = reason.empty() ? "(no reason given)" : reason;
            continue;
        }
        if (doc->string_at("type") != "file") continue;
        const JsonValue* origin = doc->get("origin");
        // Done for records without a stored copy too, since a duplicate may name one of those.
        if (origin != nullptr) file_records.emplace(doc->string_at("artifact"), origin->string_at("path"));
        RecordClaim c;
        c.record = e.name;
        c.export_path = doc->string_at("export_path");
        if (const JsonValue* h = doc->get("hashes"); h != nullptr && h->kind == JsonValue::Kind::Object) {
            // Names are kept as written and matched exactly later; of a repeated name the last
            // string value stays.
            for (const auto& [k, v] : h->members) {
                if (v.kind == JsonValue::Kind::String) c.hashes[k] = v.text;
            }
        }
        const JsonValue* attrs = doc->get("attributes");
        if (const JsonValue* cf = attrs != nullptr ? attrs->get("copy_failed") : nullptr; cf != nullptr)
            c.copy_failed = cf->kind == JsonValue::Kind::Bool && cf->boolean;
        if (const JsonValue* d = attrs != nullptr ? attrs->get("duplicate_of") : nullptr; d != nullptr) {
            c.duplicate = true;
            c.dup_artifact = d->string_at("artifact");
            c.dup_path = d->string_at("path");
        }
        // A record without a stored copy (withheld, refused, hashed only) names no entry.
        if (!c.export_path.empty()) claims.push_back(std::move(c));
    }

    // A wrong password fails every entry alike: one finding, not thousands. One entry
    // alone failing the check has damaged check bytes.
    if (bad_password > 0 && bad_password < aes_entries) {
        // With 3 of 10 AES entries refusing the password, it is taken to be right and the 3 keep
        // their own findings, reworded.
        for (auto& p : r.problems) {
            if (p.text == "zip: bad password") p.text = "zip: bad password: its password check bytes are damaged";
        }
    }
    if (aes_entries > 0 && bad_password == aes_entries) {
        std::vector<Problem> kept;
        for (auto& p : r.problems) {
            if (p.text != "zip: bad password") kept.push_back(std::move(p));
        }
        r.problems = std::move(kept);
        // The return also skips the test for an incomplete run, which would judge by a
        // summary/incomplete.json that could not be read.
        problem(first_bad_password, format("wrong password: no entry of the %d opens with it", aes_entries));
        return r;
    }

    // Uses seen, not content: summary/sizes.json counts as written when the directory lists it,
    // even if its content failed the check.
    if (!r.incomplete && !seen.contains("summary/sizes.json")) {
        r.unended = true;
        r.incomplete =
            "neither summary/incomplete.json nor summary/sizes.json is in the archive: the run stopped before it "
            "could write them (its output volume full from the start, say)";
    }

    for (const auto& c : claims) {
        ++r.records;
        auto it = content.find(c.export_path);
        if (it == content.end()) {
            // seen tells an entry that is listed but failed, and is already reported, from one
            // that is absent.
            problem(c.record, seen.contains(c.export_path)
                                  ? format("its entry %s did not check (see above)", c.export_path)
                                  : format("its export_path %s is not in the archive", c.export_path));
            continue;
        }
        const crypto::Digests& d = it->second.digests;
        const std::pair<const char*, const std::string*> digests[] = {
            {"MD5", &d.md5}, {"SHA-1", &d.sha1}, {"SHA-256", &d.sha256}};
        // A failed copy keeps its part in the archive and, rightly, no digests of it.
        if (c.hashes.empty() && !c.copy_failed) problem(c.record, format("it names the entry %s but gives no hashes", c.export_path));
        for (const auto& [name, actual] : digests) {
            auto h = c.hashes.find(name);
            if (h == c.hashes.end()) continue;
            // Only the record's side is lowered, so the computed digest has to be lower-case hex
            // already. A digest the record leaves out is skipped above.
            if (lower(h->second) != *actual) {
                problem(c.record, format("its %s %s does not match the entry %s (%s)", name, h->second, c.export_path,
                                         *actual));
            }
        }
        if (c.duplicate && !file_records.contains({c.dup_artifact, c.dup_path})) {
            problem(c.record, format("its duplicate_of names %s %s, which has no file record in the archive", c.dup_artifact,
                                     c.dup_path));
        }
    }
    return r;
}

std::string SummaryLine(const Report& r) {
    return format("%d entries, %d records checked, %d problems; %s", r.entries, r.records, r.problems.size(),
                  r.incomplete ? "incomplete: " + *r.incomplete : std::string("complete"));
}

std::string ReportText(const Report& r) {
    std::string out;
    for (const auto& p : r.problems) out += p.entry + ": " + p.text + "\n";
    out += SummaryLine(r) + "\n";
    return out;
}

std::string ReportJson(const Report& r) {
    json::Array problems;
    for (const auto& p : r.problems) {
        json::Object o;
        o.add("entry", p.entry);
        o.add("problem", p.text);
        problems.push(o);
    }
    json::Object o;
    o.add("entries", r.entries);
    o.add("records_checked", r.records);
    o.add("problems", problems);
    o.add("incomplete", r.incomplete ? json::Value(*r.incomplete) : json::Value());
    // Depends on the problems alone: an incomplete run without problems still gives true, and a
    // reader must look at "incomplete" as well, which is null for a complete run.
    o.add("ok", r.problems.empty());
    return json::indented(o) + "\n";
}

}  // namespace qn::verify
