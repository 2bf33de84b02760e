#include "collector/records.h"

#include "base/uuid.h"
#include "run/log.h"

namespace qn::collector {

File NewFile() {
    File f;
    f.ID = new_record_id("file");
    f.Type = "file";
    return f;
}

void File::AddError(const std::string& text) {
    QN_LOG("%s", text);
    Errors.push_back(text);
}

json::Object File::to_json() const {
    json::Object o;
    o.add("id", ID);
    o.add_if("artifact", Artifact);
    o.add("type", Type);
    o.add_if("hashes", Hashes);
    o.add_if("size", Size);
    o.add("name", Name);
    o.add_if("origin", Origin);
    o.add_if("export_path", ExportPath);
    o.add_if("errors", Errors);
    o.add_if("attributes", Attributes);
    return o;
}

Directory NewDirectory() {
    Directory d;
    d.ID = new_record_id("directory");
    d.Type = "directory";
    return d;
}

void Directory::AddError(const std::string& text) {
    QN_LOG("%s", text);
    Errors.push_back(text);
}

json::Object Directory::to_json() const {
    json::Object o;
    o.add("id", ID);
    o.add_if("artifact", Artifact);
    o.add("type", Type);
    o.add("path", Path);
    o.add_if("errors", Errors);
    return o;
}

RegistryKey NewRegistryKey() {
    RegistryKey k;
    k.ID = new_record_id("windows-registry-key");
    k.Type = "windows-registry-key";
    return k;
}

Process NewProcess() {
    Process p;
    p.ID = new_record_id("process");
    p.Type = "process";
    return p;
}

}  // namespace qn::collector
