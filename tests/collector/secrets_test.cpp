// Credential labels: which stored files are marked as holding secrets, by path alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/records.h"
#include "collector/secrets.h"

namespace qn::testing {
namespace {

using collector::GlobComponent;
using collector::MatchSecret;
using collector::Rule;
using collector::SecretRules;

// Tests how a stored path becomes a credential label. SecretRules gives one ordered table,
// MatchSecret returns the first rule in it that fits a path or null, and LabelSecretOf writes the
// outcome into a file record. GlobComponent decides whether one pattern component matches one
// name. Order is part of the behaviour: specific rules stand before general ones, so moving an
// entry can change a label even though the same files remain marked. This first test therefore
// pins positions and counts, and the later ones pin results.
TEST(SecretRules, TableShapeAndOrder) {
    const std::vector<Rule>& rules = SecretRules();
    // 24 mail-client rules, then 192 patterns on the 150 numbered lines.
    ASSERT_EQ(rules.size(), 216u);
    EXPECT_EQ(&rules, &SecretRules());  // built once

    const char* profiles[] = {"thunderbird/profiles/*/", ".thunderbird/*/", ".mozilla-thunderbird/*/"};
    const char* files[] = {"logins.json", "logins.db*", "key4.db", "key3.db",
                           "signons.sqlite", "cookies.sqlite*", "secring.gpg",
                           "encrypted-openpgp-passphrase.txt"};
    // Runs on across both loops, so the index is 8 times the profile plus the file. Rule 2 is
    // key4.db of the first profile, and rule 23 is the passphrase file of the third.
    std::size_t i = 0;
    for (const char* p : profiles) {
        for (const char* f : files) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rules[i].Pattern, std::string(p) + f);
            EXPECT_FALSE(rules[i].Under);
            // Scope 0 applies anywhere, 1 only in a home directory, and 2 in a home or an etc
            // directory. The mail rules need no scope, as their directory names are specific
            // enough to tell the files apart.
            EXPECT_EQ(rules[i].Scope, 0);
            EXPECT_TRUE(rules[i].Except.empty());
            // Searching backwards from position 0 can succeed only at the start, so this is a
            // prefix test.
            EXPECT_EQ(rules[i].Why.rfind("Thunderbird ", 0), 0u) << rules[i].Why;
            ++i;
        }
    }
    EXPECT_EQ(rules[2].Why, "Thunderbird NSS private keys");
    EXPECT_EQ(rules[23].Why, "Thunderbird OpenPGP passphrase");
    // The first rule after the mail block of 3 times 8, and the first one that covers a
    // directory's content instead of a named file.
    EXPECT_EQ(rules[24].Pattern, "microsoft/olk/data");
    EXPECT_TRUE(rules[24].Under);
    EXPECT_EQ(rules.back().Pattern, "inetsrv/history/metabase_*.xml");
    EXPECT_EQ(rules.back().Why, "IIS 6 metabase passwords (encrypted)");

    // Totals over the whole table. A rule added, removed or given another scope changes one of
    // them, so these numbers must be updated along with the table.
    int under = 0, home = 0, homeOrEtc = 0, withExcept = 0;
    for (const Rule& r : rules) {
        under += r.Under;
        home += r.Scope == 1;
        homeOrEtc += r.Scope == 2;
        withExcept += !r.Except.empty();
        EXPECT_FALSE(r.Why.empty()) << r.Pattern;
        // Component matching is case-sensitive, while paths must match whatever their case. That
        // works only if the patterns are in lower case: a capital letter here would make a rule
        // that can't match a lowered path.
        for (char c : r.Pattern) EXPECT_FALSE(c >= 'A' && c <= 'Z') << r.Pattern;
    }
    EXPECT_EQ(under, 27);
    EXPECT_EQ(home, 15);
    EXPECT_EQ(homeOrEtc, 4);
    EXPECT_EQ(withExcept, 2);

    const Rule* ssh = MatchSecret("C/Users/alice/.ssh/id_rsa");
    ASSERT_NE(ssh, nullptr);
    // These names are compared as patterns too, so *.pub exempts every public key. A private key
    // stored under one of the listed names would go unlabelled.
    EXPECT_EQ(ssh->Except, (std::vector<std::string>{"*.pub", "authorized_keys", "authorized_keys2", "known_hosts",
                                                     "known_hosts.old", "config", "rc", "environment"}));
}

struct MatchCase {
    const char* path;
    const char* rule;  // expected secret_rule; nullptr: not labelled
    const char* why;   // expected label, checked when given
};

// Scope decides many of these cases. C/Users/alice/certs/server.key lies in a home directory and
// gets "*.key", while D/certs/server.key does not and stays unlabelled. The file home/a.key is
// unlabelled as well, because it lies directly in home and not in a user's directory below it. The
// directories root and var/root are homes themselves, so root/cert.pem matches at once. An etc
// directory counts for *.key but not for *.pem.
TEST(SecretMatch, RuleFamilies) {
    const MatchCase cases[] = {
        // Mail profiles come first: the same file names in a browser profile get the browser label.
        {"C/Users/alice/AppData/Roaming/Thunderbird/Profiles/abcd.default-release/logins.json",
         "thunderbird/profiles/*/logins.json", "Thunderbird saved passwords / OAuth tokens"},
        {"C\\Users\\alice\\AppData\\Roaming\\Thunderbird\\Profiles\\p\\cookies.sqlite-wal",
         "thunderbird/profiles/*/cookies.sqlite*", "Thunderbird session cookies"},
        {"home/bob/.thunderbird/x.default/KEY4.DB", ".thunderbird/*/key4.db", "Thunderbird NSS private keys"},
        {"home/bob/.mozilla-thunderbird/p/encrypted-openpgp-passphrase.txt",
         ".mozilla-thunderbird/*/encrypted-openpgp-passphrase.txt", "Thunderbird OpenPGP passphrase"},
        {"D/Thunderbird/Profiles/logins.json", nullptr, nullptr},
        {"C/Users/alice/AppData/Roaming/Mozilla/Firefox/Profiles/p/logins.json", "logins.json",
         "browser saved passwords"},
        {"C/Users/alice/AppData/Roaming/Mozilla/Firefox/Profiles/p/key4.db", "key4.db",
         "NSS private keys (decrypt saved passwords)"},
        // New Outlook: its data folder at any depth, its WebView files by name.
        {"C/Users/a/AppData/Local/Microsoft/Olk/Data/x/y.dat", "microsoft/olk/data",
         "new Outlook access / refresh tokens"},
        {"C/Users/a/AppData/Local/Microsoft/Olk/Data", nullptr, nullptr},
        {"C/Users/a/AppData/Local/Microsoft/Olk/EBWebView/Default/Network/Cookies",
         "microsoft/olk/ebwebview/*/network/cookies*", "new Outlook session cookies"},
        {"C/Users/a/AppData/Local/Microsoft/Olk/EBWebView/Default/Login Data",
         "microsoft/olk/ebwebview/*/login data*", "new Outlook WebView2 saved passwords"},
        // Coding assistants and developer tools (scope anywhere).
        {"C/Users/a/.claude/.credentials.json", ".claude/.credentials.json", "Claude Code OAuth tokens"},
        {"home/a/.config/claude/.credentials.json", "claude/.credentials.json", "Claude Code OAuth tokens"},
        {"C/Users/a/.gemini/mcp-oauth-tokens-v2.json", ".gemini/mcp-oauth-tokens*.json",
         "Gemini CLI MCP OAuth tokens"},
        {"C/Users/a/.gemini/mcp-oauth-tokens.txt", nullptr, nullptr},
        {"D/work/.gemini/.env", ".gemini/.env", "Gemini CLI API keys"},
        {"C/Users/a/.copilot/mcp-oauth-config/a/b.json", ".copilot/mcp-oauth-config",
         "Copilot CLI MCP OAuth tokens"},
        {"C/Users/a/.copilot/mcp-oauth-config", nullptr, nullptr},
        {"D/Tools/.pypirc", ".pypirc", "PyPI upload credentials"},
        {"etc/npmrc", "etc/npmrc", "npm auth tokens"},
        {"C/Users/a/_netrc", "_netrc", "netrc passwords"},
        {"C/Users/a/.config/git/credentials", "git/credentials", "git stored credentials"},
        {"C/Users/a/.gitconfig", nullptr, nullptr},
        {"C/Users/a/.aws/sso/cache/abc.json", ".aws/sso/cache", "AWS SSO tokens"},
        {"C/Users/a/.aws/config", nullptr, nullptr},
        {"C/Users/a/.azure/msal_token_cache.bin", ".azure/msal_token_cache*", "Azure CLI tokens"},
        {"C/Users/a/AppData/Roaming/gcloud/legacy_credentials/me@example.com/adc.json",
         "gcloud/legacy_credentials", "gcloud legacy credentials"},
        // SSH: everything below .ssh but public keys and configuration.
        {"C/Users/alice/.ssh/id_ed25519", ".ssh", "SSH private keys"},
        {"C/Users/alice/.ssh/id_ed25519.pub", nullptr, nullptr},
        {"C/Users/alice/.ssh/known_hosts", nullptr, nullptr},
        {"C/Users/alice/.ssh/known_hosts.old", nullptr, nullptr},
        {"C/Users/alice/.ssh/config", nullptr, nullptr},
        {"C/Users/alice/.ssh/ID_RSA.PUB", nullptr, nullptr},
        {"C/Users/alice/.ssh/keys/old/id_rsa", ".ssh", "SSH private keys"},
        {"C//Users/./alice//.ssh/id_rsa", ".ssh", "SSH private keys"},
        {"C/ProgramData/ssh/ssh_host_ed25519_key", "ssh/ssh_host_*_key", "SSH host private keys"},
        {"C/ProgramData/ssh/ssh_host_ed25519_key.pub", nullptr, nullptr},
        // Directory rules win over the file-type rules after them.
        {"home/u/.gnupg/private-keys-v1.d/ABC.key", ".gnupg/private-keys-v1.d", "GnuPG secret keys"},
        {"etc/ssl/private/server.key", "ssl/private", "TLS private keys"},
        {"Users/a/Library/Keychains/login.keychain-db", "library/keychains",
         "macOS keychain (passwords, keys, tokens)"},
        // Key files: only in a home directory, and for some also in an etc directory.
        {"C/Users/alice/certs/server.key", "*.key", "private key file"},
        {"D/certs/server.key", nullptr, nullptr},
        {"etc/pki/server.key", "*.key", "private key file"},
        {"C/etc/server.key", "*.key", "private key file"},
        {"private/etc/x/bundle.p12", "*.p12", "PKCS#12 key bundle"},
        {"C:\\Users\\alice\\putty.ppk", "*.ppk", "PuTTY private key"},
        {"Documents and Settings/bob/cert.pfx", "*.pfx", "PKCS#12 key bundle"},
        {"home/a.key", nullptr, nullptr},
        {"server.key", nullptr, nullptr},
        {"C/server.key", nullptr, nullptr},
        {"home/bob/cert.pem", "*.pem", "PEM key material in a user directory"},
        {"etc/ssl/cert.pem", nullptr, nullptr},
        {"root/cert.pem", "*.pem", "PEM key material in a user directory"},
        {"var/root/a.ppk", "*.ppk", "PuTTY private key"},
        {"private/var/root/a.ppk", "*.ppk", "PuTTY private key"},
        {"var/lib/a.ppk", nullptr, nullptr},
        // Environment files: in a home directory, examples exempt.
        {"C/Users/alice/.env.example", nullptr, nullptr},
        {"C/Users/alice/.ENV.Sample", nullptr, nullptr},
        {"C/Users/alice/src/app/.env.local", ".env.*", "environment file with API keys"},
        {"C/Users/alice/.ENV", ".env", "environment file with API keys"},
        {"D/build/.env", nullptr, nullptr},
        {"D/build/.env.local", nullptr, nullptr},
        // Browsers (home only).
        {"C/Users/a/AppData/Local/Google/Chrome/User Data/Default/Login Data", "login data*",
         "browser saved passwords"},
        {"C/Users/a/AppData/Local/Google/Chrome/User Data/Default/Network/Cookies", "cookies",
         "browser session cookies"},
        {"D/Chrome/Default/Cookies", nullptr, nullptr},
        {"home/a/.bundle/config", ".bundle/config", "Bundler repository credentials"},
        {"srv/app/.bundle/config", nullptr, nullptr},
        {"C/Users/a/AppData/Local/Microsoft/TokenBroker/Cache/x.tbres", "microsoft/tokenbroker/cache",
         "Entra / Microsoft account tokens"},
        // Unix account files and Windows hives, whatever the case.
        {"etc/shadow", "etc/shadow", "account password hashes"},
        {"private/etc/master.passwd", "etc/master.passwd", "account password hashes"},
        {"etc/shadow-", nullptr, nullptr},
        {"C/Windows/System32/config/SAM", "system32/config/sam", "local account password hashes (SAM hive)"},
        {"c:\\WINDOWS\\system32\\CONFIG\\sam", "system32/config/sam", "local account password hashes (SAM hive)"},
        {"C/Windows/System32/config/SaM", "system32/config/sam", "local account password hashes (SAM hive)"},
        {"C/Windows/System32/config/SAM.LOG1", "system32/config/sam.log*",
         "local account password hashes (SAM hive transaction log)"},
        {"C/Windows/System32/config/SECURITY", "system32/config/security",
         "LSA secrets and cached domain logons (SECURITY hive)"},
        {"C/Windows/System32/config/SYSTEM", nullptr, nullptr},
        {"C/Windows/System32/config/RegBack/SAM", nullptr, nullptr},
        // Traces of remote execution.
        {"C/Windows/__1700000000.123", "windows/__1*",
         "Impacket wmiexec command output (can hold dumped credentials)"},
        {"C/__output", "__output", "Impacket smbexec command output (can hold dumped credentials)"},
        {"C/Users/a/Documents/PowerShell_transcript.HOST.abc.20240101.txt", "powershell_transcript.*.txt", nullptr},
        // Remote access, sync and chat applications.
        {"C/ProgramData/Remcos/logs.dat", "remcos/logs*.dat*", "Remcos keylog"},
        {"C/ProgramData/ZohoMeeting/a/b/agent.conf", "zohomeeting/*/*/*.conf", "Zoho Assist agent key"},
        {"C/ProgramData/ZohoMeeting/a/b/c/agent.conf", nullptr, nullptr},
        {"C/ProgramData/{4CEC2908-5CE4-48F0-A717-8FC833D8017A}/config",
         "{4cec2908-5ce4-48f0-a717-8fc833d8017a}/config", "Teramind agent key"},
        {"C/Users/a/AppData/Local/Packages/Microsoft.SkypeApp_kzf8qxf38zg5c/LocalState/s4l-live.db",
         "microsoft.skypeapp_*/localstate/s4l-*.db", "chat messages"},
        {"C/Users/a/AppData/Roaming/WhatsApp/Local Storage/leveldb/000003.log", "whatsapp/local storage/leveldb",
         "chat messages"},
        {"C/Users/a/Documents/ChatLogs/x.txt", "documents/chatlogs", "chat messages"},
        {"C/ProgramData/Tailscale/tailscaled.state", "tailscaled.state", "Tailscale node key"},
        // Web server configuration.
        {"C/inetpub/wwwroot/Web.config", "web.config", "ASP.NET connection strings / machineKey"},
        {"C/Windows/System32/inetsrv/config/applicationHost.config", "applicationhost.config", nullptr},
        {"C/app/appsettings.Production.json", "appsettings*.json", "ASP.NET Core connection strings / keys"},
        {"C/app/appsettings.yaml", nullptr, nullptr},
        // No components at all.
        {"", nullptr, nullptr},
        {"/\\./", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // All cases share the same checks, so the path is what tells which one failed.
        SCOPED_TRACE(c.path);
        const Rule* r = MatchSecret(c.path);
        if (!c.rule) {
            // The message is built only when the check fails, which means `r` is not null, so
            // reading the pattern from it is fine.
            EXPECT_EQ(r, nullptr) << "matched " << r->Pattern;
            // An unlabelled path ends here, since the checks below read through `r`.
            continue;
        }
        // Stops the test on a null result instead of reading through it. The remaining cases are
        // then not run.
        ASSERT_NE(r, nullptr);
        // Comparing the pattern, not just the label, shows which rule won. Several rules share a
        // label, for example the .key rule in a home and in etc, or the .ppk cases.
        EXPECT_EQ(r->Pattern, c.rule);
        // Cases without an expected label check the rule alone.
        if (c.why) {
            EXPECT_EQ(r->Why, c.why);
        }
    }
}

TEST(SecretLabel, SetsLabelAndRuleOnTheRecord) {
    collector::File f;
    collector::LabelSecretOf(f, "C/Users/alice/.ssh/id_ed25519");
    // Exactly two attributes are added, the label and the pattern that gave it.
    ASSERT_EQ(f.Attributes.size(), 2u);
    // text() gives the JSON form of the value, so the quotes belong to the expected string.
    EXPECT_EQ(f.Attributes.at("secret").text(), "\"SSH private keys\"");
    EXPECT_EQ(f.Attributes.at("secret_rule").text(), "\".ssh\"");

    collector::File plain;
    plain.Attributes["size_cap"] = json::Value("kept");
    // known_hosts is exempt in the .ssh rule, so nothing is added. The attribute already present
    // must survive, which shows that labelling adds to the map and doesn't rebuild it.
    collector::LabelSecretOf(plain, "C/Users/alice/.ssh/known_hosts");
    ASSERT_EQ(plain.Attributes.size(), 1u);
    EXPECT_EQ(plain.Attributes.at("size_cap").text(), "\"kept\"");
}

TEST(SecretGlob, Components) {
    // One pattern component against one name, with no separators and no lowering of case. Callers
    // have to split and lower the path beforehand.
    struct Case {
        // Written as a C++ literal, so each backslash is doubled: "[\\]]" is the four characters
        // [\]], a set holding just the closing bracket.
        const char* pattern;
        const char* name;
        bool match;
    };
    const Case cases[] = {
        {"*", "", true},
        {"*", "abc", true},
        {"a*c", "abbbc", true},
        {"a*c", "abcd", false},
        {"*.dat*", "logs.dat", true},
        {"logs*.dat*", "logs1.dat.bak", true},
        {"logs*.dat*", "logs1.da", false},
        {"?", "a", true},
        {"?", "", false},
        {"?", "\xC3\xA9", true},  // one character of two bytes
        {"??", "\xC3\xA9", false},
        {"abc", "ABC", false},
        {"[abc]", "b", true},
        {"[abc]", "d", false},
        {"[a-c]x", "bx", true},
        {"[a-c]", "d", false},
        {"[!a-c]", "d", true},
        {"[!a-c]", "a", false},
        {"[^a-c]", "b", false},
        {"[^a-c]", "z", true},
        {"[a-cx-z]", "y", true},
        {"[*]", "*", true},
        {"[*]", "a", false},
        {"[\\]]", "]", true},
        {"[a\\-z]", "-", true},
        {"[a\\-z]", "b", false},
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"\\?", "?", true},
        {"\\?", "x", false},
        {"a\\[b", "a[b", true},
        {"{a,b}", "a", false},
        {"{a,b}", "{a,b}", true},
        // Malformed patterns match nothing, not even their own text.
        {"[abc", "a", false},
        {"[abc", "[abc", false},
        {"[", "[", false},
        {"[]", "]", false},
        {"[a-]", "a", false},
        {"[a-]", "-", false},
        {"a\\", "a\\", false},
        {"a\\", "a", false},
    };
    for (const auto& c : cases) {
        // Both strings are printed on failure, because the position in the code is the same for
        // every case.
        EXPECT_EQ(GlobComponent(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
    }
}

}  // namespace
}  // namespace qn::testing
