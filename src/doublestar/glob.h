#pragma once
// The glob matcher: every existing path of a view that matches a pattern, found
// breadth-first with a bounded queue and a bounded number of matches.
//
//   auto r = doublestar::GlobReport(view, "C/Users/*/NTUSER.DAT");
//   if (r.error && !r.error->is(doublestar::ErrTooManyMatches)) ...
//
// Leading literal components are reached by stat'ing each step, never by listing. Links
// are walked only inside recursive components, only through the resolver, and only to
// real directories no earlier part of the walk covers.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "doublestar/errors.h"
#include "doublestar/fs.h"
#include "doublestar/pattern.h"

namespace qn::doublestar {

inline constexpr std::size_t kDefaultMaxMatches = 100000;
inline constexpr std::size_t kDefaultMaxQueue = 100000;
inline constexpr std::size_t kUnreadableSample = 20;

// What a walk met besides its matches.
struct Report {
    int UnreadableDirs = 0;                     // directories whose listing failed
    std::vector<std::string> UnreadableSample;  // the first 20: "<path>: <error text>"
    bool QueueLimit = false;                    // the work queue reached its limit
};

struct GlobResult {
    std::vector<std::string> matches;
    Report report;
    // ErrBadPattern, ErrTooManyMatches, ErrStopped, or the listing error of the first
    // directory. Matches come with ErrTooManyMatches (the shallowest) and ErrStopped
    // (those found so far).
    std::optional<Error> error;
};

GlobResult GlobReport(FS& view, std::string_view pattern);

// ---- process-wide settings ------------------------------------------------------------

std::size_t MaxMatches();
void SetMaxMatches(std::size_t n);  // matches kept per pattern
std::size_t MaxQueue();
void SetMaxQueue(std::size_t n);    // tasks queued at once

// Asked before each task of every walk; true stops the walk with ErrStopped. The
// collector points it at its interrupt flag. Empty: never stop.
void SetStop(std::function<bool()> stop);

// The resolver used when the view is no Resolver itself. Without one, entries typed as
// links are links and are never followed.
void SetDirResolver(std::shared_ptr<Resolver> resolver);
std::shared_ptr<Resolver> DirResolver();

// Where the matcher's log lines go; empty: the run's log.
void SetLogger(std::function<void(std::string_view)> sink);
// Writes one line through the logger (used by the expansion side as well).
void LogLine(const char* file, int line, std::string_view message);

}  // namespace qn::doublestar
