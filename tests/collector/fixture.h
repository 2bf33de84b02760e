/*
 * Tests fill the fake files and the setup first, then call make, which builds a collector over
 * them and returns a reference to the one the fixture owns. File reads pass through a hook view
 * that counts opens and can replace readers, while records land in the memory store. Logging, the
 * interrupt state and the own-files list outlive a single test, so they are reset both before and
 * after each one.
 */
#pragma once
// A collector over in-memory Windows files, an in-memory store and a captured log.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "run/log.h"
#include "collector/collector.h"
#include "collector/interrupt.h"
#include "collector/own_files.h"
#include "plain_view.h"
#include "mem_store.h"
#include "sys/fake/fake_files.h"

namespace qn::testing {

inline artifacts::Source file_source(const std::string& parent, std::vector<std::string> paths,
                                     std::string type = "FILE") {
    artifacts::Source s;
    s.Parent = parent;
    s.Type = std::move(type);
    s.Attributes.Paths = std::move(paths);
    s.Attributes.Separator = "\\";
    return s;
}

// A view that lets a test watch opens and wrap the readers they give.
class HookView final : public collector::View {
public:
    explicit HookView(std::shared_ptr<collector::View> inner) : inner_(std::move(inner)) {}
    Result<std::vector<doublestar::DirEntry>> ReadDir(std::string_view p) override { return inner_->ReadDir(p); }
    Result<doublestar::FileInfo> Stat(std::string_view p) override { return inner_->Stat(p); }
    // The count rises before the inner open, so failed opens are included. Only a successful open
    // reaches wrap, which takes over the reader and returns the one the caller gets.
    Result<std::unique_ptr<collector::Reader>> Open(std::string_view p) override {
        ++opens[std::string(p)];
        auto r = inner_->Open(p);
        if (r && wrap) return wrap(std::string(p), std::move(*r));
        return r;
    }
    std::string TypeName() const override { return inner_->TypeName(); }

    std::function<std::unique_ptr<collector::Reader>(const std::string&, std::unique_ptr<collector::Reader>)> wrap;
    std::map<std::string, int> opens;

private:
    std::shared_ptr<collector::View> inner_;
};

class CollectorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        logging::reset_logging();
        logging::set_streams({[](std::string_view) {}, [this](std::string_view s) { log += s; }});
        collector::ResetInterruptForTests();
        collector::SetOwnFiles("", {});
    }
    void TearDown() override {
        logging::reset_logging();
        logging::set_streams({});
        collector::ResetInterruptForTests();
        collector::SetOwnFiles("", {});
    }

    // Prefixes and host name set by the test beforehand are kept, but source_fs is always
    // replaced. Set hook->wrap after this call, since each call creates a new hook.
    collector::Collector& make(std::vector<artifacts::ArtifactDefinition> library = {}) {
        setup.source_fs = std::make_shared<collector::PlainWindowsView>(files, std::vector<std::string>{"C"});
        hook = std::make_shared<HookView>(setup.source_fs);
        setup.source_fs = hook;
        if (!setup.prefixes) setup.prefixes = std::vector<std::string>{"C"};
        if (!setup.host_name) setup.host_name = "testhost";
        auto c = collector::NewCollector(store, "", library, setup);
        EXPECT_TRUE(c.has_value());
        col = std::move(*c);
        return *col;
    }

    bool logged(const std::string& text) const { return log.find(text) != std::string::npos; }

    sys::fake::FakeFiles files;
    MemStore store;
    collector::Setup setup;
    // Declared after files and store, so it is destroyed before them.
    std::unique_ptr<collector::Collector> col;
    std::shared_ptr<HookView> hook;
    std::string log;
};

}  // namespace qn::testing
