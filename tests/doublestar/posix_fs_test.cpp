// The matcher over a real directory tree with real symbolic links (POSIX hosts only).
#if !defined(_WIN32)
#include "doublestar/testing/posix_fs.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "doublestar/glob.h"
#include "doublestar/glob_fixture.h"
#include "doublestar/listing_cache.h"

namespace qn::doublestar {
namespace {

namespace stdfs = std::filesystem;
using Paths = std::vector<std::string>;

class PosixTree : public GlobFixture {
protected:
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer, and root may be
    // set only after it has succeeded.
    void SetUp() override {
        GlobFixture::SetUp();
        std::string tmpl = (stdfs::temp_directory_path() / "qn-glob-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        // The error_code form keeps a failed removal from throwing out of the teardown. remove_all
        // deletes symbolic links themselves and does not enter them, so the looping link made
        // below is harmless here.
        std::error_code ec;
        stdfs::remove_all(root, ec);
        GlobFixture::TearDown();
    }
    // Parent directories come first because ofstream creates none. The temporary stream is closed
    // at the end of its statement, so the file is complete on return.
    void File(const std::string& rel) {
        stdfs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << "x";
    }
    stdfs::path root;
};

TEST_F(PosixTree, RealLinksAreWalkedOnceAndLoopsSkipped) {
    File("C/Users/alice/Documents/a.txt");
    File("C/Users/alice/Documents/sub/b.txt");
    File("C/Data/c.txt");
    // This link leads to an ancestor of the directory being walked, so following it would come
    // back to the same files. The next one leads to a separate tree and must be followed.
    stdfs::create_directory_symlink(root / "C/Users", root / "C/Users/alice/Documents/sub/back");
    stdfs::create_directory_symlink(root / "C/Data", root / "C/Users/alice/Documents/data");

    testing::PosixFS view(root.string());
    auto cache = NewListingCache(view);
    GlobResult r = GlobReport(*cache, "C/Users/*/Documents/**/*.txt");
    EXPECT_FALSE(r.error);
    // links are walked after the plain directories of the same listing
    EXPECT_EQ(r.matches, (Paths{"C/Users/alice/Documents/a.txt", "C/Users/alice/Documents/sub/b.txt",
                                "C/Users/alice/Documents/data/c.txt"}));
    // The temporary directory may itself be reached through a link, while the log shows resolved
    // targets, so the expected text needs the canonical root.
    const std::string real_root = stdfs::canonical(root).string();
    EXPECT_EQ(logs, (Paths{"doublestar: not following the link \"C/Users/alice/Documents/sub/back\": \"resolves to " +
                           real_root + "/C/Users, which overlaps " + real_root +
                           "/C/Users/alice/Documents (already walked or a loop)\""}));
}

TEST_F(PosixTree, MissingAndUnreadablePaths) {
    File("C/x/a.txt");
    // The view is used without a cache here, so the results come from PosixFS itself.
    testing::PosixFS view(root.string());
    EXPECT_TRUE(GlobReport(view, "C/nope/*").matches.empty());
    Result<FileInfo> st = view.Stat("C/nope");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is_not_exist());
    EXPECT_EQ(GlobReport(view, "C/x/a.txt").matches, (Paths{"C/x/a.txt"}));
    EXPECT_EQ(GlobReport(view, "C/*/*.txt").matches, (Paths{"C/x/a.txt"}));
}

}  // namespace
}  // namespace qn::doublestar
#endif
