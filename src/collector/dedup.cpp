#include "collector/dedup.h"

#include "base/text.h"
#include "run/log.h"
#include "sys/host.h"

namespace qn::collector {
namespace {

// Carried into a withheld file's memory, in this order.
const char* const kWithholding[] = {"content_withheld", "size_cap",        "cloud_only",  "file_attributes",
                                    "st_flags",         "list_only_drive", "remote_copy"};

std::string last_element(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

SourceStamp StampOf(const doublestar::FileInfo& info) {
    Time t = Time::from(info.mod_time);
    return SourceStamp{info.size, t.sec, t.nsec};
}

std::vector<std::string> CopyKeysOf(const std::string& path,
                                    const std::function<std::string(const std::string&)>& host_path) {
    std::vector<std::string> keys;
    keys.push_back(std::string("p") + '\0' + ascii_lower(path));
    if (last_element(path).find(':') == std::string::npos && host_path) {
        std::string real = host_path(path);
        if (!real.empty()) keys.push_back(std::string("r") + '\0' + ascii_lower(real));
    }
    return keys;
}

bool CopyMemory::EarlierCopy(File& f, const std::string& path, const std::vector<std::string>& keys,
                             const SourceStamp& stamp, bool skip_copied, bool* found) {
    const CopiedFile* hit = nullptr;
    for (const auto& k : keys) {
        if (auto it = copied_.find(k); it != copied_.end()) {
            hit = &it->second;
            break;
        }
    }
    if (found) *found = hit != nullptr;
    if (hit == nullptr) return false;
    auto reuse = [&] {
        f.Size = hit->size;
        f.ExportPath = hit->exportPath;
        f.Hashes = hit->hashes;
        json::Object d;
        d.add("artifact", hit->artifact);
        d.add("path", hit->srcpath);
        f.Attributes["duplicate_of"] = json::Value(d);
    };
    if (hit->stamp == stamp) {
        reuse();
        return true;
    }
    if (skip_copied) {
        QN_LOG("%s: changed since %s copied it, not copied again (skip_copied)", path, hit->artifact);
        std::int64_t size_now = static_cast<std::int64_t>(f.Size);
        reuse();
        std::string copied_at = rfc3339nano_local(hit->at);
        json::Object n;
        n.add("artifact", hit->artifact);
        n.add("path", hit->srcpath);
        n.add("export_path", hit->exportPath);
        n.add("copied_at", copied_at);
        n.add("copied_size", hit->stamp.size);
        n.add("copied_modified", rfc3339nano_local(Time{hit->stamp.mtimeSec, static_cast<std::int32_t>(hit->stamp.mtimeNs)}));
        n.add("size_now", size_now);
        n.add("modified_now", "");
        n.add("reason", format("already copied by %s at %s; changed since, not copied again (skip_copied)",
                               hit->artifact, copied_at));
        f.Attributes["not_copied_again"] = json::Value(n);
        return true;
    }
    json::Object c;
    c.add("artifact", hit->artifact);
    c.add("path", hit->srcpath);
    c.add("export_path", hit->exportPath);
    f.Attributes["changed_since_copy"] = json::Value(c);
    return false;
}

bool CopyMemory::SkipCopiedFile(File& f, const std::string& path, const std::vector<std::string>& keys) {
    const WithheldFile* hit = nullptr;
    std::vector<std::string> order;
    order.push_back(std::string("p") + '\0' + ascii_lower(path));
    order.insert(order.end(), keys.begin(), keys.end());
    for (const auto& k : order) {
        if (auto it = withheld_.find(k); it != withheld_.end()) {
            hit = &it->second;
            break;
        }
    }
    if (hit == nullptr) return false;
    QN_LOG("%s: %s recorded it without (complete) content, not copied (skip_copied)", path, hit->artifact);
    for (const auto& [k, v] : hit->attrs) f.Attributes[k] = v;
    json::Object w;
    w.add("artifact", hit->artifact);
    w.add("path", hit->srcpath);
    w.add("reason", format("%s recorded it without its (complete) content; not copied by this skip_copied source either",
                           hit->artifact));
    f.Attributes["withheld_by"] = json::Value(w);
    return true;
}

void CopyMemory::RememberCopy(const std::vector<std::string>& keys, const File& f, const std::string& path,
                              std::size_t errors_before, const SourceStamp& stamp) {
    if (keys.empty() || f.ExportPath.empty() || f.Errors.size() != errors_before || f.HasAttribute("copy_failed")) {
        return;
    }
    CopiedFile c{f.Artifact, path, f.ExportPath, f.Size, f.Hashes, stamp, Time::from(sys::host().now())};
    for (const auto& k : keys) copied_[k] = c;
}

void CopyMemory::RememberWithheld(const File& f, const std::string& path, const std::vector<std::string>& keys,
                                  const std::string& truncation) {
    if (f.Attributes.empty()) return;
    WithheldFile w{f.Artifact, path, {}};
    for (const char* key : kWithholding) {
        auto it = f.Attributes.find(key);
        if (std::string_view(key) == "content_withheld") {
            if (f.HasAttribute("content_truncated")) {
                w.attrs.emplace_back(key, json::Value(format("%s copied only part of it: %s", f.Artifact, truncation)));
                continue;
            }
        }
        if (it != f.Attributes.end()) w.attrs.emplace_back(key, it->second);
    }
    if (w.attrs.empty()) return;
    withheld_[std::string("p") + '\0' + ascii_lower(path)] = w;
    for (const auto& k : keys) withheld_[k] = w;
}

}  // namespace qn::collector
