#pragma once
// Critical errors (panics): C++ exceptions that escape a source, a definition or the
// whole collection. Each is recorded with the progress and logged with a stack; the
// collection goes on wherever it can and the run ends with an error.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace qn::run {

struct PanicRecord {
    std::string ended;  // "the source", "the artifact", "the collection"
    std::string phase;
    std::string artifact;
    std::string source;
    std::string at;
    std::string value;
    Time time;
    std::string before;  // the archive log's last line when it was recorded (not written)

    json::Object to_json() const;
};

// The run's error for critical errors: found with Error::find<PanicError>().
struct PanicError {
    PanicRecord record;
    int count = 0;
    std::string message() const;
};

inline constexpr int kPanicsListed = 20;

// The printed value of what was thrown.
std::string panicValue(std::exception_ptr p);

// Where the last line of the archive's log comes from (the store, once it exists).
void setLastLogLineSource(std::function<std::string()> f);

void resetPanics();
PanicRecord notePanic(const std::string& value, const std::string& ended);
// The same for a critical error that was not thrown (a hardware fault): its site is taken
// from the given frames, innermost first.
PanicRecord notePanicAt(const std::string& value, const std::string& ended, const std::vector<void*>& frames);
void logPanic(const PanicRecord& record, const std::string& stack);
// The three catch points.
void sourcePanicked(const std::string& value);
void artifactPanicked(const std::string& value);
Error collectionPanicked(const std::string& value);

std::optional<PanicError> panicErr();
// The listed records and how many more there were; nothing when none was recorded.
std::optional<std::pair<std::vector<PanicRecord>, int>> panicList();
Status withPanics(Status err);
Error toError(const PanicError& p);

}  // namespace qn::run
