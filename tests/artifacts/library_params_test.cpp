/*
 * Checks the %%name%% parameters written in the built-in artifact library's paths, keys and
 * key-value pairs. Both tests run on the definitions that FilterOS leaves, pull the names out with
 * the same regular expression and compare them in the form normal() gives. The first requires a
 * provider for each name in use. The second starts from the DefaultCollection1 selection, follows
 * names through their providers until nothing new turns up, and compares the outcome with a list
 * in the test data directory.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "artifacts/builtin_library.h"
#include "artifacts/select.h"

namespace qn::artifacts {
namespace {

// Parameters are looked up ignoring letter case and the "environ_" prefix.
std::string normal(std::string name) {
    // The cast comes first because tolower is undefined for a negative char, which a non-ASCII
    // byte can be.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Runs after the lowering, so any spelling of the prefix matches: "Environ_SystemRoot" becomes
    // "systemroot". The 8 is the length of "environ_".
    if (name.rfind("environ_", 0) == 0) name = name.substr(8);
    return name;
}

TEST(LibraryParameters, EveryWindowsParameterHasAProviderOrIsBuiltIn) {
    // Seeded by hand, so a pattern may use this name even when no source provides it.
    std::set<std::string> provided = {"ntfs_data_drives"};
    for (const auto& d : FilterOS(builtin_library())) {
        for (const auto& s : d.Sources) {
            for (const auto& p : s.Provides) provided.insert(normal(p.Key));
        }
    }
    // Group 1 is the name without its percent signs. Text holding any other character between
    // them, such as a space, is no match and goes unchecked.
    static const std::regex param("%%([A-Za-z0-9_.]+)%%");
    std::set<std::string> missing;
    int uses = 0;
    // A second pass, because a provider may stand later in the library than the definition that
    // uses it.
    for (const auto& d : FilterOS(builtin_library())) {
        for (const auto& s : d.Sources) {
            std::vector<std::string> texts = s.Attributes.Paths;
            texts.insert(texts.end(), s.Attributes.Keys.begin(), s.Attributes.Keys.end());
            for (const auto& kv : s.Attributes.KeyValuePairs) texts.push_back(kv.Key);
            for (const auto& t : texts) {
                for (std::sregex_iterator it(t.begin(), t.end(), param), end; it != end; ++it) {
                    ++uses;
                    std::string name = normal((*it)[1].str());
                    if (!provided.count(name)) missing.insert(d.Name + ": " + (*it)[1].str());
                }
            }
        }
    }
    // Also stops an empty pass: if the expression matched nothing, missing would be empty and the
    // last check would succeed.
    EXPECT_GT(uses, 400);  // the library's patterns are built on parameters
    EXPECT_TRUE(provided.count("users.userprofile"));
    EXPECT_TRUE(missing.empty()) << [&] {
        std::string all;
        for (const auto& m : missing) all += m + "\n";
        return all;
    }();
}

std::vector<std::string> parameters_of(const Source& s) {
    static const std::regex param("%%([A-Za-z0-9_.]+)%%");
    std::vector<std::string> texts = s.Attributes.Paths;
    texts.insert(texts.end(), s.Attributes.Keys.begin(), s.Attributes.Keys.end());
    for (const auto& kv : s.Attributes.KeyValuePairs) texts.push_back(kv.Key);
    std::vector<std::string> out;
    for (const auto& t : texts) {
        for (std::sregex_iterator it(t.begin(), t.end(), param), end; it != end; ++it) {
            out.push_back(normal((*it)[1].str()));
        }
    }
    return out;
}

// The end-to-end scenario of the knowledge base checks every parameter of this list
// against a run under Wine, so the list must be exactly what the default collection
// asks for: its own patterns, and the patterns of the providers they reach.
TEST(LibraryParameters, TheDefaultCollectionsParametersAreListed) {
    auto windows = FilterOS(builtin_library());
    // Holds pointers into the sources of windows, so that vector must stay alive and unchanged
    // while the map is used.
    std::map<std::string, std::vector<const Source*>> providers;
    for (const auto& d : windows) {
        for (const auto& s : d.Sources) {
            for (const auto& p : s.Provides) providers[normal(p.Key)].push_back(&s);
        }
    }
    auto selected = FilterName({"DefaultCollection1"}, windows);
    ASSERT_GT(selected.size(), 300u);
    std::set<std::string> used;
    std::vector<std::string> todo;
    for (const auto& d : selected) {
        for (const auto& s : d.Sources) {
            for (auto& p : parameters_of(s)) todo.push_back(std::move(p));
        }
    }
    // Worklist walk. Each name taken off adds the parameters its providers need for their own
    // patterns.
    while (!todo.empty()) {
        std::string p = todo.back();
        todo.pop_back();
        // A name already seen is dropped here, which also ends loops: if a's provider needs b and
        // b's needs a, the second a stops the walk.
        if (!used.insert(p).second) continue;
        // For a name without a provider, operator[] adds an empty list, so nothing follows but the
        // name still counts as used.
        for (const Source* s : providers[p]) {
            for (auto& q : parameters_of(*s)) todo.push_back(std::move(q));
        }
    }

    std::ifstream in(std::string(QN_TEST_DATA) + "/default-collection-parameters.txt");
    ASSERT_TRUE(in) << "no tests/data/default-collection-parameters.txt";
    std::set<std::string> listed;
    for (std::string line; std::getline(in, line);) {
        // Other lines are taken exactly as they stand, so an entry must already be in normal()
        // form: lower case, no "environ_".
        if (line.empty() || line[0] == '#') continue;
        listed.insert(line);
    }
    std::ostringstream want;
    for (const auto& p : used) want << p << "\n";
    EXPECT_EQ(listed, used) << "the default collection uses these parameters:\n" << want.str();
}

}  // namespace
}  // namespace qn::artifacts
