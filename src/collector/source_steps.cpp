#include "collector/source_steps.h"

#include <cstdio>

#include "fs/view.h"
#include "fs/winpath.h"

namespace qn::collector {

void WithholdCloudOnly(File& f, const std::string& reason, std::uint32_t attributes, const std::string& drive,
                       bool cloud) {
    f.Attributes["content_withheld"] = reason;
    if (!drive.empty()) f.Attributes["list_only_drive"] = drive;
    if (cloud) {
        f.Attributes["cloud_only"] = true;
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(attributes));
        f.Attributes["file_attributes"] = std::string(buf);
    }
}

void FillSourceSteps(CopySteps& steps, fs::CheckedFS& view) {
    fs::CheckedFS* v = &view;
    if (!steps.raw_only_metafile) {
        steps.raw_only_metafile = [v](const std::string& path) { return v->RawOnlyMetafile(path); };
    }
    if (!steps.refusal) {
        steps.refusal = [v](const std::string& path) -> std::optional<Refusal> {
            fs::Verdict verdict = v->checks().contentRefusal(path);
            if (verdict.why.empty()) return std::nullopt;
            Refusal r;
            r.reason = verdict.why;
            r.outside_readable = verdict.outside;
            r.cloud = verdict.cloud;
            r.attributes = verdict.attrs;
            r.list_only_drive = verdict.drive;
            return r;
        };
    }
    if (!steps.withhold_cloud_only) {
        steps.withhold_cloud_only = [](File& f, const std::string&, const Refusal& r) {
            WithholdCloudOnly(f, r.reason, r.attributes, r.list_only_drive, r.cloud);
        };
    }
    if (!steps.open_raw) {
        steps.open_raw = [v](const std::string& path) { return v->OpenRaw(path); };
    }
    if (!steps.item_scope) {
        steps.item_scope = [v] { return std::shared_ptr<void>(std::make_shared<fs::Checks::ItemMemo>(v->checks())); };
    }
    if (!steps.is_link) {
        steps.is_link = [v](const std::string& path) {
            auto win = fs::windowsOSPath(path);
            return win && v->checks().linkRefusal(*win);
        };
    }
}

}  // namespace qn::collector
