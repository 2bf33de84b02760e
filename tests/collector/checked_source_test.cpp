// A FILE source read through the checked source view: what each withheld file's record
// says, and that nothing was read through a link, from a share or from a placeholder.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "fixture.h"
#include "fs/fs_fake_machine.h"

namespace qn::testing {
namespace {

using fs::testing::FakeMachine;

class CheckedSourceTest : public CollectorFixture {
protected:
    // Takes the view of m and moves the new collector into col, which keeps it alive after the
    // return. The reference is good until col is given another collector, so tests plant their
    // files first and call this once.
    collector::Collector& makeChecked() {
        setup.source_fs = m.view();
        setup.prefixes = std::vector<std::string>{"C", "D", "E", "W"};
        setup.host_name = "testhost";
        auto c = collector::NewCollector(store, "", {}, setup);
        EXPECT_TRUE(c.has_value());
        col = std::move(*c);
        return *col;
    }
    FakeMachine m;
};

TEST_F(CheckedSourceTest, WithheldFilesSayWhyAndNothingIsReadThroughALink) {
    m.nt.file(FakeMachine::C("f\\plain.txt"), "plain");
    m.nt.file(FakeMachine::C("f\\cloud.docx"), "remote", 0x400000);
    m.nt.file(FakeMachine::C("f\\target.txt"), "target");
    m.nt.symlink(FakeMachine::C("f\\link.txt"), "\\??\\C:\\f\\target.txt", false, false);
    m.nt.symlink(FakeMachine::C("f\\share.txt"), "\\??\\UNC\\srv\\share\\f.txt", false, false);
    // The share's file really exists in the fake, as does the removable one below, so a read count
    // of zero means the collector declined to read it and not that there was nothing to find.
    m.nt.file("\\Device\\Mup\\srv\\share\\f.txt", "share");
    m.nt.file("\\Device\\HarddiskVolume5\\f\\removable.txt", "removable");
    m.nt.file(FakeMachine::D("Docs\\x.txt"), "delta");
    m.nt.junction(FakeMachine::C("f\\docs"), "\\??\\D:\\Docs");
    auto& c = makeChecked();

    // The pattern takes in the entries directly under f. The file behind the junction and the one
    // on E: are named outright, each testing its own route.
    auto r = c.collectFile("T", file_source("T", {"C:\\f\\*", "C:\\f\\docs\\x.txt", "E:\\f\\removable.txt"}));
    ASSERT_TRUE(r) << r.error().text();
    std::map<std::string, const collector::File*> by;
    // text() gives JSON text with its quotes, so the substr drops the first and last character:
    // "C/f/plain.txt" in quotes becomes the bare path. The map holds pointers into *r, which must
    // stay unchanged while by is in use.
    for (const auto& f : *r) by[f.Origin.at("path").text().substr(1, f.Origin.at("path").text().size() - 2)] = &f;

    // Each lookup is preceded by a contains check because operator[] would insert a null pointer
    // for a missing path, and the next line would dereference it.
    ASSERT_TRUE(by.contains("C/f/plain.txt"));
    EXPECT_EQ(store.entries[by["C/f/plain.txt"]->ExportPath], "plain");

    ASSERT_TRUE(by.contains("C/f/cloud.docx"));
    const collector::File& cloud = *by["C/f/cloud.docx"];
    EXPECT_TRUE(cloud.ExportPath.empty());
    EXPECT_EQ(cloud.Attributes.at("content_withheld").text(),
              "\"cloud-only file (FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS): its content is not on this device, reading "
              "it would download it (issue #103)\"");
    EXPECT_EQ(cloud.Attributes.at("cloud_only").text(), "true");
    // The planted attribute 0x400000 comes back joined with 0x20, the ordinary archive bit, and is
    // written as eight hex digits.
    EXPECT_EQ(cloud.Attributes.at("file_attributes").text(), "\"0x00400020\"");

    // A link does not stand for the file it points to: that file is still collected.
    ASSERT_TRUE(by.contains("C/f/target.txt"));
    EXPECT_EQ(store.entries[by["C/f/target.txt"]->ExportPath], "target");
    ASSERT_TRUE(by.contains("C/f/link.txt"));
    EXPECT_EQ(by["C/f/link.txt"]->Attributes.at("content_withheld").text(),
              "\"symbolic link (reparse point) not followed\"");
    EXPECT_TRUE(by["C/f/link.txt"]->ExportPath.empty());

    ASSERT_TRUE(by.contains("C/f/share.txt"));
    // The backslashes are doubled twice, once by JSON and once by the C++ literal: eight here are
    // four in the record's text and two in the path itself.
    EXPECT_EQ(by["C/f/share.txt"]->Attributes.at("content_withheld").text(),
              "\"through a link to \\\\\\\\srv\\\\share\\\\f.txt: a network share (UNC), which is not read (issue "
              "#102)\"");
    // The share file is withheld for its location, so the mark for cloud files must not appear on
    // it.
    EXPECT_FALSE(by["C/f/share.txt"]->HasAttribute("cloud_only"));

    // A file reached through a junction to another local folder is read from its target.
    ASSERT_TRUE(by.contains("C/f/docs/x.txt"));
    EXPECT_EQ(store.entries[by["C/f/docs/x.txt"]->ExportPath], "delta");

    ASSERT_TRUE(by.contains("E/f/removable.txt"));
    const collector::File& removable = *by["E/f/removable.txt"];
    EXPECT_EQ(removable.Attributes.at("content_withheld").text(), "\"on E:, a removable drive\"");
    EXPECT_EQ(removable.Attributes.at("list_only_drive").text(), "\"E\"");

    EXPECT_TRUE(logged("C/f/cloud.docx: content not read, "));
    // These counters cover the whole run, including the listing and attribute queries, so they
    // catch a read that left no trace in the records.
    EXPECT_EQ(m.nt.reads_through_links(), 0);
    EXPECT_EQ(m.nt.recalls(), 0);
    EXPECT_EQ(m.nt.content_reads("\\Device\\Mup\\srv\\share\\f.txt"), 0);
    EXPECT_EQ(m.nt.content_reads("\\Device\\HarddiskVolume5\\f\\removable.txt"), 0);
    EXPECT_EQ(m.nt.content_reads(FakeMachine::C("f\\cloud.docx")), 0);
    EXPECT_EQ(m.nt.content_reads(FakeMachine::C("f\\link.txt")), 0);
}

// One file reached by its own name and through a junction is copied once; a link to a
// file is never a second name for it.
TEST_F(CheckedSourceTest, TheSameFileThroughAJunctionIsCopiedOnce) {
    m.nt.file(FakeMachine::D("Docs\\report.docx"), "report");
    m.nt.junction(FakeMachine::C("Users\\x\\Docs"), "\\??\\D:\\Docs");
    auto& c = makeChecked();
    // The order matters: Direct runs first and so owns the copy, and Profile must then find it
    // although its path shares no folder with the first.
    auto first = c.collectFile("Direct", file_source("Direct", {"D:\\Docs\\report.docx"}));
    auto second = c.collectFile("Profile", file_source("Profile", {"C:\\Users\\x\\Docs\\report.docx"}));
    ASSERT_TRUE(first && second && first->size() == 1 && second->size() == 1);
    EXPECT_EQ((*second)[0].ExportPath, (*first)[0].ExportPath);
    EXPECT_EQ((*second)[0].Attributes.at("duplicate_of").text(),
              R"({"artifact":"Direct","path":"D/Docs/report.docx"})");
    std::size_t copies = 0;
    // Adds one for each name that starts with files/, so entries of another kind in the store do
    // not count as copies.
    for (const auto& [name, content] : store.entries) copies += name.starts_with("files/");
    EXPECT_EQ(copies, 1u);
}

}  // namespace
}  // namespace qn::testing
