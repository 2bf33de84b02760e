// Entry names that would extract outside the extraction folder (relative steps, absolute
// paths, drives and streams, empty elements) are refused by the store, never rewritten.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/text.h"
#include "store/entry_name.h"
#include "store/test_files.h"
#include "store/zip_store.h"

namespace qn::store {
namespace {

using namespace std::string_literals;

TEST(EntryName, NamesThatStayInsideAreAcceptedOthersRefusedWithTheirRule) {
    const std::string accepted[] = {
        "files/host/C/Windows/System32/config/SAM",
        "files/host/C/x/file.txt_Zone.Identifier",  // a stream, its ":" already turned to "_"
        "summary/incomplete.json",
        "process/Def/stdout",
        "plain",
        "a..b",
        "a/.profile",
        "a/..profile",
        "a/...x",
        "a/b..",
        "a/x.",   // Windows trims the dot to "x": a sibling's name at worst, never outside
        "a/x ",
        "a/ x",
        "files/host/C/Users/Jos\xc3\xa9/\xe6\x97\xa5\xe8\xa8\x98.txt",
    };
    for (const auto& name : accepted) EXPECT_TRUE(check_entry_name(name)) << quote(name);

    const std::string relative = "is a relative step, which an extractor may follow out of its folder";
    const std::string dots = "is made only of dots and spaces, which Windows may trim to \".\", \"..\" or nothing";
    const std::string colon = "holds \":\", which Windows reads as a drive or a named stream";
    const std::string absolute = "it starts with \"/\" or \"\\\", an absolute path";
    const std::string empty = "it has an empty path element";
    struct Case {
        std::string name;
        std::string rule;  // the message after "refused: "
    } cases[] = {
        {"", "the name is empty"},
        {"..", "path element \"..\" " + relative},
        {".", "path element \".\" " + relative},
        {"a/../b", "path element \"..\" " + relative},
        {"./a", "path element \".\" " + relative},
        {"a/.", "path element \".\" " + relative},
        {"a/..", "path element \"..\" " + relative},
        {"files/h/C/../../x", "path element \"..\" " + relative},
        {"a/.. /b", "path element \".. \" " + dots},
        {"a/.../b", "path element \"...\" " + dots},
        {"a/ /b", "path element \" \" " + dots},
        {"/a", absolute},
        {"//server/share/x", absolute},
        {"C:/x", "path element \"C:\" " + colon},
        {"C:x", "path element \"C:x\" " + colon},
        {"files/h/C:/x", "path element \"C:\" " + colon},
        {"files/h/C/x/file.txt:Zone.Identifier", "path element \"file.txt:Zone.Identifier\" " + colon},
        {"a//b", empty},
        {"a/", empty},
        {"a\0/../b"s, "it holds a NUL byte, where an extractor may end the name"},
    };
    for (const auto& c : cases) {
        auto st = check_entry_name(c.name);
        ASSERT_FALSE(st) << quote(c.name);
        EXPECT_TRUE(st.error().is(err_entry_name_refused())) << quote(c.name);
        EXPECT_EQ(st.error().message(), "archive entry name " + quote(c.name) + " refused: " + c.rule);
    }
}

// A store over an in-memory file whose failure handling writes into `logged`.
struct StoreFixture {
    testing::MemFile mem;
    std::vector<std::string> logged;
    std::shared_ptr<ZipStore> st;

    StoreFixture() {
        ZipStore::Options o;
        o.log = [this](const std::string& line) { logged.push_back(line); };
        o.print_stderr = [this](const std::string& t) { logged.push_back(t); };
        st = ZipStore::create(mem, o);
    }
};

TEST(EntryName, TheStoreRefusesBadNamesAndGoesOn) {
    // Backslashes count as "/": the check sees the name as it would be stored.
    const std::string refused[] = {"files/h/C/../../x", "files\\h\\C\\..\\..\\x", "\\a", "/a", "a//b", "./a",
                                   "C:\\x",             "C:/x",                   "a/b:c", ".."};
    StoreFixture fx;
    auto first = fx.st->store_file("files/h/C/ok.txt");
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->writer->write("kept"));

    for (const auto& name : refused) {
        auto f = fx.st->store_file(name);
        ASSERT_FALSE(f) << name;
        EXPECT_TRUE(f.error().is(err_entry_name_refused())) << name;
        EXPECT_EQ(f.error().message().rfind("archive entry name " + quote(slash_name(name)) + " refused: ", 0), 0u)
            << f.error().message();
        auto m = fx.st->store_file_modified(name, Time{1700000000, 0});
        ASSERT_FALSE(m) << name;
        EXPECT_TRUE(m.error().is(err_entry_name_refused())) << name;
    }
    // Not a failure of the archive's file: nothing stopped, the open entry is intact and
    // the next entry goes in.
    EXPECT_FALSE(fx.st->archive_failed());
    EXPECT_FALSE(fx.st->archive_stopped());
    EXPECT_TRUE(fx.logged.empty());
    ASSERT_TRUE(first->writer->write(" and more"));
    auto next = fx.st->store_file("files/h/C/next.txt");
    ASSERT_TRUE(next) << next.error().message();
    ASSERT_TRUE(next->writer->write("n"));
    EXPECT_EQ(fx.st->entries(), 2);
    EXPECT_EQ(fx.st->entry_counts(), "files=2");

    // After a cut the cut store refuses them too.
    CutResult cut = fx.st->cut();
    ASSERT_TRUE(cut.store);
    auto after = cut.store->store_file("summary/../../x");
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().is(err_entry_name_refused()));
    ASSERT_TRUE(cut.store->close());

    auto z = testing::parse_zip(fx.mem.data);
    ASSERT_TRUE(z) << z.error().message();
    std::vector<std::string> names;
    for (const auto& e : z->entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"files/h/C/ok.txt", "files/h/C/next.txt", "logs/collect.log"}));
    auto ok_content = testing::read_zip_entry(fx.mem.data, "files/h/C/ok.txt");
    ASSERT_TRUE(ok_content) << ok_content.error().message();
    EXPECT_EQ(*ok_content, "kept and more");
}

}  // namespace
}  // namespace qn::store
