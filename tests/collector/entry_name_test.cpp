// A parameter value holding ".." makes an entry name that climbs out of the extraction
// folder: the zip store refuses it, the file's record and the log say so, and the rest
// of the source is collected into an archive that has not failed.
#include <algorithm>
#include <cstring>

#include "fixture.h"
#include "store/entry_name.h"
#include "store/zip_store.h"

namespace qn::testing {
namespace {

// The archive's file in memory.
class MemZipFile : public zip::File {
public:
    zip::IoResult write(std::span<const std::uint8_t> d) override {
        const auto end = static_cast<std::size_t>(pos_) + d.size();
        if (data_.size() < end) data_.resize(end);
        std::copy(d.begin(), d.end(), data_.begin() + pos_);
        pos_ = static_cast<std::int64_t>(end);
        return {d.size(), std::nullopt};
    }
    zip::IoResult read_at(std::span<std::uint8_t> out, std::int64_t offset) override {
        zip::IoResult r;
        if (offset < static_cast<std::int64_t>(data_.size())) {
            r.n = std::min(out.size(), data_.size() - static_cast<std::size_t>(offset));
            std::memcpy(out.data(), data_.data() + offset, r.n);
        }
        pos_ = offset + static_cast<std::int64_t>(r.n);
        return r;
    }
    Status seek(std::int64_t offset) override {
        pos_ = offset;
        return ok();
    }
    Result<std::int64_t> tell() override { return pos_; }
    Status truncate(std::int64_t size) override {
        data_.resize(static_cast<std::size_t>(size));
        return ok();
    }
    Status sync() override { return ok(); }
    Status close() override { return ok(); }

private:
    std::vector<std::uint8_t> data_;
    std::int64_t pos_ = 0;
};

class EntryNameRefusalTest : public CollectorFixture {
protected:
    void SetUp() override {
        CollectorFixture::SetUp();
        store::ZipStore::Options o;
        o.log = [this](const std::string& line) { store_log.push_back(line); };
        zip_ = store::ZipStore::create(file_, o);
    }

    // A collector writing into the zip store, with one command provider of the profile
    // folders whose output is `output`.
    collector::Collector& make_zip(const std::string& output) {
        setup.handlers.command = [output](collector::Collector& c, const std::string& name,
                                          const artifacts::Source&) -> Result<collector::Process> {
            auto p = collector::NewProcess();
            p.Artifact = name;
            auto sf = c.Store().store_file("process/" + name + "/stdout");
            if (!sf) return fail(sf.error());
            (void)sf->writer->write(output);
            p.StdoutPath = sf->name;
            return p;
        };
        artifacts::ArtifactDefinition d;
        d.Name = "Profiles";
        d.SupportedOs = {"Windows"};
        artifacts::Source s;
        s.Parent = d.Name;
        s.Type = "COMMAND";
        s.Provides = {artifacts::Provide{"users.userprofile", "", ""}};
        d.Sources.push_back(s);

        setup.source_fs = std::make_shared<collector::PlainWindowsView>(files, std::vector<std::string>{"C"});
        setup.prefixes = std::vector<std::string>{"C"};
        setup.host_name = "testhost";
        auto c = collector::NewCollector(*zip_, "", {d}, setup);
        EXPECT_TRUE(c.has_value());
        col = std::move(*c);
        return *col;
    }

    MemZipFile file_;
    std::shared_ptr<store::ZipStore> zip_;
    std::vector<std::string> store_log;
};

TEST_F(EntryNameRefusalTest, DotDotFromAParameterValueIsRefusedAndRecorded) {
    // The fake takes ".." as a plain name, as the glob matcher does; Windows would climb.
    files.add_file("C:\\Users\\..\\..\\evil\\NTUSER.DAT", "planted");
    files.add_file("C:\\Users\\alice\\NTUSER.DAT", "regf");
    auto& c = make_zip("C:\\Users\\..\\..\\evil\r\nC:\\Users\\alice\r\n");

    auto r = c.collectFile("Hives", file_source("Hives", {"%%users.userprofile%%\\NTUSER.DAT"}));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(r->size(), 2u);

    const std::string bad_entry = "files/testhost/C/Users/../../evil/NTUSER.DAT";
    const std::string refusal = "error storing file: archive entry name \"" + bad_entry +
                                "\" refused: path element \"..\" is a relative step, which an extractor may "
                                "follow out of its folder";
    const auto bad = std::find_if(r->begin(), r->end(), [](const collector::File& f) {
        return json::compact(f.Origin.at("path")) == "\"C/Users/../../evil/NTUSER.DAT\"";
    });
    ASSERT_NE(bad, r->end());
    EXPECT_EQ(bad->Errors, std::vector<std::string>{refusal});
    EXPECT_TRUE(bad->ExportPath.empty());
    EXPECT_TRUE(bad->Hashes.empty());
    EXPECT_TRUE(logged(refusal + "\n")) << log;

    // The stored record carries the refusal.
    auto rec = zip_->load_file("artifacts/Hives/" + bad->ID + ".json");
    ASSERT_TRUE(rec.has_value()) << rec.error().text();
    EXPECT_NE(rec->find("\"errors\":[" + json::compact(json::Value(refusal)) + "]"), std::string::npos) << *rec;

    // Nothing under that name, the good profile collected, the archive not failed.
    EXPECT_FALSE(zip_->load_file(bad_entry).has_value());
    auto good = zip_->load_file("files/testhost/C/Users/alice/NTUSER.DAT");
    ASSERT_TRUE(good.has_value()) << good.error().text();
    EXPECT_EQ(*good, "regf");
    EXPECT_EQ(zip_->entry_counts(), "artifacts=2 files=1 process=1");
    EXPECT_FALSE(zip_->archive_failed());
    EXPECT_FALSE(zip_->archive_stopped());
    EXPECT_TRUE(store_log.empty());
    EXPECT_TRUE(zip_->close());
}

// A second source that meets a small copied file reads the copy back from the archive for
// its digests: it gets the first source's digests and the archive keeps one copy.
using ZipCopyOnceTest = EntryNameRefusalTest;
TEST_F(ZipCopyOnceTest, AReusedSmallCopysDigestsAreReadBackFromTheArchive) {
    files.add_file("C:\\Windows\\Prefetch\\CMD.EXE-1234.pf", std::string(5000, 'p') + "end");
    auto& c = make_zip("");
    auto first = c.collectFile("First", file_source("First", {"C:\\Windows\\Prefetch\\*.pf"}));
    auto second = c.collectFile("Second", file_source("Second", {"C:\\Windows\\Prefetch\\CMD.EXE-1234.pf"}));
    ASSERT_TRUE(first && first->size() == 1 && second && second->size() == 1);
    const collector::File &a = first->front(), &b = second->front();
    ASSERT_EQ(a.Hashes.size(), 3u);
    EXPECT_EQ(b.Hashes, a.Hashes);
    EXPECT_EQ(b.ExportPath, a.ExportPath);
    EXPECT_EQ(b.Size, a.Size);
    EXPECT_TRUE(b.HasAttribute("duplicate_of"));
    EXPECT_EQ(zip_->entry_counts(), "artifacts=2 files=1");
    EXPECT_FALSE(zip_->archive_failed());
    EXPECT_TRUE(zip_->close());
}

}  // namespace
}  // namespace qn::testing
