/*
 * Turns the definition model into json::Value trees by nesting: a list calls the converter for
 * each definition, that calls the one for each source, and that calls attributes(). Each level
 * fills a json::Object or json::Array of its own and wraps it for the level above, so nothing is
 * shared between calls. Definition fields that are empty are left out, while the configuration
 * hands over every field it writes.
 */
#include "artifacts/model_json.h"

namespace qn::artifacts {
namespace {

json::Value strings(const std::vector<std::string>& v) { return json::Value(v); }

// The keys are literals, separate from the member names, so renaming a member leaves the JSON as
// it is.
json::Value attributes(const Attributes& a) {
    json::Object o;
    o.add_if("names", strings(a.Names));
    o.add_if("paths", strings(a.Paths));
    o.add_if("separator", a.Separator);
    o.add_if("cmd", a.Cmd);
    o.add_if("args", strings(a.Args));
    o.add_if("keys", strings(a.Keys));
    o.add_if("query", a.Query);
    o.add_if("base_object", a.BaseObject);
    // The array goes in with add, not add_if, so this test is what keeps the key out when there
    // are no pairs.
    if (!a.KeyValuePairs.empty()) {
        json::Array arr;
        for (const auto& kv : a.KeyValuePairs) {
            json::Object p;
            p.add_if("key", kv.Key);
            p.add_if("value", kv.Value);
            arr.push(json::Value(p));
        }
        o.add("key_value_pairs", json::Value(arr));
    }
    o.add_if("timeout", json::Value(static_cast<std::int64_t>(a.Timeout)));
    o.add_if("cim", a.CIM);
    o.add_if("max_size", json::Value(a.MaxSize.value));
    o.add_if("max_total", json::Value(a.MaxTotal.value));
    o.add_if("max_total_fill", json::Value(a.MaxTotalFill));
    o.add_if("keep_free", json::Value(a.KeepFree.value));
    o.add_if("skip_copied", json::Value(a.SkipCopied));
    o.add_if("hash_withheld", json::Value(a.HashWithheld));
    o.add_if("secret", a.Secret);
    o.add_if("stdin", a.Stdin);
    o.add_if("cmd_alternatives", strings(a.CmdAlternatives));
    o.add_if("max_depth", json::Value(static_cast<std::int64_t>(a.MaxDepth)));
    o.add_if("prune_paths", strings(a.PrunePaths));
    o.add_if("file_names", strings(a.FileNames));
    o.add_if("include_paths", strings(a.IncludePaths));
    o.add_if("exclude_paths", strings(a.ExcludePaths));
    o.add_if("max_paths", json::Value(static_cast<std::int64_t>(a.MaxPaths)));
    o.add_if("roots_from", a.RootsFrom);
    return json::Value(o);
}

}  // namespace

json::Value to_json_value(const Source& s) {
    json::Object o;
    o.add_if("type", s.Type);
    // Built first and tested afterwards, since each field decides for itself whether it goes in.
    // The test needs an empty object to print as exactly {}, with no space inside.
    json::Value attrs = attributes(s.Attributes);
    // An attribute record with nothing set is left out like any empty value.
    if (attrs.text() != "{}") o.add("attributes", attrs);
    o.add_if("conditions", strings(s.Conditions));
    o.add_if("supported_os", strings(s.SupportedOs));
    if (!s.Provides.empty()) {
        json::Array arr;
        for (const auto& p : s.Provides) {
            json::Object po;
            po.add_if("key", p.Key);
            po.add_if("regex", p.Regex);
            po.add_if("wmi_key", p.WMIKey);
            arr.push(json::Value(po));
        }
        o.add("provides", json::Value(arr));
    }
    return json::Value(o);
}

json::Value to_json_value(const ArtifactDefinition& d) {
    json::Object o;
    o.add_if("name", d.Name);
    o.add_if("doc", d.Doc);
    if (!d.Sources.empty()) {
        json::Array arr;
        for (const auto& s : d.Sources) arr.push(to_json_value(s));
        o.add("sources", json::Value(arr));
    }
    o.add_if("conditions", strings(d.Conditions));
    o.add_if("provides", strings(d.Provides));
    o.add_if("labels", strings(d.Labels));
    o.add_if("supported_os", strings(d.SupportedOs));
    o.add_if("urls", strings(d.Urls));
    return json::Value(o);
}

// No definitions gives an empty array, not a missing value.
json::Value to_json_value(const std::vector<ArtifactDefinition>& ds) {
    json::Array arr;
    for (const auto& d : ds) arr.push(to_json_value(d));
    return json::Value(arr);
}

json::Value to_json_value(const Configuration& c) {
    // With add there is no emptiness test here, so an empty user or zero generations is still
    // handed over.
    json::Object o;
    o.add("artifacts", json::Value(c.Artifacts));
    o.add("user", json::Value(c.User));
    o.add("case", json::Value(c.Case));
    o.add("output_dir", json::Value(c.OutputDir));
    o.add("vss_generations", json::Value(static_cast<std::int64_t>(c.VSSGenerations)));
    return json::Value(o);
}

}  // namespace qn::artifacts
