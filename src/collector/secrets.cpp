#include "collector/secrets.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>

namespace qn::collector {
namespace {

// ---- glob components --------------------------------------------------------

// One character of a name: a code point, or a byte that is not valid UTF-8, kept apart
// from every code point so that it matches only itself.
using Char = std::uint32_t;
constexpr Char kRawByte = 0x110000;

std::vector<Char> charsOf(std::string_view s) {
    std::vector<Char> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        Char c = 0;
        if (b < 0x80) {
            len = 1, c = b;
        } else if (b >= 0xC2 && b < 0xE0) {
            len = 2, c = b & 0x1Fu;
        } else if (b >= 0xE0 && b < 0xF0) {
            len = 3, c = b & 0x0Fu;
        } else if (b >= 0xF0 && b < 0xF5) {
            len = 4, c = b & 0x07u;
        }
        bool ok = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto cb = static_cast<unsigned char>(s[i + k]);
            ok = (cb & 0xC0u) == 0x80u;
            c = (c << 6) | (cb & 0x3Fu);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not characters.
        if (ok && ((len == 3 && (c < 0x800 || (c >= 0xD800 && c < 0xE000))) ||
                   (len == 4 && (c < 0x10000 || c > 0x10FFFF)))) {
            ok = false;
        }
        if (!ok) {
            out.push_back(kRawByte + b);
            ++i;
            continue;
        }
        out.push_back(c);
        i += len;
    }
    return out;
}

struct Token {
    enum Kind { Literal, One, Star, Class } kind = Literal;
    Char c = 0;
    bool negated = false;
    std::vector<std::pair<Char, Char>> ranges;

    bool matches(Char x) const {
        switch (kind) {
            case Literal: return x == c;
            case One: return true;
            case Star: return false;
            case Class: {
                bool in = false;
                for (const auto& [lo, hi] : ranges) in = in || (lo <= x && x <= hi);
                return in != negated;
            }
        }
        return false;
    }
};

using Glob = std::vector<Token>;

// The tokens of a glob component; nothing when it is malformed.
std::optional<Glob> compile(std::string_view pattern) {
    const std::vector<Char> p = charsOf(pattern);
    Glob g;
    std::size_t i = 0;
    // One class member end: an escaped character or any but "-" and "]".
    auto member = [&](Char& out) {
        if (i >= p.size()) return false;
        if (p[i] == '\\') {
            if (++i >= p.size()) return false;
        } else if (p[i] == '-' || p[i] == ']') {
            return false;
        }
        out = p[i++];
        return true;
    };
    while (i < p.size()) {
        Token t;
        const Char c = p[i++];
        if (c == '*') {
            t.kind = Token::Star;
        } else if (c == '?') {
            t.kind = Token::One;
        } else if (c == '\\') {
            if (i >= p.size()) return std::nullopt;
            t.c = p[i++];
        } else if (c == '[') {
            t.kind = Token::Class;
            if (i < p.size() && (p[i] == '!' || p[i] == '^')) t.negated = true, ++i;
            for (;;) {
                if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
                    ++i;
                    break;
                }
                Char lo = 0;
                if (!member(lo)) return std::nullopt;
                Char hi = lo;
                if (i < p.size() && p[i] == '-') {
                    ++i;
                    if (!member(hi)) return std::nullopt;
                }
                t.ranges.emplace_back(lo, hi);
            }
        } else {
            t.c = c;
        }
        g.push_back(std::move(t));
    }
    return g;
}

bool matchGlob(const Glob& g, const std::vector<Char>& name) {
    std::size_t p = 0, n = 0;
    std::size_t starP = g.size(), starN = 0;  // the last "*" seen and where it started
    while (n < name.size()) {
        if (p < g.size() && g[p].kind == Token::Star) {
            starP = p++;
            starN = n;
        } else if (p < g.size() && g[p].matches(name[n])) {
            ++p, ++n;
        } else if (starP < g.size()) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < g.size() && g[p].kind == Token::Star) ++p;
    return p == g.size();
}

// ---- the table --------------------------------------------------------------

struct Flags {
    bool under = false;
    int scope = 0;
    std::vector<std::string> except;
};
const Flags kUnder{true, 0, {}};
const Flags kHome{false, 1, {}};
const Flags kHomeOrEtc{false, 2, {}};

void add(std::vector<Rule>& t, std::initializer_list<const char*> patterns, const char* why, const Flags& f = {}) {
    for (const char* p : patterns) t.push_back(Rule{p, f.under, f.except, f.scope, why});
}

std::vector<Rule> buildRules() {
    std::vector<Rule> t;
    // Mail clients first, so that a mail profile's files get the mail label rather than
    // the browser one the same file names carry below.
    static const std::pair<const char*, const char*> kMailFiles[] = {
        {"logins.json", "Thunderbird saved passwords / OAuth tokens"},
        {"logins.db*", "Thunderbird saved passwords / OAuth tokens"},
        {"key4.db", "Thunderbird NSS private keys"},
        {"key3.db", "Thunderbird NSS private keys"},
        {"signons.sqlite", "Thunderbird saved passwords"},
        {"cookies.sqlite*", "Thunderbird session cookies"},
        {"secring.gpg", "Thunderbird OpenPGP secret keys"},
        {"encrypted-openpgp-passphrase.txt", "Thunderbird OpenPGP passphrase"},
    };
    for (const char* profile : {"thunderbird/profiles/*", ".thunderbird/*", ".mozilla-thunderbird/*"}) {
        for (const auto& [file, why] : kMailFiles) {
            t.push_back(Rule{std::string(profile) + "/" + file, false, {}, 0, why});
        }
    }

    add(t, {"microsoft/olk/data"}, "new Outlook access / refresh tokens", kUnder);
    add(t, {"microsoft/olk/ebwebview/*/network/cookies*", "microsoft/olk/ebwebview/*/cookies*"},
        "new Outlook session cookies");
    add(t, {"microsoft/olk/ebwebview/*/login data*"}, "new Outlook WebView2 saved passwords");
    add(t, {"microsoft/olk/ebwebview/*/web data*"}, "new Outlook WebView2 tokens / autofill");
    add(t, {"microsoft/olk/ebwebview/*/vpn tokens*"}, "new Outlook WebView2 VPN tokens");
    add(t, {".claude/.credentials.json", "claude/.credentials.json"}, "Claude Code OAuth tokens");
    add(t, {".codex/auth.json"}, "Codex CLI API key / OAuth tokens");
    add(t, {".gemini/oauth_creds.json"}, "Gemini CLI OAuth tokens");
    add(t, {".gemini/mcp-oauth-tokens*.json"}, "Gemini CLI MCP OAuth tokens");
    add(t, {".gemini/.env"}, "Gemini CLI API keys");
    add(t, {".copilot/providers.json"}, "Copilot CLI provider API keys");
    add(t, {".copilot/mcp-oauth-config"}, "Copilot CLI MCP OAuth tokens", kUnder);
    add(t, {".copilot/mcp-secrets"}, "Copilot CLI MCP secrets", kUnder);
    add(t, {"opencode/auth.json"}, "opencode provider API keys");
    add(t, {"goose/secrets.yaml", "goose/config/secrets.yaml"}, "Goose provider secrets");
    add(t, {"warp/data/dev.warp.warp-user"}, "Warp signed-in user / auth tokens");
    add(t, {"gh/hosts.yml", "github cli/hosts.yml"}, "GitHub CLI tokens");
    add(t, {"glab-cli/config.yml"}, "GitLab CLI tokens");
    add(t, {".pypirc"}, "PyPI upload credentials");
    add(t, {".gem/credentials", "gem/credentials"}, "RubyGems API key");
    add(t, {"nuget/nuget.config"}, "NuGet feed credentials / API keys");
    add(t, {".composer/auth.json", "composer/auth.json"}, "Composer auth tokens");
    add(t, {".yarnrc.yml"}, "Yarn npmAuthToken");
    add(t, {".npmrc", "etc/npmrc"}, "npm auth tokens");
    add(t, {".vault-token"}, "Vault token");
    add(t, {".terraform.d/credentials.tfrc.json", "terraform.d/credentials.tfrc.json"},
        "Terraform API tokens");
    add(t, {".docker/config.json"}, "Docker registry credentials");
    add(t, {".cargo/credentials.toml", ".cargo/credentials"}, "Cargo registry token");
    add(t, {".git-credentials", "git/credentials"}, "git stored credentials");
    add(t, {".netrc", "_netrc"}, "netrc passwords");
    add(t, {".aws/credentials"}, "AWS access keys");
    add(t, {".aws/sso/cache"}, "AWS SSO tokens", kUnder);
    add(t, {".aws/cli/cache"}, "AWS STS credentials", kUnder);
    add(t, {".azure/accesstokens.json", ".azure/msal_token_cache*"}, "Azure CLI tokens");
    add(t, {".azure/service_principal_entries.*"}, "Azure service principal secrets");
    add(t, {"gcloud/credentials.db"}, "gcloud refresh tokens");
    add(t, {"gcloud/access_tokens.db"}, "gcloud access tokens");
    add(t, {"gcloud/application_default_credentials.json"}, "Google ADC");
    add(t, {"gcloud/legacy_credentials"}, "gcloud legacy credentials", kUnder);
    add(t, {".kube/config"}, "Kubernetes credentials");
    add(t, {".ssh"},
        "SSH private keys",
        Flags{true, 0, {
              "*.pub", "authorized_keys", "authorized_keys2", "known_hosts", "known_hosts.old", "config",
              "rc", "environment"}});
    add(t, {"ssh/ssh_host_*_key"}, "SSH host private keys");
    add(t, {".gnupg/private-keys-v1.d"}, "GnuPG secret keys", kUnder);
    add(t, {".gnupg/secring.gpg"}, "GnuPG secret keys");
    add(t, {"ssl/private"}, "TLS private keys", kUnder);
    add(t, {"library/keychains"}, "macOS keychain (passwords, keys, tokens)", kUnder);
    add(t, {"*.key"}, "private key file", kHomeOrEtc);
    add(t, {"*.p12", "*.pfx"}, "PKCS#12 key bundle", kHomeOrEtc);
    add(t, {"*.ppk"}, "PuTTY private key", kHomeOrEtc);
    add(t, {"*.pem"}, "PEM key material in a user directory", kHome);
    add(t, {"github-copilot/apps.json", "github-copilot/hosts.json"}, "GitHub Copilot OAuth tokens");
    add(t, {"opencode/mcp-auth.json"}, "opencode MCP OAuth tokens");
    add(t, {".aider/oauth-keys.env"}, "aider API keys");
    add(t, {".continue/.env"}, "Continue API keys");
    add(t, {".cline/data/secrets.json"}, "Cline provider API keys");
    add(t, {"amp/secrets.json"}, "Amp API key");
    add(t, {".claude/mcp-oauth-*"}, "Claude Code MCP OAuth tokens");
    add(t, {".codex/.sandbox-secrets"}, "Codex sandbox secrets", kUnder);
    add(t, {".env"}, "environment file with API keys", kHome);
    add(t, {".env.*"},
        "environment file with API keys",
        Flags{false, 1, {".env.example", ".env.sample", ".env.template", ".env.dist"}});
    add(t, {"logins.json", "logins.db*", "signons.sqlite"}, "browser saved passwords", kHome);
    add(t, {"key4.db", "key3.db"}, "NSS private keys (decrypt saved passwords)", kHome);
    add(t, {"cookies.sqlite*"}, "browser session cookies", kHome);
    add(t, {"login data*"}, "browser saved passwords", kHome);
    add(t, {"cookies", "cookies-journal"}, "browser session cookies", kHome);
    add(t, {"web data*"}, "browser tokens / autofill", kHome);
    add(t, {"cookies.binarycookies"}, "browser session cookies", kHome);
    add(t, {"microsoft/tokenbroker/cache", "microsoft/identitycache"},
        "Entra / Microsoft account tokens", kUnder);
    add(t, {"signal/config.json"}, "Signal database key");
    add(t, {"tdata/key_datas"}, "Telegram local key");
    add(t, {"rclone/rclone.conf"}, "rclone cloud tokens / passwords");
    add(t, {"filezilla/sitemanager.xml", "filezilla/recentservers.xml"}, "FileZilla saved passwords");
    add(t, {"winscp.ini"}, "WinSCP saved passwords");
    add(t, {"ngrok/ngrok.yml", ".ngrok2/ngrok.yml"}, "ngrok authtoken");
    add(t, {".cloudflared/*.json"}, "cloudflared tunnel credentials");
    add(t, {".cloudflared/cert.pem"}, "cloudflared origin certificate");
    add(t, {"tailscaled.state"}, "Tailscale node key");
    add(t, {"wireguard/*.conf"}, "WireGuard private key");
    add(t, {".my.cnf", ".mylogin.cnf"}, "MySQL client password");
    add(t, {".pgpass"}, "PostgreSQL passwords");
    add(t, {".m2/settings.xml"}, "Maven repository credentials");
    add(t, {".m2/settings-security.xml"}, "Maven master password");
    add(t, {".gradle/gradle.properties"}, "Gradle repository credentials");
    add(t, {".bundle/config"}, "Bundler repository credentials", kHome);
    add(t, {".htpasswd"}, "HTTP basic auth password hashes");
    add(t, {"etc/shadow"}, "account password hashes");
    add(t, {"etc/gshadow"}, "group password hashes");
    add(t, {"etc/master.passwd"}, "account password hashes");
    add(t, {"system32/config/sam"}, "local account password hashes (SAM hive)");
    add(t, {"system32/config/sam.log*"}, "local account password hashes (SAM hive transaction log)");
    add(t, {"system32/config/security"}, "LSA secrets and cached domain logons (SECURITY hive)");
    add(t, {"system32/config/security.log*"},
        "LSA secrets and cached domain logons (SECURITY hive transaction log)");
    add(t, {"powershell_transcript.*.txt"},
        "PowerShell transcript (commands and output, can hold typed passwords)");
    add(t, {"__output"}, "Impacket smbexec command output (can hold dumped credentials)");
    add(t, {"windows/__1*"}, "Impacket wmiexec command output (can hold dumped credentials)");
    add(t, {"openvpn/config"}, "OpenVPN profile (keys, passwords)", kUnder);
    add(t, {"mremoteng/confcons.xml*"}, "mRemoteNG saved passwords");
    add(t, {"*.rdg*"}, "RDCMan saved credentials");
    add(t, {"remote desktop connection manager/*.settings"}, "RDCMan credential profiles");
    add(t, {"remotedesktopmanager/*.db", "remotedesktopmanager/*.xml"},
        "Remote Desktop Manager saved credentials");
    add(t, {"remotedesktopmanager/remotedesktopmanager.cfg"},
        "Remote Desktop Manager settings (credentials)");
    add(t, {"mobaxterm/*.ini"}, "MobaXterm saved passwords");
    add(t, {"anydesk/service.conf"}, "AnyDesk access password hash");
    add(t, {"hoptodesk/config"}, "HopToDesk password and keys", kUnder);
    add(t, {"breeze/secrets.yaml"}, "Breeze RMM secrets");
    add(t, {"breeze/agent.env"}, "Breeze RMM enrollment secret");
    add(t, {"admin arsenal/pdq deploy/*.db"}, "PDQ Deploy credentials");
    add(t, {"netbird/config.json"}, "NetBird WireGuard key");
    add(t, {"loclx/config.yaml"}, "LocalXpose token");
    add(t, {".rclone.conf", "rclone.conf"}, "rclone tokens and passwords");
    add(t, {"ghisler/wcx_ftp.ini"}, "Total Commander FTP passwords");
    add(t, {"kopia/repository.config"}, "Kopia repository credentials");
    add(t, {"filezilla/queue.sqlite3*"}, "FileZilla queued-transfer passwords");
    add(t, {"filezilla server/*.xml*"}, "FileZilla Server users and passwords");
    add(t, {"filezilla server interface.xml"}, "FileZilla Server admin password");
    add(t, {"screenconnect/app_data/user.xml"}, "ScreenConnect users and password hashes");
    add(t, {"megasync/megasync.cfg"}, "MEGAsync session");
    add(t, {"syncthing/config.xml"}, "Syncthing API key and GUI password");
    add(t, {"glpi-agent/etc/agent.cfg"}, "GLPI Agent server credentials");
    add(t, {"mousewithoutborders/settings.json"}, "Mouse without Borders security key");
    add(t, {"comm agent/server_config.json"}, "NetLock RMM agent keys");
    add(t, {"zohomeeting/*.conf", "zohomeeting/*/*.conf", "zohomeeting/*/*/*.conf"},
        "Zoho Assist agent key");
    add(t, {"isl alwayson/staticconfiguration.ini"}, "ISL AlwaysOn access password");
    add(t, {"immybotagentservice/config.json"}, "ImmyBot agent key");
    add(t, {"trustconnect agent/config.json", "trustconnect/*/config.json"}, "TrustConnect agent token");
    add(t, {"teramind agent/config", "{4cec2908-5ce4-48f0-a717-8fc833d8017a}/config"},
        "Teramind agent key");
    add(t, {"freshserviceprobe/conf/configurations.json", "freshservice discovery agent/settings.conf"},
        "Freshservice API key");
    add(t, {"proton vpn/storage"}, "Proton VPN session", kUnder);
    add(t, {"remcos/logs*.dat*", "notess/logs*.dat*", "screenshots/logs*.dat*", "micrecords/logs*.dat*",
           "hpsupport/logs*.dat*"},
        "Remcos keylog");
    add(t, {"microsoft.skypeapp_*/localstate/*/main.db", "microsoft.skypeapp_*/localstate/*/skype.db",
           "microsoft.skypeapp_*/localstate/s4l-*.db", "skype/*/main.db"},
        "chat messages");
    add(t, {"skype for desktop/indexeddb"}, "chat messages", kUnder);
    add(t, {"jabber/csf/history/*.db"}, "chat messages");
    add(t, {"viberpc/config.db"}, "chat account");
    add(t, {"viberpc/*/viber.db"}, "chat messages");
    add(t, {"whatsapp/local storage/leveldb", "mattermost/indexeddb"}, "chat messages", kUnder);
    add(t, {"kakaotalk/users"}, "chat messages and account keys", kUnder);
    add(t, {"hexchat/logs", "icechat/logs", "mirc/logs", "rserver30/chatlogs", "documents/chatlogs"},
        "chat messages", kUnder);
    add(t, {"teamviewer/database/tvchatfilecache.db"}, "chat messages");
    add(t, {"anydesk/chat"}, "chat messages", kUnder);
    add(t, {"appdata/roaming/ultraviewer"}, "chat messages and settings", kUnder);
    add(t, {"applicationhost.config"}, "IIS application pool / virtual directory passwords (encrypted)");
    add(t, {"administration.config"}, "IIS Manager users (password hashes)");
    add(t, {"redirection.config"}, "IIS shared configuration account (encrypted)");
    add(t, {"web.config", "machine.config"}, "ASP.NET connection strings / machineKey");
    add(t, {"connectionstrings*.config"}, "ASP.NET connection strings (configSource)");
    add(t, {"appsettings*.config"}, "ASP.NET appSettings secrets (configSource)");
    add(t, {"appsettings*.json"}, "ASP.NET Core connection strings / keys");
    add(t, {"metabase.xml"}, "IIS 6 metabase passwords (encrypted)");
    add(t, {"metabase.bin"}, "IIS 5 metabase passwords (encrypted)");
    add(t, {"inetsrv/history/metabase_*.xml"}, "IIS 6 metabase passwords (encrypted)");
    return t;
}

// The rules with their patterns compiled once.
struct CompiledRule {
    const Rule* rule;
    std::vector<Glob> pattern;
    std::vector<Glob> except;
};

const std::vector<CompiledRule>& compiledRules() {
    static const std::vector<CompiledRule> compiled = [] {
        std::vector<CompiledRule> out;
        for (const Rule& r : SecretRules()) {
            CompiledRule c{&r, {}, {}};
            bool ok = true;
            std::string_view rest = r.Pattern;
            for (;;) {
                const auto slash = rest.find('/');
                auto g = compile(rest.substr(0, slash));
                ok = ok && g.has_value();
                if (g) c.pattern.push_back(std::move(*g));
                if (slash == std::string_view::npos) break;
                rest.remove_prefix(slash + 1);
            }
            for (const std::string& e : r.Except) {
                // An exemption that can never match exempts nothing.
                if (auto g = compile(e)) c.except.push_back(std::move(*g));
            }
            // A rule with a malformed component can never match.
            if (ok) out.push_back(std::move(c));
        }
        return out;
    }();
    return compiled;
}

// ---- paths and scopes -------------------------------------------------------

std::vector<std::string> componentsOf(std::string_view path) {
    std::vector<std::string> out;
    std::string cur;
    auto flush = [&] {
        if (!cur.empty() && cur != ".") out.push_back(cur);
        cur.clear();
    };
    for (char ch : path) {
        if (ch == '/' || ch == '\\') {
            flush();
        } else {
            cur.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
        }
    }
    flush();
    return out;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The components a scope is judged on: without a leading drive, and only when at least
// two remain.
std::optional<std::vector<std::string_view>> scopeComponents(const std::vector<std::string>& comps) {
    std::size_t from = 0;
    if (comps.size() > 1) {
        const std::string& d = comps[0];
        if (d.size() == 1 || (d.size() == 2 && isAsciiLetter(d[0]) && d[1] == ':')) from = 1;
    }
    if (comps.size() - from < 2) return std::nullopt;
    return std::vector<std::string_view>(comps.begin() + static_cast<std::ptrdiff_t>(from), comps.end());
}

bool inHome(const std::vector<std::string_view>& c) {
    const std::size_t n = c.size();
    if ((c[0] == "home" || c[0] == "users" || c[0] == "documents and settings") && n >= 3) return true;
    if (c[0] == "root") return true;
    if ((c[0] == "var" || c[0] == "private") && n >= 3) return c[1] == "root" || (c[1] == "var" && c[2] == "root");
    return false;
}

bool inEtc(const std::vector<std::string_view>& c) { return c[0] == "etc" || (c[0] == "private" && c[1] == "etc"); }

bool scopeHolds(int scope, const std::optional<std::vector<std::string_view>>& c) {
    if (scope == 0) return true;
    if (!c) return false;
    return inHome(*c) || (scope == 2 && inEtc(*c));
}

bool componentsMatch(const std::vector<Glob>& pattern, const std::vector<std::vector<Char>>& path, std::size_t at) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (!matchGlob(pattern[i], path[at + i])) return false;
    }
    return true;
}

}  // namespace

const std::vector<Rule>& SecretRules() {
    static const std::vector<Rule> rules = buildRules();
    return rules;
}

bool GlobComponent(std::string_view pattern, std::string_view name) {
    const auto g = compile(pattern);
    return g && matchGlob(*g, charsOf(name));
}

const Rule* MatchSecret(std::string_view path) {
    const std::vector<std::string> comps = componentsOf(path);
    if (comps.empty()) return nullptr;
    std::vector<std::vector<Char>> chars;
    chars.reserve(comps.size());
    for (const std::string& c : comps) chars.push_back(charsOf(c));
    const auto scoped = scopeComponents(comps);
    const std::size_t n = comps.size();

    for (const CompiledRule& r : compiledRules()) {
        bool exempt = false;
        for (const Glob& e : r.except) exempt = exempt || matchGlob(e, chars.back());
        if (exempt || !scopeHolds(r.rule->Scope, scoped)) continue;
        const std::size_t k = r.pattern.size();
        if (!r.rule->Under) {
            if (k <= n && componentsMatch(r.pattern, chars, n - k)) return r.rule;
            continue;
        }
        // A run of components with at least one more after it.
        for (std::size_t at = 0; at + k < n; ++at) {
            if (componentsMatch(r.pattern, chars, at)) return r.rule;
        }
    }
    return nullptr;
}

void LabelSecretOf(File& f, const std::string& path) {
    const Rule* r = MatchSecret(path);
    if (!r) return;
    f.Attributes["secret"] = json::Value(r->Why);
    f.Attributes["secret_rule"] = json::Value(r->Pattern);
}

}  // namespace qn::collector
