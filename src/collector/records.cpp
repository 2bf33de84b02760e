/*
 * Creates the collection's records and turns them into JSON objects. The New functions set a fresh
 * ID and the type, using the same word for both; collectors fill in the rest, and to_json reads
 * the fields without changing them. Errors take one path for all four record kinds: AddError logs
 * the text and keeps it on the record.
 */
#include "collector/records.h"

#include "base/timefmt.h"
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
    // The text is passed as an argument, not as the format, so percent signs in a path or system
    // message are not taken as placeholders.
    QN_LOG("%s", text);
    Errors.push_back(text);
}

// Fields written with add are put in unconditionally, so a file record has its id, type and name
// even when little else could be collected.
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

json::Object RegistryValue::to_json() const {
    json::Object o;
    o.add("name", name);
    o.add_if("data", data);
    o.add_if("data_type", data_type);
    return o;
}

void RegistryKey::AddError(const std::string& text) {
    QN_LOG("%s", text);
    Errors.push_back(text);
}

json::Object RegistryKey::to_json() const {
    json::Object o;
    o.add("id", ID);
    o.add_if("artifact", Artifact);
    o.add("type", Type);
    o.add("key", Key);
    o.add_if("values", Values);
    // The time is held as nanoseconds since the Unix epoch and written as UTC text. The test is
    // for presence, not for zero: a stored 0 is written as a time in 1970, and an absent one
    // leaves the key out.
    if (ModifiedTime) o.add("modified_time", rfc3339nano_utc(Time::from_unix_nanos(*ModifiedTime)));
    o.add_if("errors", Errors);
    return o;
}

Process NewProcess() {
    Process p;
    p.ID = new_record_id("process");
    p.Type = "process";
    return p;
}

void Process::AddError(const std::string& text) {
    QN_LOG("%s", text);
    Errors.push_back(text);
}

json::Object Process::to_json() const {
    json::Object o;
    o.add("id", ID);
    o.add_if("artifact", Artifact);
    o.add("type", Type);
    o.add_if("name", Name);
    // Follows the same rule as a registry key's modified time: no known creation time, no
    // "created_time" key.
    if (CreatedTime) o.add("created_time", rfc3339nano_utc(Time::from_unix_nanos(*CreatedTime)));
    o.add_if("command_line", CommandLine);
    o.add_if("stdout_path", StdoutPath);
    o.add_if("stderr_path", StderrPath);
    o.add_if("wmi", WMI);
    o.add_if("errors", Errors);
    o.add_if("timeout_seconds", TimeoutSeconds);
    o.add_if("timed_out", TimedOut);
    o.add_if("interrupted", Interrupted);
    o.add_if("code_page", CodePage);
    o.add_if("stdout_utf8_path", StdoutUTF8Path);
    o.add_if("stderr_utf8_path", StderrUTF8Path);
    o.add_if("stdout_truncated_bytes", StdoutTruncatedBytes);
    o.add_if("stderr_truncated_bytes", StderrTruncatedBytes);
    o.add_if("program", Program);
    o.add_if("cim", CIM);
    o.add_if("attributes", Attributes);
    o.add_if("stdin_path", StdinPath);
    o.add_if("stdin_sha256", StdinSHA256);
    o.add_if("stdin_bytes", StdinBytes);
    return o;
}

}  // namespace qn::collector
