#pragma once
// What the definition layer needs of the collector, and the optional recorders it asks
// for by a type test.
#include <memory>
#include <string>
#include <vector>

#include "artifacts/model.h"
#include "base/error.h"
#include "doublestar/fs.h"

namespace qn::artifacts {

// The definition layer only matches patterns against the views (listing and stat);
// reading content is the collector's business, through its own richer view.
using View = doublestar::FS;

class Quarrion {
public:
    virtual ~Quarrion() = default;
    virtual void Collect(const std::string& name, const Source& source) = 0;
    virtual View* FS() = 0;
    virtual std::vector<std::string> Prefixes() = 0;
    virtual View* Registry() = 0;
    virtual Result<std::vector<std::string>> Resolve(const std::string& parameter) = 0;
};

class GlobTruncationRecorder {
public:
    virtual ~GlobTruncationRecorder() = default;
    virtual void GlobTruncated(const std::string& pattern, int kept) = 0;
};

class GlobUnreadableRecorder {
public:
    virtual ~GlobUnreadableRecorder() = default;
    virtual void GlobUnreadable(const std::string& pattern, int count, const std::vector<std::string>& sample) = 0;
};

class HostPathResolver {
public:
    virtual ~HostPathResolver() = default;
    // The host path a view path reaches, or empty.
    virtual std::string ResolveHostPath(const std::string& view_path) = 0;
};

class UNCValueRecorder {
public:
    virtual ~UNCValueRecorder() = default;
    virtual void UNCValueNotRead(const std::string& pattern, const std::string& value) = 0;
};

}  // namespace qn::artifacts
