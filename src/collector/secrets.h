#pragma once
// Credential labels: every stored file is matched against a fixed table of path rules that
// name the kind of secret such a file usually holds, so that whoever reads the archive
// knows to handle it with care. Only the path is looked at, never the content.
#include <string>
#include <string_view>
#include <vector>

#include "collector/records.h"

namespace qn::collector {

// One path rule.
struct Rule {
    std::string Pattern;              // "/"-separated lower-case glob components
    bool Under = false;               // the file lies below the named directory, at any depth
    std::vector<std::string> Except;  // file-name globs that exempt a file
    int Scope = 0;                    // 0 anywhere, 1 in a home directory, 2 in a home or etc directory
    std::string Why;                  // the label
};

// The table, built on first use and never changed; the first matching rule wins.
const std::vector<Rule>& SecretRules();

// The first rule that matches the path (a view path or a Windows path; letter case and
// the kind of separator do not matter), or nullptr.
const Rule* MatchSecret(std::string_view path);

// One path component against one glob component: "*" any run, "?" one character,
// "[...]" a class with ranges ("[!...]" or "[^...]" negates; a class needs a member, and
// "-" or "]" inside it must be escaped), "\" escapes the next character; everything
// else, braces included, is literal. A malformed pattern matches nothing.
bool GlobComponent(std::string_view pattern, std::string_view name);

// Labels the record with the first matching rule ("secret" and "secret_rule").
void LabelSecretOf(File& f, const std::string& path);

}  // namespace qn::collector
