/*
 * Expands a pattern into the existing paths of a view by working through a queue of tasks, each a
 * path plus the first pattern component still to be matched below it. GlobReport parses the
 * pattern, copies the process-wide settings and starts a Walk. There Run takes tasks from the
 * front, and Process steps through literal components, lists a folder, and records matches or
 * queues entries at the back. Links inside recursive components pass through Follow, which refuses
 * directories that overlap covered ones. One overflow flag, set by the match cap or the queue cap,
 * ends the walk.
 */
#include "doublestar/glob.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "run/log.h"

namespace qn::doublestar {
namespace {

// The mutex covers all three members. Users copy what they need under it and call the copy after
// letting go, so a callback may itself use the setters without a deadlock.
struct Settings {
    std::mutex mu;
    std::function<bool()> stop;
    std::shared_ptr<Resolver> resolver;
    std::function<void(std::string_view)> logger;
};

Settings& settings() {
    static Settings s;
    return s;
}

// A Walk reads both limits once, when it is built, so a change made during a walk counts only for
// later ones.
std::atomic<std::size_t> g_max_matches{kDefaultMaxMatches};
std::atomic<std::size_t> g_max_queue{kDefaultMaxQueue};

// Matches past the cap gathered before the surplus is dropped.
constexpr std::size_t kTrimSlack = 4096;

// Without a resolver nothing can say where a link leads, so no link is followed.
class NoLinkResolver final : public Resolver {
public:
    bool IsLink(std::string_view, const DirEntry& entry) override {
        return (entry.type & ModeSymlink) != 0;
    }
    Result<std::string> RealPath(std::string_view) override {
        return fail("no resolver for links: not followed");
    }
};

// Two real paths overlap when one is the other or lies inside it.
bool overlaps(std::string_view a, std::string_view b) {
    while (!a.empty() && a.back() == '/') a.remove_suffix(1);
    while (!b.empty() && b.back() == '/') b.remove_suffix(1);
    if (a.empty() || b.empty()) return true;  // the root holds everything
    if (a.size() == b.size()) return a == b;
    // After the swap a is the longer one, so a[b.size()] exists. The separator test keeps siblings
    // apart: for c/users and c/users/bob the character at index 7 is '/', for c/users and c/users2
    // it is '2', so only the first pair overlaps.
    if (a.size() < b.size()) std::swap(a, b);
    return a.starts_with(b) && a[b.size()] == '/';
}

// In a recursive component depth counts down to 0, and -1 means used up. Tasks outside one start
// at -2 and go further down, so they are not mistaken for a used-up one.
struct Task {
    std::string base;
    std::size_t index;  // first remaining component
    int depth;          // levels left inside a recursive component; negative outside one
};

struct TaskFailure {
    Error error;
    std::string dir;  // the directory whose listing failed
};

// Good for a single Run, since matches, queue and covered directories build up in the members. The
// view and the resolver are held by reference and must outlive it.
class Walk {
public:
    Walk(FS& fs, Resolver& resolver, std::vector<Component> comps)
        : fs_(fs), res_(resolver), comps_(std::move(comps)),
          max_matches_(g_max_matches.load()), max_queue_(g_max_queue.load()) {}

    GlobResult Run(const std::function<bool()>& stop) {
        GlobResult out;
        queue_.push_back(Task{".", 0, -2});
        bool first = true;
        while (!queue_.empty() && !overflow_) {
            if (stop && stop()) {
                out.matches = std::move(matches_);
                out.report = std::move(report_);
                out.error = ErrStopped;
                return out;
            }
            Task task = std::move(queue_.front());
            queue_.pop_front();
            std::optional<TaskFailure> failed = Process(std::move(task));
            if (failed) {
                // A listing error ends the walk only on the first task; later it is counted and
                // the walk goes on. A bad pattern ends it at whatever task it shows up, and the
                // matches found so far are not handed back.
                if (first || failed->error.is(ErrBadPattern)) {
                    out.report = std::move(report_);
                    out.error = std::move(failed->error);
                    return out;
                }
                CountUnreadable(failed->dir, failed->error);
            }
            first = false;
        }
        out.matches = std::move(matches_);
        out.report = std::move(report_);
        if (overflow_) out.error = ErrTooManyMatches;
        return out;
    }

private:
    bool Followed(const std::string& path) const {
        return !followed_.empty() && followed_.contains(path);
    }

    void AddMatch(std::string path) {
        // Reaching the cap exactly is no overflow; the flag goes up on the next match, so a
        // complete result of max_matches_ paths carries no error.
        if (matches_.size() >= max_matches_) {
            overflow_ = true;
            return;
        }
        matches_.push_back(std::move(path));
    }

    // The last component over a plain folder needs only the entries' names: they are matched
    // as the view reads them, so a folder of 100,000 files is never held beside its matches.
    // The matches are then sorted as a sorted listing would have given them; past the cap the
    // first by name are kept, as the listing's order would have kept them, trimmed as they
    // come so that a huge folder is not gathered whole either.
    std::optional<TaskFailure> MatchLast(const std::string& path, const Component& comp) {
        const std::size_t first = matches_.size();
        const std::size_t room = max_matches_ > first ? max_matches_ - first : 0;
        // A function rather than a stored iterator, because push_back may move the vector's
        // storage.
        const auto from = [&] { return matches_.begin() + static_cast<std::ptrdiff_t>(first); };
        bool any = false, dropped = false;
        Status listed = fs_.ReadDirEach(path, [&](const DirEntry& e) {
            any = true;
            if (comp.bad()) return;
            Result<bool> m = comp.Match(e.name);
            if (!m || !*m) return;
            matches_.push_back(JoinPath(path, e.name));
            // With room for 10, trimming starts at 2 * 10 + 4096 = 4116 matches from this folder:
            // nth_element moves the 10 smallest to the front and the rest go. A dropped name has
            // 10 smaller ones before it, so it could not have been kept at the end.
            if (matches_.size() - first >= 2 * room + kTrimSlack) {
                std::nth_element(from(), from() + static_cast<std::ptrdiff_t>(room), matches_.end());
                matches_.resize(first + room);
                dropped = true;
            }
        });
        if (!listed) {
            // Entries handed out before the failure may already have matched; they go, while the
            // matches of earlier tasks stay.
            matches_.resize(first);
            return TaskFailure{std::move(listed).error(), path};
        }
        if (comp.bad() && any) return TaskFailure{ErrBadPattern, path};
        std::sort(from(), matches_.end());
        // After a trim, names have been lost even if what remains fits the room, so dropped alone
        // is enough for an overflow.
        if (dropped || matches_.size() - first > room) {
            matches_.resize(first + room);
            overflow_ = true;
        }
        return std::nullopt;
    }

    void Enqueue(std::string base, std::size_t index, int depth) {
        if (overflow_) return;
        if (queue_.size() >= max_queue_) {
            // Sharing the flag with the match cap means that a full queue ends the walk too, with
            // ErrTooManyMatches; QueueLimit tells the two apart.
            overflow_ = true;
            report_.QueueLimit = true;
            return;
        }
        queue_.push_back(Task{std::move(base), index, depth});
    }

    // A task that would do nothing when taken from the queue is never queued: it would
    // only take a place that a real task may need.
    bool Useful(std::size_t index, int depth) const {
        if (depth == -1) return false;
        // Entries are matched by their parent's task, so a last recursive component with no levels
        // left has nothing to add. If a component follows, depth 0 still counts: that component
        // must be tried inside the folder.
        if (depth == 0 && index + 1 == comps_.size()) return false;
        return true;
    }

    void LogSkip(std::string_view link, std::string_view reason) {
        LogLine(__FILE__, __LINE__,
                format("doublestar: not following the link %q: %q", link, reason));
    }

    void CountUnreadable(const std::string& dir, const Error& err) {
        ++report_.UnreadableDirs;
        if (report_.UnreadableSample.size() < kUnreadableSample) {
            report_.UnreadableSample.push_back(dir + ": " + err.text());
        }
    }

    void AddCovered(std::string real) {
        for (const auto& c : covered_) {
            if (c == real) return;
        }
        covered_.push_back(std::move(real));
    }

    // Whether a walk may step from `path` to a name inside it.
    bool Passable(const std::string& path) {
        if (path == "." || Followed(path)) return true;
        Result<FileInfo> st = fs_.Stat(path);
        if (!st) return false;
        if (st->IsDir()) return true;
        if ((st->mode & ModeSymlink) != 0) {
            Result<std::string> real = res_.RealPath(path);
            if (!real) {
                LogSkip(path, real.error().text());
                return false;
            }
            return true;
        }
        return false;
    }

    // The link-following rule of recursive components: the link's listing when it may be
    // walked (its real directory is new to this walk), nothing otherwise.
    std::shared_ptr<const std::vector<DirEntry>> Follow(const std::string& link) {
        Result<std::string> real = res_.RealPath(link);
        if (!real) {
            LogSkip(link, real.error().text());
            return nullptr;
        }
        for (const auto& c : covered_) {
            // The overlap counts both ways: a link up to a parent would loop, and one down into a
            // covered tree would list the same folders twice.
            if (overlaps(*real, c)) {
                LogSkip(link, "resolves to " + *real + ", which overlaps " + c +
                                  " (already walked or a loop)");
                return nullptr;
            }
        }
        Result<std::shared_ptr<const std::vector<DirEntry>>> listing = fs_.ReadDirShared(link);
        if (!listing) return nullptr;
        // Recorded only after the listing worked, so a failed try does not bar another link to the
        // same directory. followed_ keeps the link's view path, by which Process later treats it
        // as a folder.
        covered_.push_back(std::move(*real));
        followed_.insert(link);
        return std::move(*listing);
    }

    std::optional<TaskFailure> Process(Task task) {
        const std::size_t n = comps_.size();
        int depth = task.depth;
        if (!Useful(task.index, depth) || overflow_) return std::nullopt;

        std::size_t c = task.index;
        std::string path = std::move(task.base);
        while (c < n && comps_[c].kind() == Component::Kind::Literal) {
            // The path is checked before a name is added, so a plain file in the middle ends the
            // task quietly. For C/Windows/Prefetch the loop checks ".", C and C/Windows; the full
            // path gets its stat afterwards.
            if (!Passable(path)) return std::nullopt;
            path = JoinPath(path, comps_[c].literal());
            ++c;
        }
        Result<FileInfo> info = fs_.Stat(path);
        if (!info) return std::nullopt;
        if (c == n) {
            AddMatch(std::move(path));
            return std::nullopt;
        }

        std::shared_ptr<const std::vector<DirEntry>> listing;
        if (!info->IsDir() && !Followed(path)) {
            if ((info->mode & (ModeSymlink | ModeIrregular)) == 0) return std::nullopt;
            // A non-recursive component needs only a link that resolves; a recursive one must pass
            // the overlap rule, or its descent could go in circles.
            if (comps_[c].kind() == Component::Kind::Recursive) {
                listing = Follow(path);
                if (!listing) return std::nullopt;
            } else {
                Result<std::string> real = res_.RealPath(path);
                if (!real) {
                    LogSkip(path, real.error().text());
                    return std::nullopt;
                }
                Result<std::shared_ptr<const std::vector<DirEntry>>> l = fs_.ReadDirShared(path);
                if (!l) return std::nullopt;
                listing = std::move(*l);
            }
        }
        if (!listing) {
            if (c + 1 == n && comps_[c].kind() != Component::Kind::Recursive) return MatchLast(path, comps_[c]);
            Result<std::shared_ptr<const std::vector<DirEntry>>> l = fs_.ReadDirShared(path);
            if (!l) return TaskFailure{std::move(l).error(), path};
            listing = std::move(*l);
        }
        const std::vector<DirEntry>& entries = *listing;

        if (comps_[c].kind() == Component::Kind::Recursive) {
            // A negative depth means the walk has just reached this component. The real directory
            // is recorded before the entries are looked at, so that a link leading back to it is
            // refused; tasks queued below carry their count and skip this.
            if (depth < 0) {
                if (Result<std::string> real = res_.RealPath(path)) AddCovered(std::move(*real));
                depth = comps_[c].depth();
            }
            const bool last = c + 1 == n;
            const bool descend = Useful(c, depth - 1);
            std::vector<std::string> links;
            for (const DirEntry& e : entries) {
                std::string p = JoinPath(path, e.name);
                if (res_.IsLink(p, e)) {
                    links.push_back(std::move(p));
                    continue;
                }
                if (!last) {
                    // Only directories matter here, and a listing names them.
                    if (!descend) continue;
                    if ((e.type & (ModeDir | ModeSymlink | ModeIrregular)) == 0) continue;
                }
                Result<FileInfo> st = fs_.Stat(p);
                if (!st) continue;
                const bool dir = st->IsDir();
                if (last) {
                    if (dir && descend) {
                        AddMatch(p);
                        Enqueue(std::move(p), c, depth - 1);
                    } else {
                        AddMatch(std::move(p));
                    }
                } else if (dir) {
                    Enqueue(std::move(p), c, depth - 1);
                }
                if (overflow_) return std::nullopt;
            }
            for (std::string& p : links) {
                if (last) AddMatch(p);
                // Follow's listing serves only as a yes here; the folder is listed again when its
                // task comes up. Under a last component the link itself is a match even when it is
                // not followed.
                if (descend && Follow(p)) Enqueue(std::move(p), c, depth - 1);
                if (overflow_) return std::nullopt;
            }
            if (last) return std::nullopt;
            // Falling through tries the next component on the same listing, so the recursive
            // component also stands for no level at all.
            ++c;
        }

        const Component& comp = comps_[c];
        const bool last = c + 1 == n;
        if (comp.bad() && !entries.empty()) return TaskFailure{ErrBadPattern, path};
        // Leaving a recursive component: what follows is outside it again.
        const int next_depth = depth >= 0 ? -2 : depth - 1;
        for (const DirEntry& e : entries) {
            Result<bool> m = comp.Match(e.name);
            if (!m) return TaskFailure{std::move(m).error(), path};
            if (!*m) continue;
            if (last) {
                AddMatch(JoinPath(path, e.name));
            } else {
                // Queued without asking whether the entry is a folder; a plain file is dropped
                // when its task finds that it cannot be stepped into.
                Enqueue(JoinPath(path, e.name), c + 1, next_depth);
            }
            if (overflow_) break;
        }
        return std::nullopt;
    }

    FS& fs_;
    Resolver& res_;
    const std::vector<Component> comps_;
    const std::size_t max_matches_;
    const std::size_t max_queue_;
    bool overflow_ = false;
    std::vector<std::string> matches_;
    std::deque<Task> queue_;
    std::vector<std::string> covered_;
    std::unordered_set<std::string> followed_;
    Report report_;
};

}  // namespace

GlobResult GlobReport(FS& view, std::string_view pattern) {
    std::vector<std::string> parts = SplitPattern(pattern);
    if (parts.empty()) return {};
    std::vector<Component> comps;
    comps.reserve(parts.size());
    // A malformed component is not rejected here: the walk reports it once it is tried on a folder
    // with entries, so a missing leading path gives an empty result and no error.
    for (const auto& p : parts) comps.push_back(Component::Parse(p));

    std::function<bool()> stop;
    std::shared_ptr<Resolver> fallback;
    {
        std::lock_guard lock(settings().mu);
        stop = settings().stop;
        // The shared pointer keeps this resolver alive to the end of the walk, even if
        // SetDirResolver replaces it meanwhile.
        fallback = settings().resolver;
    }
    Resolver* resolver = dynamic_cast<Resolver*>(&view);
    NoLinkResolver none;
    if (resolver == nullptr) resolver = fallback ? fallback.get() : &none;
    Walk walk(view, *resolver, std::move(comps));
    return walk.Run(stop);
}

std::size_t MaxMatches() { return g_max_matches.load(); }
void SetMaxMatches(std::size_t n) { g_max_matches.store(n); }
std::size_t MaxQueue() { return g_max_queue.load(); }
void SetMaxQueue(std::size_t n) { g_max_queue.store(n); }

void SetStop(std::function<bool()> stop) {
    std::lock_guard lock(settings().mu);
    settings().stop = std::move(stop);
}

void SetDirResolver(std::shared_ptr<Resolver> resolver) {
    std::lock_guard lock(settings().mu);
    settings().resolver = std::move(resolver);
}

std::shared_ptr<Resolver> DirResolver() {
    std::lock_guard lock(settings().mu);
    return settings().resolver;
}

void SetLogger(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(settings().mu);
    settings().logger = std::move(sink);
}

void LogLine(const char* file, int line, std::string_view message) {
    std::function<void(std::string_view)> sink;
    {
        std::lock_guard lock(settings().mu);
        sink = settings().logger;
    }
    if (sink) {
        sink(message);
    } else {
        logging::log_line(file, line, message);
    }
}

}  // namespace qn::doublestar
