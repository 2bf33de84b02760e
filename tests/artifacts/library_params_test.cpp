#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "artifacts/builtin_library.h"
#include "artifacts/select.h"

namespace qn::artifacts {
namespace {

// Parameters are looked up ignoring letter case and the "environ_" prefix.
std::string normal(std::string name) {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.rfind("environ_", 0) == 0) name = name.substr(8);
    return name;
}

TEST(LibraryParameters, EveryWindowsParameterHasAProviderOrIsBuiltIn) {
    std::set<std::string> provided = {"ntfs_data_drives"};
    for (const auto& d : FilterOS(builtin_library())) {
        for (const auto& s : d.Sources) {
            for (const auto& p : s.Provides) provided.insert(normal(p.Key));
        }
    }
    static const std::regex param("%%([A-Za-z0-9_.]+)%%");
    std::set<std::string> missing;
    int uses = 0;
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
    EXPECT_GT(uses, 400);  // the library's patterns are built on parameters
    EXPECT_TRUE(provided.count("users.userprofile"));
    EXPECT_TRUE(missing.empty()) << [&] {
        std::string all;
        for (const auto& m : missing) all += m + "\n";
        return all;
    }();
}

}  // namespace
}  // namespace qn::artifacts
