/*
 * Turns YAML definition files into checked definitions in three steps that build on one another:
 * library_files picks and sorts the files, load_files parses them and runs a Reader over the items
 * of each list, and check_library compares the loaded definitions with one another. The steps
 * share one Diagnostics object. A problem is appended there and work goes on with the next item,
 * so a single run can report many mistakes. Returned definitions may therefore be incomplete, and
 * a caller has to look at ok() before relying on them.
 */
#include "library.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>

namespace defgen {

namespace fs = std::filesystem;
using qn::artifacts::ArtifactDefinition;
using qn::artifacts::Attributes;
using qn::artifacts::KeyValuePair;
using qn::artifacts::Provide;
using qn::artifacts::Source;
namespace SourceType = qn::artifacts::SourceType;

// Builds "file:line: Definition: message", for example "a.yaml:12: Foo: missing doc". A line of 0
// means the position is unknown and is left out together with its colon, and so is an empty
// definition name.
void Diagnostics::error(const Origin& where, const std::string& definition,
                        const std::string& message) {
    std::string text = where.file;
    if (where.line > 0) {
        text += ":" + std::to_string(where.line);
    }
    text += ": ";
    if (!definition.empty()) {
        text += definition + ": ";
    }
    errors_.push_back(text + message);
}

void Diagnostics::error(const std::string& file, const std::string& message) {
    errors_.push_back(file + ": " + message);
}

// Changes ASCII letters only, so the result does not depend on the locale. Bytes outside A to Z
// pass through unchanged.
static std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

bool applies_to(const std::vector<std::string>& supported_os, const std::string& os) {
    if (supported_os.empty()) return true;
    const std::string want = lower(os);
    return std::any_of(supported_os.begin(), supported_os.end(),
                       [&](const std::string& s) { return lower(s) == want; });
}

// Both lists must admit the system, and an empty list admits every one. With Windows and Linux on
// the definition and Linux on the source, the answer is false for Windows and true for Linux.
bool source_applies_to(const ArtifactDefinition& def, const Source& src, const std::string& os) {
    return applies_to(def.SupportedOs, os) && applies_to(src.SupportedOs, os);
}

// Directories are not searched recursively, and their files count only with the exact extension
// ".yaml". A file named directly is taken whatever its extension. A path that cannot be used is
// reported and the others are still processed.
std::vector<std::string> library_files(const std::vector<std::string>& args, Diagnostics& diag) {
    std::vector<std::string> files;
    for (const auto& a : args) {
        std::error_code ec;
        if (fs::is_directory(a, ec)) {
            for (const auto& e : fs::directory_iterator(a, ec)) {
                if (e.is_regular_file() && e.path().extension() == ".yaml") {
                    files.push_back((fs::path(a) / e.path().filename()).string());
                }
            }
            // A directory that cannot be opened gives an end iterator, so the loop adds nothing
            // and the failure shows only in ec.
            if (ec) diag.error(a, "cannot list: " + ec.message());
        } else if (fs::is_regular_file(a, ec)) {
            files.push_back(a);
        } else {
            diag.error(a, "no such file or directory");
        }
    }
    // Directory iteration has no defined order, so sorting makes the result repeatable. Only the
    // last path component is compared, and the stable sort keeps files of the same name from
    // different directories in the order they were collected.
    std::stable_sort(files.begin(), files.end(), [](const std::string& x, const std::string& y) {
        return fs::path(x).filename().string() < fs::path(y).filename().string();
    });
    return files;
}

namespace {

// read_os compares with these spellings exactly, so "windows" in a definition file is refused,
// although applies_to ignores case.
constexpr const char* kOsNames[] = {"Windows", "Linux", "Darwin"};

// These sets are the accept lists for check_keys. A new field needs its name here as well as the
// code that reads it, or files that use it are rejected as having an unknown key.
const std::set<std::string> kDefinitionKeys = {"name",   "doc",    "sources",      "conditions",
                                               "provides", "labels", "supported_os", "urls"};
const std::set<std::string> kSourceKeys = {"type", "attributes", "conditions", "supported_os",
                                           "provides"};
const std::set<std::string> kProvideKeys = {"key", "regex", "wmi_key"};
const std::set<std::string> kPairKeys = {"key", "value"};

// Attributes each source type reads; anything else on a source is a mistake.
const std::set<std::string> kFileAttrs = {"paths",          "separator",   "max_size",
                                          "max_total",      "max_total_fill", "keep_free",
                                          "skip_copied",    "hash_withheld"};
const std::set<std::string> kPathAttrs = {"paths", "separator"};
const std::set<std::string> kWalkAttrs = {"paths",      "separator",  "max_size",
                                          "max_depth",  "prune_paths", "file_names",
                                          "include_paths", "exclude_paths", "timeout"};
// read_attributes checks names against this set before it looks at the source type. An attribute
// listed for a type but absent here would still be reported as unknown.
const std::set<std::string> kAllAttrs = {
    "names",     "paths",       "separator",   "cmd",          "args",          "keys",
    "query",     "base_object", "key_value_pairs", "timeout",  "cim",           "max_size",
    "max_total", "max_total_fill", "keep_free", "skip_copied", "hash_withheld", "secret",
    "stdin",     "cmd_alternatives", "max_depth", "prune_paths", "file_names",  "include_paths",
    "exclude_paths", "max_paths", "roots_from"};

// Says which attributes each type may carry. A type without an entry gets no check of this kind,
// only the general one against kAllAttrs. The map is built on the first call and shared
// afterwards.
const std::map<std::string, std::set<std::string>>& attrs_by_type() {
    static const std::map<std::string, std::set<std::string>> m = {
        {std::string(SourceType::ArtifactGroup), {"names"}},
        {std::string(SourceType::Command),
         {"cmd", "args", "timeout", "cim", "secret", "stdin", "cmd_alternatives", "roots_from",
          "max_paths"}},
        {std::string(SourceType::Directory), kPathAttrs},
        {std::string(SourceType::File), kFileAttrs},
        {std::string(SourceType::Path), kPathAttrs},
        {std::string(SourceType::RegistryKey), {"keys"}},
        {std::string(SourceType::RegistryValue), {"key_value_pairs"}},
        {std::string(SourceType::Wmi), {"query", "base_object"}},
        {std::string(SourceType::HomeScan), kWalkAttrs},
        {std::string(SourceType::MemScan), kAllAttrs},
        {std::string(SourceType::VSSFile), kFileAttrs},
        {std::string(SourceType::HashWalk), kWalkAttrs},
        {std::string(SourceType::HashList),
         {"paths", "separator", "cmd", "args", "cmd_alternatives", "max_paths", "roots_from",
          "timeout"}},
    };
    return m;
}

// yaml-cpp counts lines from 0 and marks an unknown position with a negative number. The result
// counts from 1, with 0 for unknown, which is the value Diagnostics leaves out of its text.
int line_of(const YAML::Node& n) {
    const auto m = n.Mark();
    return m.line >= 0 ? m.line + 1 : 0;
}

std::string q(const std::string& s) { return "\"" + s + "\""; }

// Reads one document into a definition, reporting every problem met.
class Reader {
public:
    // Keeps a reference to diag, which must outlive the reader. The name and source label held for
    // messages belong to one definition, so load_files makes a new reader for each.
    Reader(std::string file, Diagnostics& diag) : file_(std::move(file)), diag_(diag) {}

    // Returns true when this definition added no error. Except for an item that is not a mapping,
    // reading goes on after a failure, and out keeps whatever could be read.
    bool read(const YAML::Node& doc, LoadedDefinition& out) {
        errors_before_ = diag_.errors().size();
        out.origin = {file_, line_of(doc)};
        if (!doc.IsMap()) {
            fail(doc, "a definition must be a mapping with name, doc and sources");
            return false;
        }
        ArtifactDefinition& d = out.def;
        const YAML::Node name = doc["name"];
        if (name && name.IsScalar()) {
            d.Name = name.Scalar();
        }
        // Set before the name is checked, so that the messages from here on carry the name even
        // when it is malformed.
        name_ = d.Name;
        // An ASCII letter must come first, then letters, digits or underscores: "foo_1" passes and
        // "1foo" does not. Upper case is not required.
        static const std::regex kNameRe("^[A-Za-z][A-Za-z0-9_]*$");
        if (!name || !name.IsScalar() || d.Name.empty()) {
            fail(doc, "missing name");
        } else if (!std::regex_match(d.Name, kNameRe)) {
            fail(name, "name " + q(d.Name) + " is not a CamelCase identifier");
        }
        check_keys(doc, kDefinitionKeys, "definition key");
        if (const auto n = doc["doc"]) {
            read_string(n, "doc", d.Doc);
        }
        // An empty text counts as missing too. A doc that is a list or a mapping gives two
        // messages, one from read_string and this one.
        if (d.Doc.empty()) fail(doc, "missing doc");
        read_list(doc["conditions"], "conditions", d.Conditions);
        read_list(doc["provides"], "provides", d.Provides);
        read_list(doc["labels"], "labels", d.Labels);
        // Has to be read before the sources, because check_source compares each source's systems
        // with this list.
        read_os(doc["supported_os"], d.SupportedOs);
        read_list(doc["urls"], "urls", d.Urls);

        const YAML::Node sources = doc["sources"];
        if (!sources || !sources.IsSequence() || sources.size() == 0) {
            // A missing key yields an invalid node, and yaml-cpp throws when asked for its
            // position. The message then points at the definition itself.
            fail(sources ? sources : doc, "sources must be a non-empty list");
        } else {
            for (const auto& sn : sources) {
                Source s;
                s.Parent = d.Name;
                read_source(sn, d.Sources.size(), d, s);
                // A source is stored even when it had errors. Sources and source_lines therefore
                // grow in step, and check_library can use one index for both.
                d.Sources.push_back(std::move(s));
                out.source_lines.push_back(line_of(sn));
            }
        }
        // The diagnostics are shared by all files, so success is judged by comparing counts and
        // not by whether the list is empty.
        return diag_.errors().size() == errors_before_;
    }

private:
    void fail(const YAML::Node& at, const std::string& msg) {
        diag_.error(Origin{file_, line_of(at)}, name_, msg);
    }

    // Walks the pairs themselves, because a lookup by key returns a single value and would hide a
    // repeated key. A key that is not a scalar is shown as "?", which is in none of the accept
    // lists and so is reported as unknown.
    void check_keys(const YAML::Node& map, const std::set<std::string>& allowed,
                    const std::string& what) {
        std::set<std::string> seen;
        for (const auto& kv : map) {
            const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string("?");
            if (!allowed.count(key)) {
                fail(kv.first, "unknown " + what + " " + q(key));
            }
            if (!seen.insert(key).second) {
                fail(kv.first, "duplicate " + what + " " + q(key));
            }
        }
    }

    // An absent key is not an error and leaves out at its default, so a caller that requires a
    // value must test for it afterwards. Scalars are taken as written, so an unquoted 010 stays
    // "010". A key with nothing after it is a YAML null, not a scalar, and is refused.
    bool read_string(const YAML::Node& n, const std::string& key, std::string& out) {
        if (!n) return true;
        if (!n.IsScalar()) {
            fail(n, key + " must be a string");
            return false;
        }
        out = n.Scalar();
        // A double-quoted YAML string can produce this character with an escape. By now out
        // already holds the text: read_list drops such an item because of the false result, while
        // single fields keep it beside the recorded error.
        if (out.find('\0') != std::string::npos) {
            fail(n, key + " holds a NUL character");
            return false;
        }
        return true;
    }

    // A bad item is reported and skipped while the rest are kept. An empty list has the same
    // effect as an absent key.
    void read_list(const YAML::Node& n, const std::string& key, std::vector<std::string>& out) {
        if (!n) return;
        if (!n.IsSequence()) {
            fail(n, key + " must be a list of strings");
            return;
        }
        for (const auto& item : n) {
            std::string s;
            if (!item.IsScalar()) {
                fail(item, key + " must be a list of strings");
                continue;
            }
            if (read_string(item, key, s)) out.push_back(std::move(s));
        }
    }

    void read_os(const YAML::Node& n, std::vector<std::string>& out) {
        read_list(n, "supported_os", out);
        for (const auto& os : out) {
            if (std::none_of(std::begin(kOsNames), std::end(kOsNames),
                             [&](const char* k) { return os == k; })) {
                // The message points at the list, not at the single item. This is reached only
                // when out has entries, so n exists and has a position.
                fail(n, "supported_os " + q(os) + " is not one of Windows, Linux, Darwin");
            }
        }
    }

    bool read_bool(const YAML::Node& n, const std::string& key, bool& out) {
        if (!n) return true;
        // Compares the text itself, so other YAML spellings such as "yes" or "True" are refused.
        if (n.IsScalar() && (n.Scalar() == "true" || n.Scalar() == "false")) {
            out = n.Scalar() == "true";
            return true;
        }
        fail(n, key + " must be true or false");
        return false;
    }

    // Non-negative decimal integers only: sizes and counts are written as plain numbers.
    bool read_count(const YAML::Node& n, const std::string& key, std::int64_t max,
                    std::int64_t& out) {
        if (!n) return true;
        static const std::regex kDigits("^[0-9]+$");
        if (n.IsScalar() && std::regex_match(n.Scalar(), kDigits) && n.Scalar().size() <= 19) {
            const auto v = std::stoll(n.Scalar());
            if (v <= max) {
                out = v;
                return true;
            }
        }
        // The upper limit is named only for fields stored as int. 2147483647 is accepted there,
        // and 2147483648 gets the message with "below 2^31".
        fail(n, key + " must be a non-negative integer" +
                    (max == INT_MAX ? std::string(" below 2^31") : std::string()));
        return false;
    }

    void read_int(const YAML::Node& n, const std::string& key, int& out) {
        std::int64_t v = 0;
        // The test of n matters because read_count also returns true for an absent key. Without
        // it, v would still be 0 and would overwrite the field's default; a 0 written in the file
        // is stored.
        if (n && read_count(n, key, INT_MAX, v)) out = static_cast<int>(v);
    }

    void read_size(const YAML::Node& n, const std::string& key, qn::ByteSize& out) {
        std::int64_t v = 0;
        if (n && read_count(n, key, INT64_MAX, v)) out = v;
    }

    // Parameters are names between two %% marks. In "%%users.homedir%%/x" the opening is at 0 and
    // the closing at 15, the name is the 13 characters between them, and the search resumes at 17.
    // "%%%%" is malformed because its name is empty, "50%%" is unclosed, and a single % is
    // ordinary text.
    void check_parameters(const YAML::Node& at, const std::string& key, const std::string& s) {
        static const std::regex kParam("^[A-Za-z0-9_.]+$");
        std::size_t pos = 0;
        while ((pos = s.find("%%", pos)) != std::string::npos) {
            const auto end = s.find("%%", pos + 2);
            if (end == std::string::npos) {
                fail(at, key + " " + q(s) + " has an unclosed %% parameter");
                return;
            }
            const std::string name = s.substr(pos + 2, end - pos - 2);
            if (!std::regex_match(name, kParam)) {
                fail(at, key + " " + q(s) + " has a malformed parameter " +
                             q("%%" + name + "%%"));
            }
            // Steps over the closing mark, which would otherwise be taken as the opening of the
            // next parameter.
            pos = end + 2;
        }
    }

    void read_pairs(const YAML::Node& n, std::vector<KeyValuePair>& out) {
        if (!n) return;
        if (!n.IsSequence()) {
            fail(n, "key_value_pairs must be a list of {key, value}");
            return;
        }
        for (const auto& item : n) {
            if (!item.IsMap()) {
                fail(item, "key_value_pairs must be a list of {key, value}");
                continue;
            }
            check_keys(item, kPairKeys, "key_value_pairs key");
            KeyValuePair p;
            read_string(item["key"], "key_value_pairs key", p.Key);
            read_string(item["value"], "key_value_pairs value", p.Value);
            if (p.Key.empty()) fail(item, "key_value_pairs entry without a key");
            // Tests for the node and not for an empty string: a value written as "" is accepted,
            // and only leaving the key out is an error.
            if (!item["value"]) fail(item, "key_value_pairs entry without a value");
            check_parameters(item, "key", p.Key);
            out.push_back(std::move(p));
        }
    }

    void read_provides(const YAML::Node& n, std::vector<Provide>& out) {
        if (!n) return;
        if (!n.IsSequence()) {
            fail(n, "provides must be a list of {key, regex, wmi_key}");
            return;
        }
        for (const auto& item : n) {
            if (!item.IsMap()) {
                fail(item, "provides must be a list of {key, regex, wmi_key}");
                continue;
            }
            check_keys(item, kProvideKeys, "provides key");
            Provide p;
            read_string(item["key"], "provides key", p.Key);
            read_string(item["regex"], "provides regex", p.Regex);
            read_string(item["wmi_key"], "provides wmi_key", p.WMIKey);
            static const std::regex kKey("^[a-z0-9_.]+$");
            if (p.Key.empty()) {
                fail(item, "provides entry without a key");
            } else if (!std::regex_match(p.Key, kKey)) {
                fail(item, "provides key " + q(p.Key) + " must be lower case");
            }
            if (!p.Regex.empty()) {
                // The constructor throws on a pattern it cannot compile. Catching that here turns
                // it into a message with a line number, and the entries after it are still read.
                try {
                    std::regex re(p.Regex, std::regex::ECMAScript);
                    // Only capturing groups count: "id=([0-9]+)" has one and passes, while
                    // "id=(?:[0-9]+)" has none and is refused.
                    if (re.mark_count() < 1) {
                        fail(item, "provides regex " + q(p.Regex) + " has no capture group");
                    }
                } catch (const std::regex_error& e) {
                    fail(item, "provides regex " + q(p.Regex) + " does not compile: " +
                                   e.what());
                }
            }
            out.push_back(std::move(p));
        }
    }

    // Fills every attribute whatever the type, so a misplaced one also has its form checked. The
    // type is empty when the source's type is unknown; the lookup then finds nothing and only the
    // general name check applies.
    void read_attributes(const YAML::Node& a, const std::string& type, Attributes& at) {
        check_keys(a, kAllAttrs, "attribute");
        const auto it = attrs_by_type().find(type);
        if (it != attrs_by_type().end()) {
            for (const auto& kv : a) {
                const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
                // A name outside kAllAttrs was already reported by check_keys, so the first test
                // avoids a second message for the same key.
                if (kAllAttrs.count(key) && !it->second.count(key)) {
                    fail(kv.first, "attribute " + q(key) + " is not read by " + type +
                                       " sources");
                }
            }
        }
        read_list(a["names"], "names", at.Names);
        read_list(a["paths"], "paths", at.Paths);
        read_string(a["separator"], "separator", at.Separator);
        read_string(a["cmd"], "cmd", at.Cmd);
        read_list(a["args"], "args", at.Args);
        read_list(a["keys"], "keys", at.Keys);
        read_string(a["query"], "query", at.Query);
        read_string(a["base_object"], "base_object", at.BaseObject);
        read_pairs(a["key_value_pairs"], at.KeyValuePairs);
        read_int(a["timeout"], "timeout", at.Timeout);
        read_string(a["cim"], "cim", at.CIM);
        read_size(a["max_size"], "max_size", at.MaxSize);
        read_size(a["max_total"], "max_total", at.MaxTotal);
        read_bool(a["max_total_fill"], "max_total_fill", at.MaxTotalFill);
        read_size(a["keep_free"], "keep_free", at.KeepFree);
        read_bool(a["skip_copied"], "skip_copied", at.SkipCopied);
        read_bool(a["hash_withheld"], "hash_withheld", at.HashWithheld);
        read_string(a["secret"], "secret", at.Secret);
        read_string(a["stdin"], "stdin", at.Stdin);
        read_list(a["cmd_alternatives"], "cmd_alternatives", at.CmdAlternatives);
        read_int(a["max_depth"], "max_depth", at.MaxDepth);
        read_list(a["prune_paths"], "prune_paths", at.PrunePaths);
        read_list(a["file_names"], "file_names", at.FileNames);
        read_list(a["include_paths"], "include_paths", at.IncludePaths);
        read_list(a["exclude_paths"], "exclude_paths", at.ExcludePaths);
        read_int(a["max_paths"], "max_paths", at.MaxPaths);
        read_string(a["roots_from"], "roots_from", at.RootsFrom);

        if (!at.CIM.empty() && at.CIM != "required" && at.CIM != "optional") {
            fail(a["cim"], "cim " + q(at.CIM) + " must be required or optional");
        }
        for (const auto& p : at.Paths) check_parameters(a["paths"], "path", p);
        for (const auto& k : at.Keys) check_parameters(a["keys"], "key", k);
        // Works on the YAML nodes and not on the filled vectors, because only the nodes know the
        // line of each item.
        check_repeats(a["paths"], "paths");
        check_repeats(a["keys"], "keys");
        check_repeats(a["key_value_pairs"], "key_value_pairs");
    }

    // The same item twice in one source's list is always a slip (a key listed twice is
    // recorded twice). Items compare exactly as written: patterns that differ only in
    // letter case are left to expansion, which knows whether they reach the same thing.
    void check_repeats(const YAML::Node& list, const std::string& key) {
        if (!list || !list.IsSequence()) return;
        // Maps an item to the line where it first appeared. Since emplace leaves an existing entry
        // alone, a third copy is also reported against the first one.
        std::map<std::string, int> first_line;
        for (const auto& item : list) {
            std::string id, shown;
            if (item.IsScalar()) {
                id = item.Scalar();
                shown = q(id);
            } else if (item.IsMap() && item["key"] && item["key"].IsScalar() && item["value"] &&
                       item["value"].IsScalar()) {
                // The NUL cannot occur in either part (read_string refuses it).
                id = item["key"].Scalar() + '\0' + item["value"].Scalar();
                shown = "{key " + q(item["key"].Scalar()) + ", value " +
                        q(item["value"].Scalar()) + "}";
            } else {
                continue;  // already reported as malformed
            }
            const auto [it, fresh] = first_line.emplace(id, line_of(item));
            if (!fresh) {
                fail(item, source_label_ + ": " + key + " lists " + shown +
                               " more than once (first at line " + std::to_string(it->second) +
                               ")");
            }
        }
    }

    // The index counts from 0. The definition passed in already has its name and systems, but its
    // list holds only the sources before this one.
    void read_source(const YAML::Node& sn, std::size_t index, const ArtifactDefinition& d,
                     Source& s) {
        if (!sn.IsMap()) {
            fail(sn, "a source must be a mapping with type and attributes");
            return;
        }
        check_keys(sn, kSourceKeys, "source key");
        read_string(sn["type"], "type", s.Type);
        // Must be set before the attributes are read, because check_repeats puts it into its
        // messages.
        source_label_ = "source " + std::to_string(index + 1) +
                        (s.Type.empty() ? std::string() : " (" + s.Type + ")");
        const bool known = std::any_of(std::begin(SourceType::All), std::end(SourceType::All),
                                       [&](std::string_view t) { return t == s.Type; });
        if (s.Type.empty()) {
            fail(sn, "source without a type");
        } else if (!known) {
            fail(sn["type"], "unknown source type " + q(s.Type));
        }
        const YAML::Node a = sn["attributes"];
        if (a && !a.IsMap()) {
            fail(a, "attributes must be a mapping");
        } else if (a) {
            // An unknown type is passed on as an empty string, so one misspelt type does not cause
            // a further message for each of its attributes.
            read_attributes(a, known ? s.Type : std::string(), s.Attributes);
        }
        read_list(sn["conditions"], "conditions", s.Conditions);
        read_os(sn["supported_os"], s.SupportedOs);
        read_provides(sn["provides"], s.Provides);
        // Comes last because it judges the filled source. It also catches a source with no
        // attributes at all, whose required lists are then empty.
        check_source(sn, d, s);
    }

    // What a source of each type needs, and the path-separator rule of Windows sources.
    void check_source(const YAML::Node& sn, const ArtifactDefinition& d, const Source& s) {
        const Attributes& at = s.Attributes;
        // A source for Linux in a definition limited to Windows could not apply anywhere. A
        // definition without a list accepts whatever the source names.
        for (const auto& os : s.SupportedOs) {
            if (!applies_to(d.SupportedOs, os)) {
                fail(sn, "source supported_os " + q(os) +
                             " is not among the definition's supported_os");
            }
        }
        struct Need {
            std::string_view type;
            bool missing;
            const char* what;
        };
        // Every row is evaluated first, and only the row whose type matches the source can report.
        // A type without a row has no required attribute here.
        const Need needs[] = {
            {SourceType::ArtifactGroup, at.Names.empty(), "names"},
            {SourceType::File, at.Paths.empty(), "paths"},
            {SourceType::Directory, at.Paths.empty(), "paths"},
            {SourceType::Path, at.Paths.empty(), "paths"},
            {SourceType::Command, at.Cmd.empty(), "cmd"},
            {SourceType::RegistryKey, at.Keys.empty(), "keys"},
            {SourceType::RegistryValue, at.KeyValuePairs.empty(), "key_value_pairs"},
            {SourceType::Wmi, at.Query.empty(), "query"},
        };
        for (const auto& n : needs) {
            if (s.Type == n.type && n.missing) {
                fail(sn, s.Type + " source without " + n.what);
            }
        }
        if (!at.Paths.empty()) {
            // Both lists count. If the definition names Windows and Linux and the source names
            // neither, both flags are true and the source must be narrowed, since one separator
            // cannot serve both kinds of path.
            const bool windows = source_applies_to(d, s, "Windows");
            const bool other =
                source_applies_to(d, s, "Linux") || source_applies_to(d, s, "Darwin");
            if (windows && other) {
                fail(sn, "path source applies to Windows and to Linux/Darwin: give it a "
                         "supported_os");
            } else if (windows && at.Separator != "\\") {
                fail(sn, "Windows path source must set separator to a single backslash (has " +
                             q(at.Separator) + ")");
            } else if (!windows && at.Separator == "\\") {
                fail(sn, "backslash separator on a source that does not apply to Windows");
            }
        } else if (!at.Separator.empty()) {
            fail(sn, "separator without paths");
        }
        // A doubled backslash inside a pattern is an empty component: always a typo.
        if (at.Separator == "\\") {
            for (const auto& p : at.Paths) {
                // The search starts at index 1 so that a network path such as \\host\share may
                // begin with two backslashes. In C:\\dir the pair is found at index 2 and
                // reported.
                if (p.find("\\\\", 1) != std::string::npos) {
                    fail(sn, "path " + q(p) + " has an empty component (two backslashes)");
                }
            }
        }
    }

    std::string file_;
    Diagnostics& diag_;
    // Empty until the name has been read; messages then leave the definition out.
    std::string name_;
    std::string source_label_;  // "source 2 (FILE)": sources are counted from 1
    std::size_t errors_before_ = 0;
};

}  // namespace

// A file that cannot be opened or parsed, or has the wrong shape, is reported and skipped without
// stopping the others. Definitions keep the order of the files and their order within each file.
std::vector<LoadedDefinition> load_files(const std::vector<std::string>& files, Diagnostics& diag) {
    std::vector<LoadedDefinition> out;
    for (const auto& file : files) {
        std::vector<YAML::Node> docs;
        try {
            docs = YAML::LoadAllFromFile(file);
        } catch (const YAML::Exception& e) {
            // A file that cannot be opened also ends here, with no position in the exception, so
            // its message carries no line number.
            diag.error(Origin{file, e.mark.line >= 0 ? e.mark.line + 1 : 0}, "",
                       "YAML error: " + e.msg);
            continue;
        }
        // One document per file: the list of its definitions, in library order.
        if (docs.size() != 1 || !docs[0].IsSequence() || docs[0].size() == 0) {
            // With several documents the message points at the start of the second one. In the
            // other cases no line is given.
            diag.error(Origin{file, docs.size() > 1 ? line_of(docs[1]) : 0}, "",
                       "a definition file must hold one YAML document: a non-empty list of "
                       "definitions");
            continue;
        }
        for (const auto& item : docs[0]) {
            Reader r(file, diag);
            LoadedDefinition ld;
            r.read(item, ld);
            // Without a name a definition cannot be looked up by check_library, so it is dropped.
            // One with other errors stays, which lets groups that name it still find it.
            if (!ld.def.Name.empty()) out.push_back(std::move(ld));
        }
    }
    return out;
}

// The map holds pointers into defs, which must stay unchanged during the call. When a name occurs
// twice the first definition keeps it, and group members resolve to that one.
void check_library(const std::vector<LoadedDefinition>& defs, Diagnostics& diag) {
    std::map<std::string, const LoadedDefinition*> by_name;
    for (const auto& ld : defs) {
        const auto [it, fresh] = by_name.emplace(ld.def.Name, &ld);
        if (!fresh) {
            const Origin& first = it->second->origin;
            diag.error(ld.origin, ld.def.Name,
                       "duplicate definition name (first defined at " + first.file + ":" +
                           std::to_string(first.line) + ")");
        }
    }
    for (const auto& ld : defs) {
        for (std::size_t i = 0; i < ld.def.Sources.size(); ++i) {
            const Source& s = ld.def.Sources[i];
            if (s.Type != SourceType::ArtifactGroup) continue;
            for (const auto& member : s.Attributes.Names) {
                if (!by_name.count(member)) {
                    // The line comes from source_lines at the same index as the source, so the
                    // message points at the group source and not at the top of the definition.
                    diag.error(Origin{ld.origin.file, ld.source_lines[i]}, ld.def.Name,
                               "group member " + q(member) + " is not defined");
                }
            }
        }
    }
    // Groups must not contain themselves, directly or through other groups.
    std::map<std::string, int> state;  // 1 = on the walk, 2 = done
    // Depth-first search that returns true once it meets a name still on the current path, which
    // then holds the trail. It is a std::function so that the lambda can call itself.
    std::function<bool(const std::string&, std::vector<std::string>&)> walk =
        [&](const std::string& name, std::vector<std::string>& path) -> bool {
        const auto it = by_name.find(name);
        // An undefined member was reported above and is passed over here. A finished name cannot
        // lead to a cycle, so a group shared by many others is expanded only once.
        if (it == by_name.end() || state[name] == 2) return false;
        if (state[name] == 1) {
            // The name is added a second time so that the printed trail ends where the cycle
            // closes, as in "A -> B -> A".
            path.push_back(name);
            return true;
        }
        state[name] = 1;
        path.push_back(name);
        for (const auto& s : it->second->def.Sources) {
            if (s.Type != SourceType::ArtifactGroup) continue;
            for (const auto& m : s.Attributes.Names) {
                // Returns without removing anything from path, so the trail reaches the caller
                // whole. Only a branch that found no cycle takes its name off again.
                if (walk(m, path)) return true;
            }
        }
        path.pop_back();
        state[name] = 2;
        return false;
    };
    for (const auto& ld : defs) {
        std::vector<std::string> path;
        // The trail begins at the definition being walked, which may lie outside the cycle. If A
        // names B, B names C and C names B, the text is "A -> B -> C -> B" and the error is filed
        // under A.
        if (walk(ld.def.Name, path)) {
            std::string text;
            for (const auto& p : path) text += (text.empty() ? "" : " -> ") + p;
            diag.error(ld.origin, ld.def.Name, "group cycle: " + text);
            // Has to stop here: the names on the trail are still marked as being on the walk, so a
            // later definition that merely refers to one of them would be reported as a cycle. One
            // cycle is therefore reported per run.
            break;
        }
    }
}

}  // namespace defgen
